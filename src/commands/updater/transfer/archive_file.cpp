// SPDX-License-Identifier: MIT
#include "commands/updater/transfer/archive_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "base/system_error.h"

namespace tolmo::updater {
namespace fs = std::filesystem;

namespace {

// The received pieces (often 16 KiB on a fast link) are gathered and go to
// the kernel in writes of this size: on ext4 here, 1 GiB written in 16 KiB
// writes costs 0.36 s of system time and 0.10 s to delete, in 256 KiB ones
// 0.18 s and 0.05 s (the page cache then holds larger folios). Much larger
// writes cost more again.
constexpr std::size_t kWriteBlock = 256 * 1024;
// The kept part of a partial archive is read back for its digest in blocks
// of this size.
constexpr std::size_t kPrefixBlock = 1 << 20;

// Feeds bytes `done` to `length` of the file to `digest`, unless `cancel`
// is set on the way.
Result<void> hash_range(const ArchivePlace& place, std::uint64_t done, std::uint64_t length,
                        signing::Sha256Pipeline& digest,
                        const std::atomic<bool>* cancel = nullptr) {
  TRY_ASSIGN(Descriptor file, place.folder.open_for_read(place.name, platform::LinkRule::none()));
  const int fd = file.get();
  std::string block(kPrefixBlock, '\0');
  while (done < length) {
    if (cancel && cancel->load(std::memory_order_relaxed)) return Err("cancelled");
    std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), length - done));
    ssize_t n = ::pread(fd, block.data(), want, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      return Err(n < 0 ? last_system_error_text() : "the archive file ended early");
    }
    digest.update(std::string_view(block.data(), static_cast<std::size_t>(n)));
    done += static_cast<std::uint64_t>(n);
  }
  return {};
}

}  // namespace

// The open file, written at its end in blocks of kWriteBlock.
class ArchiveFile::BlockWriter {
 public:
  explicit BlockWriter(Descriptor fd) : m_fd(fd.release()) {}
  BlockWriter(const BlockWriter&) = delete;
  BlockWriter& operator=(const BlockWriter&) = delete;
  // Bytes not yet written are dropped: a file closed without close() is
  // being given up.
  ~BlockWriter() {
    if (m_fd >= 0) ::close(m_fd);
  }

  // Appends; the bytes reach the file in blocks (or at close()).
  Result<void> write(std::string_view bytes) {
    if (m_pending.empty() && bytes.size() >= kWriteBlock) return write_out(bytes);
    if (m_pending.capacity() < kWriteBlock) m_pending.reserve(kWriteBlock);
    while (!bytes.empty()) {
      std::size_t take = std::min(bytes.size(), kWriteBlock - m_pending.size());
      m_pending.append(bytes.substr(0, take));
      bytes.remove_prefix(take);
      if (m_pending.size() == kWriteBlock) TRY(write_pending());
    }
    return {};
  }
  // Bytes given to write() that the file does not hold yet.
  std::size_t unwritten() const { return m_pending.size(); }

  Result<void> close() {
    if (m_fd < 0) return {};
    Result<void> written = write_pending();
    if (::close(std::exchange(m_fd, -1)) != 0 && errno != EINTR && written) {
      return Err(last_system_error_text());
    }
    return written;
  }

 private:
  Result<void> write_pending() {
    Result<void> written = write_out(m_pending);
    m_pending.clear();
    return written;
  }
  Result<void> write_out(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::write(m_fd, bytes.data(), bytes.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return Err(last_system_error_text());
      }
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
  }

  int m_fd = -1;
  std::string m_pending;
};

ArchiveFile::ArchiveFile(ArchivePlace place, ArchiveWatcher* watcher)
    : m_place(std::move(place)), m_watcher(watcher) {}

ArchiveFile::~ArchiveFile() {
  m_prefix_cancel = true;
  (void)join_prefix();
}

bool ArchiveFile::join_prefix() {
  if (!m_prefix_reader.joinable()) return true;
  m_prefix_reader.join();
  return m_prefix_read;
}

