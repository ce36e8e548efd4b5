// SPDX-License-Identifier: MIT
#pragma once

#include <filesystem>

#include "base/result.h"

namespace tolmo::updater {

// The two passes a download run makes over the install directory after each
// applied archive. Both are blocking file-system walks run on the caller's
// thread, and both fail with the system error text of the first failed call
// that matters. Neither follows a symbolic link: a link is never entered and
// no mode is set through one, so nothing outside the install directory is
// read, changed or deleted.

// For every "*.app" folder directly in the install directory, sets mode 0755
// on each entry of its Contents/MacOS. A bundle without that folder is
// skipped; a Contents/MacOS that is not a folder is an error.
Result<void> mark_bundle_executables(const std::filesystem::path& install_dir);

// Deletes every file under the install directory that manifest.txt does not
// list (one relative path per line; CR LF accepted, blank lines skipped),
// then each folder the walk emptied. The staging directory is not entered,
// and the top-level version.txt, manifest.txt and the launcher's marker
// (install_claim.h) always stay. A symbolic link
// counts as a file: kept when listed, otherwise removed as a link.
Result<void> remove_unlisted_files(const std::filesystem::path& install_dir);

}  // namespace tolmo::updater
