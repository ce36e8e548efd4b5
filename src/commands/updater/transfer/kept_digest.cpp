// SPDX-License-Identifier: MIT
#include "commands/updater/transfer/kept_digest.h"

#include <sys/stat.h>

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace tolmo::updater {
namespace fs = std::filesystem;

namespace {

// Parks running SHA-256 states in a process-wide map keyed by archive path, so that hashing can go
// on later if the file has not changed since. keep_digest() stores a state together with the
// file's lstat identity; take_kept_digest() removes it from the map first and only then compares
// that identity with the file as it is now. One mutex guards the map, while the lstat calls and
// the freeing of unused states happen outside it.
struct Identity {
  dev_t device;
  ino_t inode;
  off_t size;
  struct timespec modified;
  struct timespec changed;

  bool operator==(const Identity& other) const {
    return device == other.device && inode == other.inode && size == other.size &&
           modified.tv_sec == other.modified.tv_sec && modified.tv_nsec == other.modified.tv_nsec &&
           changed.tv_sec == other.changed.tv_sec && changed.tv_nsec == other.changed.tv_nsec;
  }
};

// lstat does not follow links, so a link at the path gives no identity, just as a folder or a
// missing file does.
std::optional<Identity> identity_of(const fs::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  return Identity{info.st_dev, info.st_ino, info.st_size, info.st_mtim, info.st_ctim};
}

struct Kept {
  Identity identity;
  std::unique_ptr<signing::Sha256Pipeline> digest;
};

struct KeptDigests {
  std::mutex mutex;
  std::map<std::string, Kept> by_path;
};

KeptDigests& kept_digests() {
  static KeptDigests instance;
  return instance;
}

}  // namespace

void keep_digest(const fs::path& archive, std::unique_ptr<signing::Sha256Pipeline> digest,
                 std::uint64_t length) {
  std::optional<Identity> identity = identity_of(archive);
  // Declared before the guard, so it is destroyed after the unlock and an older state is freed
  // without holding the mutex.
  std::unique_ptr<signing::Sha256Pipeline> dropped;
  auto& kept = kept_digests();
  std::lock_guard guard(kept.mutex);
  auto found = kept.by_path.find(archive.string());
  // The old entry goes even when the new state is refused below; otherwise it would stay behind
  // for a file that has been left again since.
  if (found != kept.by_path.end()) {
    dropped = std::move(found->second.digest);
    kept.by_path.erase(found);
  }
  if (!digest || !identity || static_cast<std::uint64_t>(identity->size) != length) return;
  kept.by_path.emplace(archive.string(), Kept{*identity, std::move(digest)});
}

std::unique_ptr<signing::Sha256Pipeline> take_kept_digest(const fs::path& archive,
                                                          std::uint64_t length) {
  std::unique_ptr<signing::Sha256Pipeline> digest;
  Identity identity{};
  {
    auto& kept = kept_digests();
    std::lock_guard guard(kept.mutex);
    auto found = kept.by_path.find(archive.string());
    if (found == kept.by_path.end()) return nullptr;
    digest = std::move(found->second.digest);
    identity = found->second.identity;
    kept.by_path.erase(found);
  }
  std::optional<Identity> now = identity_of(archive);
  // A file kept at 4096 bytes that now has 5000 is refused even when the caller passes 5000,
  // because the identities differ.
  if (!now || !(*now == identity) || static_cast<std::uint64_t>(now->size) != length) {
    return nullptr;
  }
  return digest;
}

}  // namespace tolmo::updater
