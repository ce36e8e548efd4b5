// SPDX-License-Identifier: MIT
#include "commands/updater/install/install_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/file_io.h"
#include "base/system_error.h"
#include "base/utf8.h"
#include "commands/updater/folder/install_claim.h"
#include "commands/updater/folder/install_location.h"
#include "commands/updater/install/entry_names.h"
#include "platform/rooted_folder.h"

namespace tolmo::updater {
namespace fs = std::filesystem;

namespace {

constexpr mode_t kExecutableMode = 0755;
// A manifest names the files of the largest game expected with room to
// spare (as the install record's bound); a larger one is not read.
constexpr std::uint64_t kManifestLimit = 256ull << 20;
constexpr int kDirectoryOpenFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// An open directory listing that closes itself.
class DirectoryListing {
 public:
  // Takes ownership of `fd`.
  static Result<DirectoryListing> adopt(int fd) {
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) {
      std::string text = last_system_error_text();
      ::close(fd);
      return Err(std::move(text));
    }
    return DirectoryListing(dir);
  }
  static Result<DirectoryListing> open_at(int parent_fd, const char* name) {
    int fd = ::openat(parent_fd, name, kDirectoryOpenFlags);
    if (fd < 0) return Err(last_system_error_text());
    return adopt(fd);
  }
  static Result<DirectoryListing> open_path(const fs::path& path) {
    // The install directory itself may be reached through a link the user chose.
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return Err(last_system_error_text());
    return adopt(fd);
  }

  DirectoryListing(DirectoryListing&& other) noexcept
      : m_dir(std::exchange(other.m_dir, nullptr)) {}
  DirectoryListing& operator=(DirectoryListing&&) = delete;
  ~DirectoryListing() {
    if (m_dir != nullptr) ::closedir(m_dir);
  }

  int fd() const { return ::dirfd(m_dir); }

  // The next entry other than "." and "..", or null at the end. A read error
  // ends the listing: entries that cannot be read are skipped.
  const dirent* next() {
    for (;;) {
      const dirent* entry = ::readdir(m_dir);
      if (entry == nullptr) return nullptr;
      std::string_view name = entry->d_name;
      if (name != "." && name != "..") return entry;
    }
  }

