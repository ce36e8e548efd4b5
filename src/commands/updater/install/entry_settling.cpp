// SPDX-License-Identifier: MIT
#include "commands/updater/install/entry_settling.h"

#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "base/system_error.h"
#include "commands/updater/install/entry_names.h"

namespace tolmo::updater {
namespace fs = std::filesystem;

namespace {

// Bytes of files decoded ahead that may wait for their turn, at most; less
// when the disk has less than twice as much left once the archive is in.
constexpr std::uint64_t kHeldBudget = 64 << 20;

bool is_staged(const StagedFiles& staged, std::size_t index) {
  return index < staged.size() && staged[index].has_value();
}

// ASCII letters folded to lower case: a case-insensitive file system treats
// "A" and "a" as one name.
char fold(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; }

// The components of an entry name that name something ("" and "." do not),
// as views into the name.
class Components {
 public:
  explicit Components(std::string_view name) : m_rest(name) {}
  std::optional<std::string_view> next() {
    while (m_more) {
      std::size_t slash = m_rest.find('/');
      std::string_view part = m_rest.substr(0, slash);
      if (slash == std::string_view::npos) {
        m_more = false;
      } else {
        m_rest.remove_prefix(slash + 1);
      }
      if (!part.empty() && part != ".") return part;
    }
    return std::nullopt;
  }

 private:
  std::string_view m_rest;
  bool m_more = true;
};

// The folders an archive's names make, as a tree: each folder is its parent's
// number and its own name, a view into an entry name. So a folder costs one
// record however deep it lies, and a name is looked up in time proportional
// to its length.
class FolderTree {
 public:
  static constexpr std::size_t kRoot = 0;

  // The folder `name` inside `parent`, added when missing.
  std::size_t add(std::size_t parent, std::string_view name) {
    return m_folders.try_emplace(Key{parent, name}, m_folders.size() + 1).first->second;
  }
  std::optional<std::size_t> find(std::size_t parent, std::string_view name) const {
    auto it = m_folders.find(Key{parent, name});
    if (it == m_folders.end()) return std::nullopt;
    return it->second;
  }

