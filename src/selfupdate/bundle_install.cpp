// SPDX-License-Identifier: MIT
#include "selfupdate/bundle_install.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <stdio.h>  // renameat2
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "base/system_error.h"
#include "platform/owned_folder.h"

namespace tolmo::selfupdate {
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kReadBlock = 1 << 16;
// Beside bundle NAME: staging folders ".NAME.update-PID-XXXXXX" (owned
// folders) and the lock file ".NAME.lock".
constexpr std::string_view kStagingMarker = ".update-";
constexpr std::string_view kLockSuffix = ".lock";
// How often a waiting install looks whether the other one has ended.
constexpr auto kTurnPoll = std::chrono::milliseconds(50);

struct ArchiveDeleter {
  void operator()(archive* a) const {
    if (a != nullptr) archive_free(a);  // also closes
  }
};
using ArchivePtr = std::unique_ptr<archive, ArchiveDeleter>;

std::string archive_text(archive* a) {
  const char* text = archive_error_string(a);
  return text != nullptr ? text : "unknown error";
}

// libarchive keeps the errno of a failed system call beside its own short
// text ("Write failed"); the system's text is what says why.
std::string write_failure_text(archive* writer) {
  std::string text = "the update cannot be written: " + archive_text(writer);
  if (int error = archive_errno(writer); error > 0) text += ": " + system_error_text(error);
  return text;
}

// The components of an archive name, after an optional leading "./"; none
// when the name is absolute, empty or holds a "." or ".." component.
std::optional<std::vector<std::string>> safe_components(std::string_view name) {
  if (name.empty() || name.front() == '/') return std::nullopt;
  while (name.starts_with("./")) name.remove_prefix(2);
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= name.size()) {
    std::size_t end = name.find('/', start);
    if (end == std::string_view::npos) end = name.size();
    std::string_view part = name.substr(start, end - start);
    if (part == "." || part == "..") return std::nullopt;
    if (!part.empty()) parts.emplace_back(part);
    start = end + 1;
  }
  if (parts.empty()) return std::nullopt;
  return parts;
}

// Whether a symbolic link at `link` (components below the archive's top
// folder, the link's own name last) pointing at `target` stays inside the
// top folder when followed. The target may climb ("..") only before it
// names anything: what it climbs out of are then the real folders that hold
// the link (libarchive writes nothing through a link), and every link it
// descends through obeys the same rule. A ".." after a name would climb out
// of wherever that name leads, which is somewhere else when it is a link.
bool link_stays_inside(const std::vector<std::string>& link, std::string_view target) {
  if (target.empty() || target.front() == '/') return false;
  // Start in the folder that holds the link, counted from inside the top folder.
  std::size_t depth = link.size() >= 2 ? link.size() - 2 : 0;
  bool named = false;
  std::size_t start = 0;
  while (start <= target.size()) {
    std::size_t end = target.find('/', start);
    if (end == std::string_view::npos) end = target.size();
    std::string_view part = target.substr(start, end - start);
    if (part == "..") {
      if (named || depth == 0) return false;
      --depth;
    } else if (!part.empty() && part != ".") {
      named = true;
    }
    start = end + 1;
  }
  return true;
}

std::string join(const fs::path& base, const std::vector<std::string>& parts) {
  fs::path path = base;
  for (const auto& part : parts) path /= part;
  return path.string();
}

class Unpacker {
 public:
  Unpacker(const fs::path& staging, const InstallOptions& options)
      : m_staging(staging), m_options(options) {}