 private:
  explicit DirectoryListing(DIR* dir) : m_dir(dir) {}
  DIR* m_dir;
};

enum class EntryKind { Directory, SymbolicLink, Other, Unreadable };

EntryKind kind_of(int dir_fd, const dirent& entry) {
  switch (entry.d_type) {
    case DT_DIR:
      return EntryKind::Directory;
    case DT_LNK:
      return EntryKind::SymbolicLink;
    case DT_UNKNOWN:
      break;
    default:
      return EntryKind::Other;
  }
  struct stat info;
  if (::fstatat(dir_fd, entry.d_name, &info, AT_SYMLINK_NOFOLLOW) != 0)
    return EntryKind::Unreadable;
  if (S_ISDIR(info.st_mode)) return EntryKind::Directory;
  if (S_ISLNK(info.st_mode)) return EntryKind::SymbolicLink;
  return EntryKind::Other;
}

// "app" exactly after the last dot, a leading dot not counting as one.
bool has_app_extension(std::string_view name) {
  auto dot = name.rfind('.');
  return dot != std::string_view::npos && dot > 0 && name.substr(dot + 1) == "app";
}

Result<void> mark_entries_executable(int contents_fd) {
  struct stat info;
  if (::fstatat(contents_fd, "MacOS", &info, AT_SYMLINK_NOFOLLOW) != 0) return {};
  if (S_ISLNK(info.st_mode)) return {};
  if (!S_ISDIR(info.st_mode)) return Err(system_error_text(ENOTDIR));
  TRY_ASSIGN(DirectoryListing macos, DirectoryListing::open_at(contents_fd, "MacOS"));
  while (const dirent* entry = macos.next()) {
    if (::fstatat(macos.fd(), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) {
      return Err(last_system_error_text());
    }
    if (S_ISLNK(info.st_mode)) continue;
    if (::fchmodat(macos.fd(), entry->d_name, kExecutableMode, AT_SYMLINK_NOFOLLOW) != 0) {
      // Replaced by a link since the stat: leave it, as any other link.
      if (errno == EOPNOTSUPP) continue;
      return Err(last_system_error_text());
    }
  }
  return {};
}

// Paths compare as paths: repeated separators, "." components and a trailing
// separator make no difference. The result joins the components with "/",
// with a leading "/" for an absolute path.
std::string normalize_path(std::string_view path) {
  std::string out;
  if (path.starts_with('/')) out.push_back('/');
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(start, end - start);
    if (!part.empty() && part != ".") {
      if (!out.empty() && out.back() != '/') out.push_back('/');
      out.append(part);
    }
    start = end + 1;
  }
  return out;
}

// A manifest line as written by a packer ("a/b/c") is already in the form
// the walk builds; only unusual lines need a normalized copy.
bool is_normal_relative(std::string_view line) {
  return !line.starts_with('/') && !line.ends_with('/') && line != "." && !line.starts_with("./") &&
         !line.ends_with("/.") && line.find("//") == std::string_view::npos &&
         line.find("/./") == std::string_view::npos;
}

// The manifest's lines as paths relative to the install directory, in the
// form the walk builds ("a/b/c"). A line that leads elsewhere cannot match a
// file under the install directory and is dropped. The views point into the
// manifest text it owns, or into normalized copies, so they cost no more
// than the manifest.
class KeepSet {
 public:
  KeepSet(std::string manifest, const fs::path& install_dir) : m_manifest(std::move(manifest)) {
    const std::string base = normalize_path(install_dir.native());
    const std::string_view text = m_manifest;
    m_paths.reserve(static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1);
    std::size_t start = 0;
    while (start < text.size()) {
      std::size_t end = text.find('\n', start);
      if (end == std::string_view::npos) end = text.size();
      std::string_view line = text.substr(start, end - start);
      start = end + 1;
      if (line.ends_with('\r')) line.remove_suffix(1);
      line = trim_unicode_whitespace(line);
      if (line.empty()) continue;
      if (is_normal_relative(line)) {
        add(line);
      } else if (!line.starts_with('/')) {
        // Joined to the install directory, a relative line adds its own
        // components and nothing else.
        add_copy(normalize_path(line));
      } else {
        // An absolute line replaces the install directory when joined; it
        // can only name a file under an absolute install directory.
        std::string full = normalize_path(line);
        if (base == "/") {
          add_copy(full.substr(1));
        } else if (full.size() > base.size() + 1 && full.starts_with(base) &&
                   full[base.size()] == '/') {
          add_copy(full.substr(base.size() + 1));
        }
      }
    }
    std::sort(m_sorted.begin(), m_sorted.end());
  }
  KeepSet(const KeepSet&) = delete;
  KeepSet& operator=(const KeepSet&) = delete;

  // The install directory's manifest. Fails with the system error text
  // (ENOENT when there is none, EILSEQ when it is not UTF-8).
  static Result<std::unique_ptr<const KeepSet>> read(const fs::path& install_dir);

  bool contains(std::string_view relative) const { return m_paths.contains(relative); }
  // Whether a listed path is `relative` or lies under it. Paths under it
  // sort together from `relative` + "/" on.
  bool lists_at_or_under(std::string_view relative) const {
    if (m_paths.contains(relative)) return true;
    std::string folder(relative);
    folder.push_back('/');
    auto it = std::lower_bound(m_sorted.begin(), m_sorted.end(), std::string_view(folder));
    return it != m_sorted.end() && it->starts_with(folder);
  }

 private:
  void add(std::string_view path) {
    if (m_paths.insert(path).second) m_sorted.push_back(path);
  }
  void add_copy(std::string path) {
    if (path.empty()) return;
    m_copies.push_back(std::move(path));
    add(m_copies.back());
  }

