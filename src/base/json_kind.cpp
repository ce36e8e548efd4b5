// SPDX-License-Identifier: MIT
#include "base/json_kind.h"

#include <charconv>

#include "base/utf8.h"

namespace tolmo {
namespace {

// Floats are written in plain decimal notation, always with a decimal point,
// so 1.0 reads "1.0" and never "1" or "1e0".
std::string format_float(double value) {
  // Fixed notation writes out every place: the largest double has 309 digits before the point and
  // the smallest needs 324 after it, so 400 bytes hold any value with its sign.
  char buffer[400];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
  std::string text = ec == std::errc() ? std::string(buffer, end) : std::to_string(value);
  // The "n" and "i" find "nan" and "inf", which must not get a fraction; 5.0 prints as "5" and
  // becomes "5.0", while "1.5" stays.
  if (text.find_first_of(".ni") == std::string::npos) text += ".0";
  return text;
}

}  // namespace

std::string describe_json_value(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return std::string("boolean `") + (value.get<bool>() ? "true" : "false") + "`";
    case Json::value_t::number_integer:
      return "integer `" + std::to_string(value.get<std::int64_t>()) + "`";
    // Kept apart from the signed case because a value above the int64_t maximum would read as
    // negative there.
    case Json::value_t::number_unsigned:
      return "integer `" + std::to_string(value.get<std::uint64_t>()) + "`";
    case Json::value_t::number_float:
      return "floating point `" + format_float(value.get<double>()) + "`";
    case Json::value_t::string:
      // Shortened first, so the cut cannot fall inside an escape or drop the closing quote.
      // Dumping adds quotes and escapes, and the replace handler keeps invalid UTF-8 from
      // throwing.
      return "string " + Json(shorten_for_text(value.get_ref<const std::string&>()))
                             .dump(-1, ' ', false, Json::error_handler_t::replace);
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    case Json::value_t::binary:
      return "byte array";
    case Json::value_t::discarded:
      break;
  }
  return "unit value";
}

std::string invalid_type_text(const Json& found, std::string_view expected) {
  return "invalid type: " + describe_json_value(found) + ", expected " + std::string(expected);
}

std::string missing_field_text(std::string_view name) {
  return "missing field `" + std::string(name) + "`";
}

}  // namespace tolmo
