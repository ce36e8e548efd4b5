// SPDX-License-Identifier: MIT
#include "commands/updater/install/entry_names.h"

namespace tolmo::updater {

bool is_extraction_temporary_name(std::string_view name) {
  constexpr std::string_view kPrefix = ".tolmo-extract-";
  // Ties the literal to the shared tag at compile time; the substr drops the leading "." and the
  // trailing "-".
  static_assert(kPrefix.substr(1, kPrefix.size() - 2) == kExtractionTemporaryTag);
  constexpr std::string_view kSuffix = ".tmp";
  if (!name.starts_with(kPrefix) || !name.ends_with(kSuffix)) return false;
  // The subtraction cannot wrap: the prefix ends in "-", which the suffix lacks, so the two never
  // overlap.
  name = name.substr(kPrefix.size(), name.size() - kPrefix.size() - kSuffix.size());
  const std::size_t dash = name.find('-');
  auto digits = [](std::string_view part) {
    return !part.empty() && part.find_first_not_of("0123456789") == std::string_view::npos;
  };
  // Split at the first dash, "12-3" passes, while "12-3-4" fails because "3-4" is not all digits.
  return dash != std::string_view::npos && digits(name.substr(0, dash)) &&
         digits(name.substr(dash + 1));
}

bool is_skipped_entry_name(std::string_view name) {
  // Matches inside a component too, so "a..b" is skipped like "../a".
  if (name.find("..") != std::string_view::npos) return true;
  if (!name.empty() && name.front() == '/') return true;
  if (name.find('\0') != std::string_view::npos) return true;
  // A name made only of "." and "/" ("", ".", "./", "./.") stands for the
  // install directory itself.
  return name.find_first_not_of("./") == std::string_view::npos;
}

}  // namespace tolmo::updater
