// SPDX-License-Identifier: MIT
#include "commands/updater/install/game_folder.h"

#include "commands/updater/install/install_files.h"

namespace tolmo::updater {

// Opens the root first, then reads the link rule from the manifest; if either fails, its error is
// returned and no GameFolder is made.
Result<GameFolder> GameFolder::open(const std::filesystem::path& install_dir) {
  TRY_ASSIGN(platform::RootedFolder root, platform::RootedFolder::open(install_dir));
  TRY_ASSIGN(platform::LinkRule links, read_game_links(install_dir));
  return GameFolder{std::move(root), std::move(links)};
}

}  // namespace tolmo::updater
