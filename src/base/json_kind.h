// SPDX-License-Identifier: MIT
#pragma once

#include <string>
#include <string_view>

#include "base/json.h"

namespace tolmo {

// Texts of the strict JSON value reader used for command arguments and stored
// records, for example "invalid type: integer `5`, expected a string".

// What a value is, as the reader names it: "null", "boolean `true`",
// "integer `5`", "floating point `1.5`", "string \"x\"", "sequence", "map".
std::string describe_json_value(const Json& value);

// "invalid type: " + describe_json_value(found) + ", expected " + expected.
std::string invalid_type_text(const Json& found, std::string_view expected);

// "missing field `name`".
std::string missing_field_text(std::string_view name);

}  // namespace tolmo
