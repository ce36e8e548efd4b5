// SPDX-License-Identifier: MIT
#pragma once

#include <string>
#include <string_view>

namespace tolmo {

bool is_valid_utf8(std::string_view bytes);

// Invalid sequences become U+FFFD, one per maximal invalid subpart.
std::string utf8_lossy(std::string_view bytes);

// Removes leading and trailing Unicode White_Space characters from valid
// UTF-8 text.
std::string_view trim_unicode_whitespace(std::string_view text);

}  // namespace tolmo
