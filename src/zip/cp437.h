// SPDX-License-Identifier: MIT
#pragma once

#include <string>
#include <string_view>

namespace tolmo::zip {

// Decodes bytes in the legacy ZIP code page (CP437) as UTF-8 text.
std::string cp437_to_utf8(std::string_view bytes);

}  // namespace tolmo::zip