 private:
  struct Key {
    std::size_t parent;
    std::string_view name;
  };
  struct KeyHash {
    std::size_t operator()(const Key& key) const {
      std::size_t hash = std::hash<std::size_t>()(key.parent) * 1099511628211u;
      for (char c : key.name) hash = (hash ^ static_cast<unsigned char>(fold(c))) * 1099511628211u;
      return hash;
    }
  };
  struct KeyEqual {
    bool operator()(const Key& a, const Key& b) const {
      return a.parent == b.parent &&
             std::equal(a.name.begin(), a.name.end(), b.name.begin(), b.name.end(),
                        [](char x, char y) { return fold(x) == fold(y); });
    }
  };
  std::unordered_map<Key, std::size_t, KeyHash, KeyEqual> m_folders;
};

// Whether the outcome of the archive depends on the order in which its
// entries reach the disk beyond what in-order renames keep: a file whose
// path is also a folder of another entry ("a" and "a/b"). Game archives have
// none; such an archive is extracted one entry at a time. Time and memory
// are proportional to the archive's directory.
bool needs_one_at_a_time(const zip::ZipArchive& zip) {
  FolderTree folders;
  // Each file's folder and own name, to be looked up once all folders are in.
  std::vector<std::pair<std::size_t, std::string_view>> files;
  for (std::size_t i = 0; i < zip.entry_count(); ++i) {
    const std::string& name = zip.entry(i).name;
    if (is_skipped_entry_name(name)) continue;
    const bool directory = zip.entry(i).is_directory();
    Components components(name);
    std::size_t folder = FolderTree::kRoot;
    std::optional<std::string_view> part = components.next();
    while (part) {
      std::optional<std::string_view> following = components.next();
      if (!following && !directory) {
        files.emplace_back(folder, *part);
        break;
      }
      folder = folders.add(folder, *part);
      part = following;
    }
  }
  return std::any_of(files.begin(), files.end(), [&](const auto& file) {
    return folders.find(file.first, file.second).has_value();
  });
}

// The longest temporary name OutputFile::create() gives a file of this
// process beside its target: "." + tag + "-<pid>-<n>.tmp", with n counted
// at its widest (20 digits).
std::size_t longest_temporary_name() {
  static const std::size_t length =
      1 + kExtractionTemporaryTag.size() + 1 + std::to_string(::getpid()).size() + 1 + 20 + 4;
  return length;
}

// Refuses a name that no file system here can hold, before anything is
// written or any work is spent on it: a target path of PATH_MAX bytes or
// more, or a component longer than NAME_MAX; for a file, the same of the
// temporary file it is written under in its target's folder. Fails as the
// system would.
Result<void> check_name_fits(const fs::path& install_dir, std::string_view name, bool file) {
  const std::size_t base = install_dir.native().size() + 1;
  if (base + name.size() >= PATH_MAX) return Err(system_error_text(ENAMETOOLONG));
  if (file) {
    const std::size_t slash = name.rfind('/');
    const std::size_t folder = slash == std::string_view::npos ? 0 : slash + 1;
    if (base + folder + longest_temporary_name() >= PATH_MAX) {
      return Err(system_error_text(ENAMETOOLONG));
    }
  }
  Components components(name);
  while (std::optional<std::string_view> part = components.next()) {
    if (part->size() > NAME_MAX) return Err(system_error_text(ENAMETOOLONG));
  }
  return {};
}

// What applying the archive one entry at a time needs of the disk at its
// peak: each file's declared size rounded up to whole blocks, less what the
// files it replaces held once each is put in place. A replaced file is
// counted when its name leads straight to a plain file with no other link;
// a missing one costs one failed lstat. Saturates rather than wraps.
std::uint64_t space_needed(const zip::ZipArchive& zip, const GameFolder& game,
                           std::uint64_t block_size, const StagedFiles& staged) {
  std::uint64_t written = 0;  // by the entries so far
  std::uint64_t freed = 0;    // by the files they replaced
  std::uint64_t peak = 0;
  for (std::size_t i = 0; i < zip.entry_count(); ++i) {
    const zip::ZipEntry& entry = zip.entry(i);
    if (entry.is_directory() || is_skipped_entry_name(entry.name)) continue;
    std::uint64_t size = entry.uncompressed_size;
    if (size % block_size != 0) size = saturating_add(size, block_size - size % block_size);
    // A staged file already holds its space.
    if (!is_staged(staged, i)) written = saturating_add(written, size);
    peak = std::max(peak, written > freed ? written - freed : 0);
    auto old = game.root.status(entry.name, game.links);
    if (old && *old && S_ISREG((*old)->st_mode) && (*old)->st_nlink == 1) {
      freed = saturating_add(freed, static_cast<std::uint64_t>((*old)->st_blocks) * 512);
    }
  }
  return peak;
}

}  // namespace

Result<SettledEntries> settle_entries(const zip::ZipArchive& zip, const fs::path& install_dir,
                                      const GameFolder& game, StagedEntries* offered,
                                      const FreeSpaceReading& reading) {
  // What the central directory confirms of the staged files; the rest go.
  SettledEntries settled;
  StagedFiles& staged = settled.staged;
  bool any_staged = false;
  if (offered) {
    staged.resize(zip.entry_count());
    for (std::size_t i = 0; i < zip.entry_count(); ++i) {
      const zip::ZipEntry& entry = zip.entry(i);
      if (entry.is_directory() || is_skipped_entry_name(entry.name)) continue;
      staged[i] = offered->take(entry);
      any_staged = any_staged || staged[i].has_value();
    }
    offered->clear();
  }
  for (std::size_t i = 0; i < zip.entry_count(); ++i) {
    const zip::ZipEntry& entry = zip.entry(i);
    if (!is_skipped_entry_name(entry.name)) {
      TRY(check_name_fits(install_dir, entry.name, !entry.is_directory()));
    }
  }

  Result<FreeSpace> space = reading(install_dir);
  settled.held_budget = kHeldBudget;
  if (space) {
    std::uint64_t needed = space_needed(zip, game, space->block_size, staged);
    if (needed > space->available && any_staged) {
      // Staged files put in place late may hold space that decoding the
      // archive in order would have had: without them, it may fit.
      staged.clear();
      space = reading(install_dir);
      if (space) needed = space_needed(zip, game, space->block_size, staged);
    }
    if (space && needed > space->available) {
      return Err(not_enough_space_text(needed, space->available, install_dir));
    }
    if (space) settled.held_budget = std::min(settled.held_budget, (space->available - needed) / 2);
  }
  settled.one_at_a_time = zip.entry_count() < 2 || needs_one_at_a_time(zip);
  return settled;
}

}  // namespace tolmo::updater