  std::string m_manifest;
  std::deque<std::string> m_copies;  // stable addresses for the views
  std::unordered_set<std::string_view> m_paths;
  std::vector<std::string_view> m_sorted;  // m_paths in byte order
};

Result<std::unique_ptr<const KeepSet>> KeepSet::read(const fs::path& install_dir) {
  TRY_ASSIGN(platform::RootedFolder root, platform::RootedFolder::open(install_dir));
  TRY_ASSIGN(std::string manifest,
             root.read_file("manifest.txt", kManifestLimit, platform::LinkRule::none()));
  if (!is_valid_utf8(manifest)) return Err(system_error_text(EILSEQ));
  return std::make_unique<const KeepSet>(std::move(manifest), install_dir);
}

enum class Level { Top, Nested };

// Walks the install directory, never through a link, deleting what the
// manifest does not list and the folders that leaves empty. Without a
// manifest it deletes only the temporary files a killed extraction left.
class UnlistedFileRemover {
 public:
  explicit UnlistedFileRemover(const KeepSet* keep) : m_keep(keep) {}

  Result<void> walk(DirectoryListing& dir, Level level) {
    std::size_t prefix_length = m_relative.size();
    while (const dirent* entry = dir.next()) {
      std::string_view name = entry->d_name;
      if (level == Level::Top && name == ".patch_tmp") continue;
      EntryKind kind = kind_of(dir.fd(), *entry);
      if (kind == EntryKind::Unreadable) continue;
      m_relative.resize(prefix_length);
      if (prefix_length != 0) m_relative.push_back('/');
      m_relative.append(name);
      if (kind == EntryKind::Directory) {
        TRY_ASSIGN(DirectoryListing child, DirectoryListing::open_at(dir.fd(), entry->d_name));
        TRY(walk(child, Level::Nested));
        // A folder that still holds files stays; that failure is expected.
        if (m_keep) (void)::unlinkat(dir.fd(), entry->d_name, AT_REMOVEDIR);
        continue;
      }
      if (!should_delete(name, kind, level)) continue;
      if (::unlinkat(dir.fd(), entry->d_name, 0) != 0) return Err(last_system_error_text());
    }
    m_relative.resize(prefix_length);
    return {};
  }

 private:
  bool should_delete(std::string_view name, EntryKind kind, Level level) const {
    // The extraction's own names: never game files, whatever a manifest says.
    if (kind != EntryKind::SymbolicLink && is_extraction_temporary_name(name)) return true;
    if (m_keep == nullptr) return false;
    if (level == Level::Top && (name == "version.txt" || name == "manifest.txt" ||
                                name == kInstallMarkerName || name == kInstallRecordName)) {
      return false;
    }
    // A link stands for what the manifest lists under its path: a game
    // folder the player moved elsewhere and linked back stays.
    if (kind == EntryKind::SymbolicLink) return !m_keep->lists_at_or_under(m_relative);
    return !m_keep->contains(m_relative);
  }

  const KeepSet* m_keep;
  std::string m_relative;  // of the entry in hand, "a/b/c"
};

// Whether a file or link exists at `path`, following links; fails with the
// system error text of anything but its absence.
Result<bool> file_exists(const fs::path& path) {
  struct stat info;
  if (::stat(path.c_str(), &info) == 0) return true;
  if (errno == ENOENT) return false;
  return Err(last_system_error_text());
}

}  // namespace

Result<void> mark_bundle_executables(const fs::path& install_dir) {
  // A bundle the player moved elsewhere and linked back is followed when the
  // manifest lists what is in it: it is the game's own.
  std::unique_ptr<const KeepSet> keep;
  if (Result<std::unique_ptr<const KeepSet>> read = KeepSet::read(install_dir)) {
    keep = std::move(*read);
  }
  TRY_ASSIGN(DirectoryListing top, DirectoryListing::open_path(install_dir));
  while (const dirent* entry = top.next()) {
    if (!has_app_extension(entry->d_name)) continue;
    // Any other bundle, or Contents, that is a link or not a folder has no
    // executables of ours: links are not followed out of the install
    // directory.
    int flags = kDirectoryOpenFlags;
    if (keep && kind_of(top.fd(), *entry) == EntryKind::SymbolicLink &&
        keep->lists_at_or_under(entry->d_name)) {
      flags &= ~O_NOFOLLOW;
    }
    int bundle_fd = ::openat(top.fd(), entry->d_name, flags);
    if (bundle_fd < 0) continue;
    int contents_fd = ::openat(bundle_fd, "Contents", kDirectoryOpenFlags);
    ::close(bundle_fd);
    if (contents_fd < 0) continue;
    Result<void> marked = mark_entries_executable(contents_fd);
    ::close(contents_fd);
    TRY(marked);
  }
  return {};
}