bool ArchiveFile::adopt(std::uint64_t length, bool hashed) {
  m_digest.reset();
  tell_grown(length);
  Result<std::optional<struct stat>> info =
      m_place.folder.status(m_place.name, platform::LinkRule::none());
  if (!info || !*info || !S_ISREG((*info)->st_mode) ||
      static_cast<std::uint64_t>((*info)->st_size) < length) {
    restart_watcher();
    return false;
  }
  m_held = length;
  if (!hashed) return true;
  m_digest = std::make_unique<signing::Sha256Pipeline>();
  m_unhashed = true;
  m_unhashed_from = length;
  m_prefix_cancel = false;
  m_prefix_read = false;
  m_prefix_reader = std::thread([this, length] {
    m_prefix_read = static_cast<bool>(hash_range(m_place, 0, length, *m_digest, &m_prefix_cancel));
  });
  return true;
}

bool ArchiveFile::adopt_hashed(std::uint64_t length,
                               std::unique_ptr<signing::Sha256Pipeline> digest) {
  if (!adopt(length, false)) return false;
  m_digest = std::move(digest);
  return true;
}

std::unique_ptr<signing::Sha256Pipeline> ArchiveFile::release_digest() {
  if (m_open || m_unhashed) return nullptr;
  return std::move(m_digest);
}

Result<void> ArchiveFile::open_emptied(bool hashed) {
  m_prefix_cancel = true;
  (void)join_prefix();
  m_unhashed = false;
  TRY_ASSIGN(Descriptor fd,
             m_place.folder.open_own_file(m_place.name, platform::OwnFileOpen::Emptied));
  m_open = std::make_unique<BlockWriter>(std::move(fd));
  restart_watcher();
  tell_grown(0);
  m_held = 0;
  m_digest.reset();
  if (hashed) m_digest = std::make_unique<signing::Sha256Pipeline>();
  return {};
}

Result<void> ArchiveFile::open_kept(std::uint64_t length) {
  TRY_ASSIGN(Descriptor file,
             m_place.folder.open_own_file(m_place.name, platform::OwnFileOpen::Kept));
  const int fd = file.get();
  auto writer = std::make_unique<BlockWriter>(std::move(file));
  if (::ftruncate(fd, static_cast<off_t>(length)) != 0 ||
      ::lseek(fd, static_cast<off_t>(length), SEEK_SET) < 0) {
    return Err(last_system_error_text());
  }
  m_open = std::move(writer);
  m_held = length;
  tell_grown(length);
  return {};
}

Result<void> ArchiveFile::append(std::string_view bytes) {
  const std::size_t pending = m_open->unwritten();
  TRY(m_open->write(bytes));
  // While adopted bytes are still read, these are read back after them.
  if (m_digest && !m_unhashed) m_digest->update(bytes);
  m_held += bytes.size();
  // The watcher hears of each block as it reaches the file.
  if (m_open->unwritten() < pending + bytes.size()) tell_grown(m_held - m_open->unwritten());
  return {};
}

Result<void> ArchiveFile::close() {
  if (!m_open) return {};
  Result<void> closed = m_open->close();
  m_open.reset();
  return closed;
}

void ArchiveFile::tell_held() { tell_grown(m_held); }

void ArchiveFile::forget() {
  m_prefix_cancel = true;
  (void)join_prefix();
  m_unhashed = false;
  m_digest.reset();
  m_open.reset();
  (void)m_place.folder.unlink(m_place.name);
  m_held = 0;
  restart_watcher();
}

std::optional<std::string> ArchiveFile::take_digest() {
  if (!m_digest) return std::nullopt;
  if (m_unhashed) {
    m_unhashed = false;
    // The bytes written after the adopted ones, read back from the file
    // (closed by now, so all of them are in it).
    if (!join_prefix() || !hash_range(m_place, m_unhashed_from, m_held, *m_digest)) {
      m_digest.reset();
      return std::string("unreadable");
    }
  }
  std::string hex = m_digest->hex_digest();
  m_digest.reset();
  return hex;
}

void ArchiveFile::tell_grown(std::uint64_t bytes) {
  if (!m_watcher) return;
  m_watcher->grown(bytes);
  m_told = true;
}

// Bytes the watcher was told of are void from here on.
void ArchiveFile::restart_watcher() {
  if (!m_watcher || !m_told) return;
  m_watcher->restarted();
  m_told = false;
}

}  // namespace tolmo::updater