  // Unpacks the archive; returns the name of its top-level folder.
  Result<std::string> run(const fs::path& archive_path) {
    ArchivePtr reader(archive_read_new());
    archive_read_support_filter_gzip(reader.get());
    archive_read_support_format_tar(reader.get());
    if (archive_read_open_filename(reader.get(), archive_path.c_str(), kReadBlock) != ARCHIVE_OK) {
      return Err("the update archive cannot be read: " + archive_text(reader.get()));
    }
    ArchivePtr writer(archive_write_disk_new());
    archive_write_disk_set_options(writer.get(), ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_PERM |
                                                     ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                                     ARCHIVE_EXTRACT_SECURE_NODOTDOT |
                                                     ARCHIVE_EXTRACT_NO_OVERWRITE);

    bool first = true;
    while (true) {
      archive_entry* entry = nullptr;
      int status = archive_read_next_header(reader.get(), &entry);
      if (status == ARCHIVE_EOF) break;
      if (status < ARCHIVE_WARN) {
        return Err("the update archive cannot be read: " + archive_text(reader.get()));
      }
      if (first) {
        // Only a gzip-compressed tar archive is an update archive.
        if (archive_filter_code(reader.get(), 0) != ARCHIVE_FILTER_GZIP) {
          return Err("the update archive is not gzip-compressed");
        }
        first = false;
      }
      TRY(write_entry(reader.get(), writer.get(), entry));
    }
    if (m_top.empty()) return Err("the update archive is empty");
    if (archive_write_close(writer.get()) != ARCHIVE_OK) {
      return Err(write_failure_text(writer.get()));
    }
    return m_top;
  }

  // Whether every regular file has the size its entry declared: a write that
  // failed without a word must not pass for a whole bundle.
  Result<void> check_sizes() const {
    for (const auto& [name, declared] : m_declared_sizes) {
      fs::path path = m_staging / name;
      struct stat info {};
      if (::lstat(path.c_str(), &info) != 0) {
        return Err("the update was not written whole: " + name + ": " + last_system_error_text());
      }
      if (!S_ISREG(info.st_mode) || static_cast<std::uint64_t>(info.st_size) != declared) {
        return Err("the update was not written whole: " + name + " holds " +
                   std::to_string(info.st_size) + " of " + std::to_string(declared) + " bytes");
      }
    }
    return {};
  }

 private:
  Result<void> write_entry(archive* reader, archive* writer, archive_entry* entry) {
    std::string name = archive_entry_pathname(entry) ? archive_entry_pathname(entry) : "";
    auto parts = safe_components(name);
    if (!parts) return Err("the update archive holds an unsafe name: " + name);
    if (m_top.empty()) m_top = (*parts)[0];
    if ((*parts)[0] != m_top) {
      return Err("the update archive holds more than one top-level folder: " + name);
    }

    mode_t type = archive_entry_filetype(entry);
    const char* hardlink = archive_entry_hardlink(entry);
    if (hardlink != nullptr) {
      auto target = safe_components(hardlink);
      if (!target || (*target)[0] != m_top) {
        return Err("the update archive holds a link that leads outside: " + name);
      }
      std::string target_path = join(m_staging, *target);
      // A second name for a symbolic link moves it to another depth, where
      // its relative target may lead out of the bundle.
      struct stat info {};
      if (::lstat(target_path.c_str(), &info) == 0 && S_ISLNK(info.st_mode)) {
        return Err("the update archive holds a hard link to a symbolic link: " + name);
      }
      archive_entry_set_hardlink(entry, target_path.c_str());
    } else if (type == AE_IFLNK) {
      const char* target = archive_entry_symlink(entry);
      if (target == nullptr || !link_stays_inside(*parts, target)) {
        return Err("the update archive holds a link that leads outside: " + name);
      }
    } else if (type == AE_IFDIR) {
    } else if (type == AE_IFREG) {
      if (parts->size() == 1) return Err("the update archive holds no bundle folder");
    } else {
      return Err("the update archive holds a special file: " + name);
    }
    // No set-id bits, and nothing that others may write to.
    archive_entry_set_perm(entry, archive_entry_perm(entry) & 0755);

    std::int64_t declared = archive_entry_size(entry);
    if (declared > 0) TRY(count(static_cast<std::uint64_t>(declared)));
    if (type == AE_IFREG && hardlink == nullptr) {
      // The first entry of a name is the one on disk: later ones are skipped.
      m_declared_sizes.try_emplace(join({}, *parts),
                                   static_cast<std::uint64_t>(std::max<std::int64_t>(declared, 0)));
    }
    archive_entry_set_pathname(entry, join(m_staging, *parts).c_str());
    // Any warning counts: libarchive reports a failed write (a full disk) as
    // one and, finishing the entry, extends the file to its declared size.
    if (archive_write_header(writer, entry) != ARCHIVE_OK) return Err(write_failure_text(writer));
    if (archive_entry_size(entry) > 0) {
      const void* block = nullptr;
      std::size_t size = 0;
      la_int64_t offset = 0;
      while (true) {
        int status = archive_read_data_block(reader, &block, &size, &offset);
        if (status == ARCHIVE_EOF) break;
        if (status < ARCHIVE_WARN) {
          return Err("the update archive cannot be read: " + archive_text(reader));
        }
        if (archive_write_data_block(writer, block, size, offset) != ARCHIVE_OK) {
          return Err(write_failure_text(writer));
        }
      }
    }
    if (archive_write_finish_entry(writer) != ARCHIVE_OK) return Err(write_failure_text(writer));
    if (!m_reported_first && m_options.on_step) m_options.on_step(InstallStep::kUnpacking);
    m_reported_first = true;
    return {};
  }

