// SPDX-License-Identifier: MIT
#include "base/utf8.h"

#include <cstdint>

namespace tolmo {
namespace {

// Length of the valid UTF-8 sequence at `i`, or 0 when invalid. On failure
// `invalid_length` is the length of the maximal invalid subpart (at least 1).
std::size_t sequence_length(std::string_view s, std::size_t i, std::size_t& invalid_length) {
  auto byte = [&](std::size_t k) { return static_cast<std::uint8_t>(s[k]); };
  std::uint8_t lead = byte(i);
  invalid_length = 1;
  if (lead < 0x80) return 1;
  std::size_t need;
  std::uint8_t low = 0x80, high = 0xBF;
  // C0 and C1 are left out because they could only start overlong forms of ASCII; a lone
  // continuation byte also falls through to the invalid branch.
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 3;
    // Limits on the second byte refuse overlong forms: E0 80 80 would spell U+0000 in three bytes.
    // The F0 limit does the same for four bytes, and the F4 limit stops at U+10FFFF.
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  for (std::size_t k = 1; k < need; ++k) {
    if (i + k >= s.size()) return 0;
    std::uint8_t b = byte(i + k);
    if (b < (k == 1 ? low : 0x80) || b > (k == 1 ? high : 0xBF)) return 0;
    // Counts the bytes accepted so far: E2 82 41 fails at 41 with a length of 2, so the caller
    // resumes at the 41.
    invalid_length = k + 1;
  }
  return need;
}

// Joins the payload bits without checking them, so `length` must be a nonzero result of
// sequence_length() for the same place. E2 82 AC gives 0x2000 | 0x80 | 0x2C, which is U+20AC.
std::uint32_t decode_at(std::string_view s, std::size_t i, std::size_t length) {
  auto b = [&](std::size_t k) {
    return static_cast<std::uint32_t>(static_cast<std::uint8_t>(s[k]));
  };
  switch (length) {
    case 1:
      return b(i);
    case 2:
      return ((b(i) & 0x1F) << 6) | (b(i + 1) & 0x3F);
    case 3:
      return ((b(i) & 0x0F) << 12) | ((b(i + 1) & 0x3F) << 6) | (b(i + 2) & 0x3F);
    default:
      return ((b(i) & 0x07) << 18) | ((b(i + 1) & 0x3F) << 12) | ((b(i + 2) & 0x3F) << 6) |
             (b(i + 3) & 0x3F);
  }
}

bool is_white_space(std::uint32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  std::size_t invalid;
  for (std::size_t i = 0; i < bytes.size();) {
    std::size_t n = sequence_length(bytes, i, invalid);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t invalid;
  for (std::size_t i = 0; i < bytes.size();) {
    std::size_t n = sequence_length(bytes, i, invalid);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      // At least 1 even for a bad lead byte, so the loop moves on.
      i += invalid;
    } else {
      out.append(bytes.substr(i, n));
      i += n;
    }
  }
  return out;
}

// The result is a view into `text`, so it lasts only as long as the caller's bytes.
std::string_view trim_unicode_whitespace(std::string_view text) {
  std::size_t invalid;
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t n = sequence_length(text, begin, invalid);
    if (n == 0 || !is_white_space(decode_at(text, begin, n))) break;
    begin += n;
  }
  std::size_t end = text.size();
  while (end > begin) {
    // Step back to the start of the last sequence.
    std::size_t start = end - 1;
    while (start > begin && (static_cast<std::uint8_t>(text[start]) & 0xC0) == 0x80) --start;
    std::size_t n = sequence_length(text, start, invalid);
    // The sequence must end exactly at `end`; stray continuation bytes or a cut-off character give
    // another length and stop the trimming.
    if (n != end - start || !is_white_space(decode_at(text, start, n))) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

std::string shorten_for_text(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return std::string(text);
  // text[end] is in range because the text is longer than max_bytes. With a limit of 2, "aé" (61
  // C3 A9) backs up from A9 to C3 and gives "a...".
  std::size_t end = max_bytes;
  // Never split a character: back up over continuation bytes.
  while (end > 0 && (static_cast<std::uint8_t>(text[end]) & 0xC0) == 0x80) --end;
  return std::string(text.substr(0, end)) + "...";
}

}  // namespace tolmo
