// SPDX-License-Identifier: MIT
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/result.h"
#include "platform/rooted_folder.h"

namespace tolmo::updater {

// The install folder as the extraction reaches the game's paths in it:
// beneath its descriptor, through no link but the game's own linked
// folders that its manifest names (install_files.h, read_game_links()).
struct GameFolder {
  platform::RootedFolder root;
  platform::LinkRule links;

  static Result<GameFolder> open(const std::filesystem::path& install_dir);
};

// An archive entry's name split at its last "/": the folder it lies in
// ("" for the top) and its own name.
inline std::pair<std::string_view, std::string_view> split_entry_name(std::string_view name) {
  const std::size_t slash = name.rfind('/');
  if (slash == std::string_view::npos) return {std::string_view(), name};
  return {name.substr(0, slash), name.substr(slash + 1)};
}

// Reaches the folders files go to, made with their missing parents,
// remembering the last one for this thread: game archives list the files
// of one folder together, so the files of a folder share its descriptor
// and it is reached once.
class ParentMaker {
 public:
  Result<const platform::RootedFolder*> ensure(const GameFolder& game, std::string_view folder) {
    if (m_last && folder == m_last_name) return &*m_last;
    m_last.reset();
    TRY_ASSIGN(platform::RootedFolder made, game.root.make_folders(folder, game.links));
    m_last.emplace(std::move(made));
    m_last_name.assign(folder);
    return &*m_last;
  }

 private:
  std::optional<platform::RootedFolder> m_last;
  std::string m_last_name;
};

}  // namespace tolmo::updater