  Result<void> count(std::uint64_t bytes) {
    m_total += bytes;
    if (m_total > m_options.max_unpacked_bytes) {
      return Err("the update archive unpacks to more than " +
                 std::to_string(m_options.max_unpacked_bytes) + " bytes");
    }
    return {};
  }

  fs::path m_staging;
  const InstallOptions& m_options;
  std::string m_top;
  std::uint64_t m_total = 0;
  // Regular files by their name below the staging folder.
  std::map<std::string, std::uint64_t> m_declared_sizes;
  bool m_reported_first = false;
};

// One install's turn at a bundle: an exclusive lock on the lock file beside
// it, held from before the clean-up of staging folders until the old bundle
// is gone, so that installs by several launchers (or threads) take turns.
// The holder deletes the file as it lets go; a waiter that then gets the
// lock of the deleted file finds another file (or none) at the name, and
// tries again with that one.
class InstallTurn {
 public:
  static Result<InstallTurn> take(const fs::path& lock_path, const fs::path& bundle,
                                  const InstallOptions& options) {
    auto deadline = std::chrono::steady_clock::now() + options.turn_patience;
    bool reported = false;
    while (true) {
      int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
      if (fd < 0) {
        return Err("cannot prepare the update beside " + bundle.string() + ": " +
                   last_system_error_text());
      }
      InstallTurn turn({}, fd);
      while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK && errno != EINTR) {
          return Err("cannot prepare the update beside " + bundle.string() + ": " +
                     last_system_error_text());
        }
        auto now = std::chrono::steady_clock::now();
        if (now >= deadline) {
          return Err("cannot replace " + bundle.string() +
                     ": another launcher is installing an update there");
        }
        if (!reported && options.on_step) options.on_step(InstallStep::kWaiting);
        reported = true;
        std::this_thread::sleep_for(
            std::min<std::chrono::steady_clock::duration>(kTurnPoll, deadline - now));
      }
      struct stat held {};
      struct stat named {};
      if (::fstat(fd, &held) == 0 && ::lstat(lock_path.c_str(), &named) == 0 &&
          held.st_dev == named.st_dev && held.st_ino == named.st_ino) {
        turn.m_path = lock_path;
        return turn;
      }
    }
  }

  InstallTurn(InstallTurn&& other) noexcept
      : m_path(std::move(other.m_path)), m_fd(std::exchange(other.m_fd, -1)) {
    other.m_path.clear();
  }
  InstallTurn& operator=(InstallTurn&&) = delete;

  ~InstallTurn() {
    if (m_fd < 0) return;
    if (!m_path.empty()) ::unlink(m_path.c_str());
    ::close(m_fd);
  }

 private:
  InstallTurn(fs::path path, int fd) : m_path(std::move(path)), m_fd(fd) {}

  fs::path m_path;  // empty until the lock is ours: only then is the file ours to delete
  int m_fd = -1;
};

