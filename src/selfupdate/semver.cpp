// SPDX-License-Identifier: MIT
#include "selfupdate/semver.h"

#include <algorithm>
#include <charconv>

namespace tolmo::selfupdate {
namespace {

// Parses version texts and puts two parsed versions in order. The parser peels the text from the
// back: build metadata is checked and dropped, pre-release identifiers are stored as strings, and
// what is left must be three numbers. Comparison relies on that strictness: numeric identifiers
// come without leading zeros, so it orders them by length and then by text instead of converting
// them.
bool is_digits(std::string_view text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A numeric part: digits without a leading zero, fitting 64 bits.
bool read_number(std::string_view text, std::uint64_t& value) {
  if (!is_digits(text) || (text.size() > 1 && text[0] == '0')) return false;
  // from_chars reports overflow, so 18446744073709551616 (2^64) is refused, not wrapped.
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc() && end == text.data() + text.size();
}

bool is_identifier(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
  });
}

std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    std::size_t end = text.find(separator, start);
    // An empty text or a trailing separator yields an empty part: "1.2." becomes "1", "2" and "".
    // The parser's checks on each part refuse it.
    parts.push_back(text.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos) return parts;
    start = end + 1;
  }
}

}  // namespace

Result<SemanticVersion> parse_semantic_version(std::string_view text) {
  auto invalid = [&] { return Err("invalid version " + std::string(text)); };
  std::string_view rest = text;
  // The "+" is cut off before "-" is looked for, because build metadata may hold hyphens:
  // "1.0.0+a-b" has no pre-release.
  if (std::size_t plus = rest.find('+'); plus != std::string_view::npos) {
    for (auto part : split(rest.substr(plus + 1), '.')) {
      if (!is_identifier(part)) return invalid();
    }
    rest = rest.substr(0, plus);
  }
  SemanticVersion version;
  // Only the first hyphen separates: "1.0.0-rc-1" has the single identifier "rc-1".
  if (std::size_t dash = rest.find('-'); dash != std::string_view::npos) {
    for (auto part : split(rest.substr(dash + 1), '.')) {
      // Numeric identifiers carry no leading zero.
      if (!is_identifier(part) || (is_digits(part) && part.size() > 1 && part[0] == '0')) {
        return invalid();
      }
      version.pre_release.emplace_back(part);
    }
    rest = rest.substr(0, dash);
  }
  auto numbers = split(rest, '.');
  if (numbers.size() != 3 || !read_number(numbers[0], version.major) ||
      !read_number(numbers[1], version.minor) || !read_number(numbers[2], version.patch)) {
    return invalid();
  }
  return version;
}

int compare(const SemanticVersion& a, const SemanticVersion& b) {
  auto three_way = [](auto x, auto y) { return x < y ? -1 : (x > y ? 1 : 0); };
  if (int c = three_way(a.major, b.major)) return c;
  if (int c = three_way(a.minor, b.minor)) return c;
  if (int c = three_way(a.patch, b.patch)) return c;
  // A release sorts after any of its pre-releases.
  if (a.pre_release.empty() || b.pre_release.empty()) {
    // The arguments are bools, true for a release: 1.0.0 against 1.0.0-rc gives 1, and two
    // releases give 0.
    return three_way(a.pre_release.empty(), b.pre_release.empty());
  }
  std::size_t shared = std::min(a.pre_release.size(), b.pre_release.size());
  for (std::size_t i = 0; i < shared; ++i) {
    const std::string& x = a.pre_release[i];
    const std::string& y = b.pre_release[i];
    bool x_numeric = is_digits(x);
    bool y_numeric = is_digits(y);
    if (x_numeric && y_numeric) {
      // For 9 against 10, one digit against two gives -1. With equal lengths, text order is
      // numeric order, so identifiers too long for 64 bits still compare correctly.
      if (int c = three_way(x.size(), y.size())) return c;  // no leading zeros
      if (int c = three_way(x.compare(y), 0)) return c;
    } else if (x_numeric != y_numeric) {
      return x_numeric ? -1 : 1;  // numeric identifiers sort first
    } else if (int c = three_way(x.compare(y), 0)) {
      return c;
    }
  }
  // The shared identifiers are all equal here, so the longer list sorts later: rc before rc.1.
  return three_way(a.pre_release.size(), b.pre_release.size());
}

}  // namespace tolmo::selfupdate
