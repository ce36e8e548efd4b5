// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace tolmo::selfupdate {

// A semantic version, MAJOR.MINOR.PATCH with an optional pre-release after
// "-" and build metadata after "+". The update check compares the manifest's
// version with the running one in the order semantic versioning defines:
// numbers numerically, a pre-release before its release, build metadata
// ignored.
struct SemanticVersion {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre_release;  // dot-separated identifiers
};

// Reads a version strictly; fails with "invalid version TEXT".
Result<SemanticVersion> parse_semantic_version(std::string_view text);

// Negative, zero or positive as a sorts before, with or after b.
int compare(const SemanticVersion& a, const SemanticVersion& b);

}  // namespace tolmo::selfupdate
