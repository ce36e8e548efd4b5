// SPDX-License-Identifier: MIT
#pragma once

#include <nlohmann/json.hpp>

namespace tolmo {

// JSON values keep their members in insertion order, so records are written
// in the fixed key order the page and stored data expect.
using Json = nlohmann::ordered_json;

}  // namespace tolmo