Result<void> flush_file_system(const fs::path& folder) {
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Err(last_system_error_text());
  int failed = ::syncfs(fd);
  int error = errno;
  ::close(fd);
  if (failed != 0) return Err(system_error_text(error));
  return {};
}

// Trades the names of two folders in one step. Where the file system cannot
// exchange names, falls back to two renames (the bundle's path is then
// empty for the instant between them).
Result<void> exchange(const fs::path& fresh, const fs::path& bundle, const fs::path& staging) {
  if (::renameat2(AT_FDCWD, fresh.c_str(), AT_FDCWD, bundle.c_str(), RENAME_EXCHANGE) == 0) {
    return {};
  }
  if (errno == ENOENT && !fs::exists(bundle)) {
    if (::rename(fresh.c_str(), bundle.c_str()) == 0) return {};
    return Err(last_system_error_text());
  }
  if (errno != EINVAL && errno != ENOSYS) return Err(last_system_error_text());
  fs::path old = staging / "previous";
  if (::rename(bundle.c_str(), old.c_str()) != 0) return Err(last_system_error_text());
  if (::rename(fresh.c_str(), bundle.c_str()) != 0) {
    std::string text = last_system_error_text();
    ::rename(old.c_str(), bundle.c_str());
    return Err(text);
  }
  return {};
}

}  // namespace

Result<void> install_bundle(const fs::path& archive_path, const fs::path& bundle_path,
                            const InstallOptions& options) {
  fs::path bundle = fs::absolute(bundle_path).lexically_normal();
  if (!bundle.has_filename()) bundle = bundle.parent_path();
  std::string name = bundle.filename().string();
  // Names are written below the staging folder as absolute paths; with no
  // link left in its parent, libarchive's check for links on the way holds
  // for the archive's own names only.
  std::error_code resolve_error;
  fs::path parent = fs::canonical(bundle.parent_path(), resolve_error);
  if (resolve_error) {
    return Err("cannot prepare the update beside " + bundle.string() + ": " +
               system_error_text(resolve_error));
  }
  bundle = parent / name;

  TRY_ASSIGN(InstallTurn turn,
             InstallTurn::take(parent / ("." + name + std::string(kLockSuffix)), bundle, options));
  // Staging folders that killed installs left; while the turn is ours, no
  // other install is at work in one.
  std::string staging_prefix = "." + name + std::string(kStagingMarker);
  platform::remove_abandoned_folders(parent, staging_prefix);
  auto made = platform::OwnedFolder::create(parent, staging_prefix);
  if (!made) {
    return Err("cannot prepare the update beside " + bundle.string() + ": " + made.error());
  }
  platform::OwnedFolder staging_folder = std::move(*made);
  const fs::path staging = staging_folder.path();
  auto discard = [&] { staging_folder.remove(); };

  Unpacker unpacker(staging, options);
  auto top = unpacker.run(archive_path);
  if (!top) {
    discard();
    return Err(top.error());
  }
  if (auto whole = unpacker.check_sizes(); !whole) {
    discard();
    return Err(whole.error());
  }
  fs::path fresh = staging / *top;
  fs::path executable = fresh / "Contents" / "MacOS" / options.main_executable;
  struct stat info {};
  if (::lstat(executable.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
    discard();
    return Err("the update archive holds no bundle with Contents/MacOS/" + options.main_executable);
  }
  if (auto flushed = flush_file_system(staging); !flushed) {
    discard();
    return Err(flushed.error());
  }
  if (options.on_step) options.on_step(InstallStep::kUnpacked);

  if (auto swapped = exchange(fresh, bundle, staging); !swapped) {
    discard();
    return Err("cannot replace " + bundle.string() + ": " + swapped.error());
  }
  (void)flush_file_system(parent);
  if (options.on_step) options.on_step(InstallStep::kSwapped);
  // The old bundle now stands in the staging folder; failing to remove it
  // leaves litter for the next install, not a broken launcher.
  discard();
  return {};
}

}  // namespace tolmo::selfupdate