Result<void> remove_unlisted_files(const fs::path& install_dir) {
  TRY_ASSIGN(bool has_manifest, file_exists(manifest_file(install_dir)));
  std::unique_ptr<const KeepSet> keep;
  if (has_manifest) {
    TRY_ASSIGN(keep, KeepSet::read(install_dir));
  }
  UnlistedFileRemover remover(keep.get());
  TRY_ASSIGN(DirectoryListing top, DirectoryListing::open_path(install_dir));
  return remover.walk(top, Level::Top);
}

Result<KeptFiles> read_kept_files(const fs::path& install_dir) {
  TRY_ASSIGN(bool has_manifest, file_exists(manifest_file(install_dir)));
  if (!has_manifest) return KeptFiles([](std::string_view) { return true; });
  TRY_ASSIGN(std::unique_ptr<const KeepSet> keep, KeepSet::read(install_dir));
  std::shared_ptr<const KeepSet> shared = std::move(keep);
  return KeptFiles([shared](std::string_view relative) {
    return relative == "version.txt" || relative == "manifest.txt" || shared->contains(relative);
  });
}

Result<platform::LinkRule> read_game_links(const fs::path& install_dir) {
  TRY_ASSIGN(bool has_manifest, file_exists(manifest_file(install_dir)));
  if (!has_manifest) return platform::LinkRule::none();
  TRY_ASSIGN(std::unique_ptr<const KeepSet> keep, KeepSet::read(install_dir));
  std::shared_ptr<const KeepSet> shared = std::move(keep);
  return platform::LinkRule::allow(
      [shared](std::string_view prefix) { return shared->lists_at_or_under(prefix); });
}

std::string staged_entries_name(const std::string& version) { return version + ".staged"; }

Result<void> remove_launcher_leftovers(const fs::path& install_dir) {
  UnlistedFileRemover remover(nullptr);
  TRY_ASSIGN(DirectoryListing top, DirectoryListing::open_path(install_dir));
  TRY(remover.walk(top, Level::Top));
  // The staging folder as the launcher's own: a link there is removed and a
  // real folder made, so nothing below is looked for through it.
  TRY_ASSIGN(platform::RootedFolder root, platform::RootedFolder::open(install_dir));
  TRY_ASSIGN(platform::RootedFolder staging, root.own_folder(".patch_tmp"));
  int fd = ::openat(staging.fd(), ".", kDirectoryOpenFlags);
  if (fd < 0) return Err(last_system_error_text());
  TRY_ASSIGN(DirectoryListing listing, DirectoryListing::adopt(fd));
  std::vector<std::string> names;
  while (const dirent* entry = listing.next()) {
    std::string_view name = entry->d_name;
    if (name.size() <= 7 || !name.ends_with(".staged")) continue;
    if (kind_of(listing.fd(), *entry) == EntryKind::Directory) {
      // Entries kept for an archive that a later run may continue stay for
      // it: it takes them up or deletes them (archive_stager.h).
      struct stat record {};
      const std::string resume = std::string(name.substr(0, name.size() - 7)) + ".zip.resume";
      if (::fstatat(listing.fd(), resume.c_str(), &record, AT_SYMLINK_NOFOLLOW) == 0 &&
          S_ISREG(record.st_mode)) {
        continue;
      }
    }
    // Whatever else stands at such a name goes: a folder with what is in
    // it, a link or a file as itself.
    names.emplace_back(name);
  }
  for (const std::string& name : names) TRY(staging.remove_tree(name));
  return {};
}

}  // namespace tolmo::updater
