// SPDX-License-Identifier: MIT
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tolmo {

bool is_valid_utf8(std::string_view bytes);

// Invalid sequences become U+FFFD, one per maximal invalid subpart.
std::string utf8_lossy(std::string_view bytes);

// Removes leading and trailing Unicode White_Space characters from valid
// UTF-8 text.
std::string_view trim_unicode_whitespace(std::string_view text);

// Names quoted in error texts (a command name, an address, a string value)
// are cut to this many bytes, so a huge name cannot make a huge text.
inline constexpr std::size_t kMaxQuotedBytes = 200;

// `text` itself when it fits in `max_bytes`; else its first bytes, cut on a
// UTF-8 character boundary, followed by "...".
std::string shorten_for_text(std::string_view text, std::size_t max_bytes = kMaxQuotedBytes);

}  // namespace tolmo
