// SPDX-License-Identifier: MIT
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "platform/rooted_folder.h"

namespace tolmo::updater {

// The two passes a download run makes over the install directory after each
// applied archive. Both are blocking file-system walks run on the caller's
// thread, and both fail with the system error text of the first failed call
// that matters. Neither deletes or changes anything through a symbolic
// link, with one exception: a bundle the player moved elsewhere and linked
// back (below).

// For every "*.app" folder directly in the install directory, sets mode 0755
// on each entry of its Contents/MacOS. A bundle without that folder is
// skipped; a Contents/MacOS that is not a folder is an error. A "*.app" that
// is a symbolic link is followed when manifest.txt lists a path at or under
// its name (the game's bundle, moved by the player); links inside a bundle
// never are.
Result<void> mark_bundle_executables(const std::filesystem::path& install_dir);

// Deletes every file under the install directory that manifest.txt does not
// list (one relative path per line; CR LF accepted, blank lines skipped),
// then each folder the walk emptied. The staging directory is not entered,
// and the top-level version.txt, manifest.txt, the launcher's marker
// (folder/install_claim.h) and its install record (record/install_record.h)
// always stay. A symbolic link is never entered; it stays when the manifest
// lists its path or anything under it (a game folder the player moved and
// linked back), else it is removed as a link. Temporary files a killed
// extraction left (entry_names.h) are deleted whatever the manifest says;
// without a manifest they are all that is deleted.
Result<void> remove_unlisted_files(const std::filesystem::path& install_dir);

// Whether the clean-up keeps a regular file at `relative` ("a/b/c", as the
// walk names it): listed in manifest.txt, the top-level version.txt or
// manifest.txt, or anything when there is no manifest.
using KeptFiles = std::function<bool(std::string_view relative)>;
Result<KeptFiles> read_kept_files(const std::filesystem::path& install_dir);

// Which links the game's own paths may pass through: a folder the manifest
// lists a path at or under (moved by the player and linked back); with no
// manifest, none.
Result<platform::LinkRule> read_game_links(const std::filesystem::path& install_dir);

// The name of the folder in the staging directory where entries of the
// archive of `version` are decoded while it downloads: "<version>.staged".
std::string staged_entries_name(const std::string& version);

// Deletes what runs that are gone left of the launcher's own: the
// temporary files of a killed extraction anywhere under the install
// directory (never through a link) and the folders of staged entries in
// the staging directory, or whatever stands at their names (a link is
// removed as a link); a link at the staging directory itself is replaced
// by a folder. For a run that holds the install lock
// (folder/install_lock.h), before it counts free space: no other run writes there,
// whatever process numbers the names hold.
Result<void> remove_launcher_leftovers(const std::filesystem::path& install_dir);

}  // namespace tolmo::updater
