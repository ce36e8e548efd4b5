// SPDX-License-Identifier: MIT
#include "commands/updater/move/tree_copy.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/sendfile.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <unordered_map>
#include <utility>

#include "base/system_error.h"
#include "base/utf8.h"
#include "zip/crc32.h"

namespace tolmo::updater {
namespace fs = std::filesystem;

namespace {

// Lists, copies, checks and deletes the tree of a move. The listing is flat, with each folder
// ahead of its contents, and later steps match their results to it by index. Copying records the
// identity of each source file as it was read; checking then marks the entries whose copy is
// proven. Deletion removes a file or link only if it is marked and the source still matches. Files
// are copied and compared on several threads, folders and links on the caller's thread.
constexpr std::size_t kBuffer = 256 * 1024;
// Copies and reads run on this many threads at most: enough to keep a fast
// disk busy with small files, few enough not to thrash a slow one.
constexpr unsigned kMaxWorkers = 8;
// One system call moves at most this much, so progress moves smoothly.
constexpr std::size_t kCopyChunk = 8 * 1024 * 1024;

// Sole owner of one file descriptor, closed on destruction; -1 means that it owns none. Moving
// leaves -1 behind, so a descriptor is not closed twice.
class Descriptor {
 public:
  explicit Descriptor(int fd = -1) : m_fd(fd) {}
  ~Descriptor() {
    if (m_fd >= 0) ::close(m_fd);
  }
  Descriptor(Descriptor&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return m_fd; }
  // Gives up ownership without closing, for a caller that has to see the result of close().
  int release() { return std::exchange(m_fd, -1); }

 private:
  int m_fd;
};

std::string shown(const fs::path& path) { return utf8_lossy(path.native()); }

Result<Descriptor> open_folder(const fs::path& path) {
  Descriptor fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return Err(last_system_error_text());
  return fd;
}

bool same_time(const timespec& a, const timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// Marks the identity as known, so it can never equal one whose known flag is false. The access
// time is left out because merely reading a file may change it.
FileIdentity identity_of(const struct stat& info) {
  FileIdentity id;
  id.inode = info.st_ino;
  id.size = static_cast<std::uint64_t>(info.st_size);
  id.mtime = info.st_mtim;
  id.ctime = info.st_ctim;
  id.known = true;
  return id;
}

// hardware_concurrency() may return 0, which the clamp turns into 1. With 16 hardware threads, 100
// jobs get 8 workers and 3 jobs get 3; no jobs still gives 1, the calling thread.
unsigned worker_count(std::size_t jobs) {
  unsigned workers = std::clamp(std::thread::hardware_concurrency(), 1u, kMaxWorkers);
  return static_cast<unsigned>(std::min<std::size_t>(workers, std::max<std::size_t>(jobs, 1)));
}

// Runs job(i) for every i of `indices` on several threads; stops handing
// out work at the first failure, which it returns.
Result<void> for_each_parallel(const std::vector<std::size_t>& indices,
                               const std::function<Result<void>(std::size_t)>& job) {
  std::atomic<std::size_t> next{0};
  std::atomic<bool> failed{false};
  std::mutex error_mutex;
  std::optional<std::string> error;
  auto work = [&] {
    while (!failed.load(std::memory_order_relaxed)) {
      // Each worker draws the next position from the shared counter, so every index is handed to
      // one worker only and a slow file does not hold up the others.
      std::size_t n = next.fetch_add(1, std::memory_order_relaxed);
      if (n >= indices.size()) return;
      Result<void> done = job(indices[n]);
      if (!done) {
        std::lock_guard lock(error_mutex);
        // Several jobs may fail before the flag is seen. The first to take the mutex sets the text
        // and later ones are dropped; jobs already running are left to finish.
        if (!error) error = done.error();
        failed = true;
      }
    }
  };
  std::vector<std::thread> threads;
  const unsigned workers = worker_count(indices.size());
  // Counts from 1 because the calling thread does the work of one worker itself.
  for (unsigned w = 1; w < workers; ++w) threads.emplace_back(work);
  work();
  // All threads must be joined before the error is read without the mutex, and before the locals
  // they refer to go out of scope.
  for (std::thread& thread : threads) thread.join();
  if (error) return Err(std::move(*error));
  return {};
}

std::vector<std::size_t> indices_of(const std::vector<TreeEntry>& entries, TreeEntry::Kind kind) {
  std::vector<std::size_t> out;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (entries[i].kind == kind) out.push_back(i);
  }
  return out;
}

// Adds each folder before descending into it. copy_tree() relies on this to create parents first,
// and delete_proven() walks the list backwards to reach the contents first.
Result<void> list_folder(int dir_fd, const fs::path& root, const std::string& prefix,
                         std::string_view skipped, std::vector<TreeEntry>& out) {
  // closedir() closes the descriptor that the stream was given, while dir_fd is still needed below
  // to look up the names. The stream therefore gets a duplicate.
  int listing_fd = ::dup(dir_fd);
  if (listing_fd < 0) return Err(last_system_error_text());
  DIR* dir = ::fdopendir(listing_fd);
  if (dir == nullptr) {
    std::string text = last_system_error_text();
    ::close(listing_fd);
    return Err(std::move(text));
  }
  // All names are collected and the stream is closed before any subfolder is entered, so a deep
  // tree does not keep a stream open at every level.
  std::vector<std::string> names;
  errno = 0;
  while (const dirent* entry = ::readdir(dir)) {
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    // The skipped name counts only directly in the root, where the prefix is empty. A file of the
    // same name deeper down is listed like any other.
    if (prefix.empty() && name == skipped) continue;
    names.emplace_back(name);
  }
  const int error = errno;
  ::closedir(dir);
  if (error != 0) return Err(unreadable_text(root / prefix, system_error_text(error)));
  std::sort(names.begin(), names.end());

  for (const std::string& name : names) {
    const std::string relative = prefix.empty() ? name : prefix + "/" + name;
    struct stat info {};
    // Links are not followed, so a link to a folder is listed as a link and its target is not
    // walked.
    if (::fstatat(dir_fd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;  // gone since it was listed: nothing to move
      return Err(unreadable_text(root / relative, last_system_error_text()));
    }
    TreeEntry entry;
    entry.path = relative;
    entry.mode = info.st_mode & 07777;
    entry.atime = info.st_atim;
    entry.mtime = info.st_mtim;
    if (S_ISREG(info.st_mode)) {
      entry.kind = TreeEntry::Kind::File;
      entry.size = static_cast<std::uint64_t>(info.st_size);
      out.push_back(std::move(entry));
    } else if (S_ISLNK(info.st_mode)) {
      entry.kind = TreeEntry::Kind::Link;
      // readlinkat() cuts a long target without an error, so a result that fills the buffer may be
      // incomplete. A 10-byte target gets an 11-byte buffer and is accepted at 10 < 11. If the
      // link now holds 11 bytes or more, the buffer is filled and the loop tries again with 22.
      std::string target(static_cast<std::size_t>(info.st_size) + 1, '\0');
      for (;;) {
        ssize_t got = ::readlinkat(dir_fd, name.c_str(), target.data(), target.size());
        if (got < 0) return Err(unreadable_text(root / relative, last_system_error_text()));
        if (static_cast<std::size_t>(got) < target.size()) {
          target.resize(static_cast<std::size_t>(got));
          break;
        }
        target.resize(target.size() * 2);
      }
      entry.link_target = std::move(target);
      out.push_back(std::move(entry));
    } else if (S_ISDIR(info.st_mode)) {
      entry.kind = TreeEntry::Kind::Folder;
      out.push_back(std::move(entry));
      // O_NOFOLLOW makes this fail if the folder was replaced by a link since the lookup above, so
      // the walk stays inside the tree.
      Descriptor child(
          ::openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (child.get() < 0) return Err(unreadable_text(root / relative, last_system_error_text()));
      TRY(list_folder(child.get(), root, relative, skipped, out));
    } else {
      // A socket, pipe or device stops the whole listing, and with it the move, before anything is
      // copied.
      return Err(not_copyable_text(root / relative));
    }
  }
  return {};
}

// Moves the whole of `in` to `out` through the kernel: copy_file_range()
// (which reflinks or copies in the kernel where the file systems allow),
// else sendfile(), else plain reads and writes. Fails with the system error
// text of the write side or, prefixed "read:", of the read side.
Result<std::uint64_t> copy_content(int in, int out, const BytesDone& copied) {
  std::uint64_t total = 0;
  enum class Way { CopyRange, SendFile, ReadWrite } way = Way::CopyRange;
  std::unique_ptr<std::uint8_t[]> buffer;
  for (;;) {
    ssize_t moved = -1;
    if (way == Way::CopyRange) {
      moved = ::copy_file_range(in, nullptr, out, nullptr, kCopyChunk, 0);
      // These errors say that the kernel cannot do this kind of copy for these two files. Another
      // way is tried only while no byte has moved; once some have, an error ends the copy.
      if (moved < 0 &&
          (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP ||
           errno == EBADF) &&
          total == 0) {
        way = Way::SendFile;
        continue;
      }
    } else if (way == Way::SendFile) {
      moved = ::sendfile(out, in, nullptr, kCopyChunk);
      if (moved < 0 && (errno == EINVAL || errno == ENOSYS) && total == 0) {
        way = Way::ReadWrite;
        continue;
      }
    } else {
      if (!buffer) buffer.reset(new std::uint8_t[kBuffer]);
      ssize_t got = ::read(in, buffer.get(), kBuffer);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) return Err(last_system_error_text());
      std::size_t done = 0;
      // write() may take fewer bytes than it is offered, so the rest of the buffer is offered
      // again until all of it is written.
      while (done < static_cast<std::size_t>(got)) {
        ssize_t written = ::write(out, buffer.get() + done, static_cast<std::size_t>(got) - done);
        if (written < 0 && errno == EINTR) continue;
        if (written < 0) return Err(last_system_error_text());
        done += static_cast<std::size_t>(written);
      }
      moved = got;
    }
    if (moved < 0 && errno == EINTR) continue;
    if (moved < 0) return Err(last_system_error_text());
    // Zero bytes moved means the end of the input. The total counts what was really copied, and
    // copy_file() compares it with the size seen at the start.
    if (moved == 0) return total;
    total += static_cast<std::uint64_t>(moved);
    if (copied) copied(static_cast<std::uint64_t>(moved));
  }
}

// The parent folder of the entry must already exist under into_fd. Returns the identity of the
// source as it was when opened, which later checks compare with the file's state at that time.
Result<FileIdentity> copy_file(int from_fd, int into_fd, const fs::path& from,
                               const TreeEntry& entry, const BytesDone& copied) {
  const char* name = entry.path.c_str();
  Descriptor in(::openat(from_fd, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY));
  if (in.get() < 0) return Err(unreadable_text(from / entry.path, last_system_error_text()));
  struct stat before {};
  // The type is checked on the open descriptor, so the answer is about the very file that is read,
  // even if the path has been given to something else since the listing.
  if (::fstat(in.get(), &before) != 0 || !S_ISREG(before.st_mode)) {
    return Err(not_copyable_text(from / entry.path));
  }
  if (before.st_size > static_cast<off_t>(kBuffer)) {
    (void)::posix_fadvise(in.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  }
  auto failed = [&](const std::string& text) {
    return Err("Could not copy \"" + shown(from / entry.path) + "\": " + text);
  };
  // O_EXCL refuses to write over an existing entry. The file is accessible to the owner alone
  // until its content is complete and its own mode is set.
  Descriptor out(
      ::openat(into_fd, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (out.get() < 0) return failed(last_system_error_text());
  Result<std::uint64_t> moved = copy_content(in.get(), out.get(), copied);
  if (!moved) return failed(moved.error());
  // Mode and times are set after the content: writing updates the modification time and can clear
  // the set-user-ID and set-group-ID bits.
  const struct timespec times[2] = {before.st_atim, before.st_mtim};
  if (::fchmod(out.get(), before.st_mode & 07777) != 0 || ::futimens(out.get(), times) != 0) {
    return failed(last_system_error_text());
  }
  // Some file systems report a failed write only at close(), so the result is checked. After EINTR
  // Linux has already released the descriptor, and closing it again could hit one that another
  // thread has just opened.
  if (::close(out.release()) != 0 && errno != EINTR) return failed(last_system_error_text());
  struct stat after {};
  if (::fstat(in.get(), &after) != 0) return failed(last_system_error_text());
  FileIdentity id = identity_of(before);
  // Written to while it was read: the copy may hold a mix, and the source
  // stays where it is.
  if (!(identity_of(after) == id) || *moved != id.size) id.known = false;
  return id;
}

// Reads `fd` to its end into the CRC-32, and the byte count.
bool crc_of(int fd, std::span<std::uint8_t> buffer, std::uint32_t& crc, std::uint64_t& size,
            const BytesDone& read) {
  crc = 0;
  size = 0;
  for (;;) {
    ssize_t got = ::read(fd, buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return false;
    if (got == 0) return true;
    // Feeds the running value back in, so the result is that of the whole file however the reads
    // happen to split it.
    crc = zip::crc32_update(crc, buffer.first(static_cast<std::size_t>(got)));
    size += static_cast<std::uint64_t>(got);
    if (read) read(static_cast<std::uint64_t>(got));
  }
}

// Reads up to buffer.size() bytes, fewer only at the end of the file.
ssize_t read_full(int fd, std::span<std::uint8_t> buffer) {
  std::size_t done = 0;
  while (done < buffer.size()) {
    ssize_t got = ::read(fd, buffer.data() + done, buffer.size() - done);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return -1;
    if (got == 0) break;
    done += static_cast<std::size_t>(got);
  }
  return static_cast<ssize_t>(done);
}

enum class Same { Yes, No, Unreadable };

// Whether two open files hold the same bytes.
Same same_content(int a, int b, std::span<std::uint8_t> buffer_a, std::span<std::uint8_t> buffer_b,
                  const BytesDone& read) {
  for (;;) {
    ssize_t got_a = read_full(a, buffer_a);
    ssize_t got_b = read_full(b, buffer_b);
    if (got_a < 0 || got_b < 0) return Same::Unreadable;
    // As both blocks are full unless a file has ended, different lengths mean different sizes. Two
    // equal files of 300 KiB match on 256 KiB, then on 44 KiB, and the third round reads 0 bytes
    // from both and answers Yes.
    if (got_a != got_b ||
        std::memcmp(buffer_a.data(), buffer_b.data(), static_cast<std::size_t>(got_a)) != 0) {
      return Same::No;
    }
    if (got_a == 0) return Same::Yes;
    if (read) read(static_cast<std::uint64_t>(got_b));
  }
}

struct Buffers {
  std::unique_ptr<std::uint8_t[]> a{new std::uint8_t[kBuffer]};
  std::unique_ptr<std::uint8_t[]> b{new std::uint8_t[kBuffer]};
  std::span<std::uint8_t> first() { return {a.get(), kBuffer}; }
  std::span<std::uint8_t> second() { return {b.get(), kBuffer}; }
};

// Each worker allocates its pair of buffers once and uses it for all its files. The contents last
// only until the next file on the same thread, so nothing may keep a span beyond its job.
Buffers& thread_buffers() {
  thread_local Buffers buffers;
  return buffers;
}

// Whether the source file at `path` is still the one `id` describes.
bool unchanged(int from_fd, const std::string& path, const FileIdentity& id) {
  struct stat now {};
  if (::fstatat(from_fd, path.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0) return false;
  return S_ISREG(now.st_mode) && identity_of(now) == id;
}

bool link_still(int dir_fd, const TreeEntry& entry) {
  // The extra byte exposes a target that has become longer. For a recorded "abc" the buffer holds
  // 4 bytes; if the link now says "abcd", 4 bytes come back and the lengths differ.
  std::string target(entry.link_target.size() + 1, '\0');
  ssize_t got = ::readlinkat(dir_fd, entry.path.c_str(), target.data(), target.size());
  return got >= 0 && static_cast<std::size_t>(got) == entry.link_target.size() &&
         target.compare(0, entry.link_target.size(), entry.link_target) == 0;
}

}  // namespace

// The change time is compared as well because a program can set the modification time back after
// an edit, while setting it updates the change time.
bool FileIdentity::operator==(const FileIdentity& other) const {
  return known == other.known && inode == other.inode && size == other.size &&
         same_time(mtime, other.mtime) && same_time(ctime, other.ctime);
}

std::string unreadable_text(const fs::path& path, const std::string& system_text) {
  return "Cannot move the game: the launcher cannot read \"" + shown(path) + "\" (" + system_text +
         ")";
}

std::string not_copyable_text(const fs::path& path) {
  return "Cannot move the game: \"" + shown(path) + "\" is not a file, a folder or a link";
}

// One entry that cannot be read fails the whole listing, so a move does not start from a partial
// list. The root itself is not among the entries; its mode, times and removal are left to the
// caller.
Result<std::vector<TreeEntry>> list_tree(const fs::path& root, std::string_view skipped) {
  Descriptor dir(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return Err(unreadable_text(root, last_system_error_text()));
  std::vector<TreeEntry> out;
  TRY(list_folder(dir.get(), root, "", skipped, out));
  return out;
}

// The result has one identity for each entry at the same index, and only the slots of files are
// filled in. The destination must exist and must not yet contain the entries, since creating a
// folder, link or file that is already there fails.
Result<std::vector<FileIdentity>> copy_tree(const fs::path& from, const fs::path& into,
                                            const std::vector<TreeEntry>& entries,
                                            const BytesDone& copied, const EntryDone& file_done) {
  TRY_ASSIGN(Descriptor from_fd, open_folder(from));
  TRY_ASSIGN(Descriptor into_fd, open_folder(into));
  auto failed = [&](const TreeEntry& entry) {
    return Err("Could not copy \"" + shown(from / entry.path) + "\": " + last_system_error_text());
  };
  // Folders first, writable by us until their own modes are given at the end.
  for (const TreeEntry& entry : entries) {
    if (entry.kind == TreeEntry::Kind::Folder &&
        ::mkdirat(into_fd.get(), entry.path.c_str(), 0700) != 0) {
      return failed(entry);
    }
  }
  for (const TreeEntry& entry : entries) {
    if (entry.kind != TreeEntry::Kind::Link) continue;
    // The target text is copied as it stands, so a relative link inside the tree points to its
    // counterpart in the copy.
    if (::symlinkat(entry.link_target.c_str(), into_fd.get(), entry.path.c_str()) != 0) {
      return failed(entry);
    }
    // A link's times are set on the link itself, not on what it points to, and a failure to set
    // them does not stop the copy.
    const struct timespec times[2] = {entry.atime, entry.mtime};
    (void)::utimensat(into_fd.get(), entry.path.c_str(), times, AT_SYMLINK_NOFOLLOW);
  }

  // Sized before the workers start, so each job writes only its own element and the vector is
  // never reallocated under them.
  std::vector<FileIdentity> identities(entries.size());
  TRY(for_each_parallel(
      indices_of(entries, TreeEntry::Kind::File), [&](std::size_t i) -> Result<void> {
        TRY_ASSIGN(identities[i],
                   copy_file(from_fd.get(), into_fd.get(), from, entries[i], copied));
        if (file_done) file_done();
        return {};
      }));

  // Goes backwards so that subfolders are finished before their parents: a parent whose own mode
  // lacks search permission would bar the way to them. The times must wait for the contents, since
  // adding an entry changes a folder's modification time.
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    if (it->kind != TreeEntry::Kind::Folder) continue;
    const struct timespec times[2] = {it->atime, it->mtime};
    if (::fchmodat(into_fd.get(), it->path.c_str(), it->mode, 0) != 0 ||
        ::utimensat(into_fd.get(), it->path.c_str(), times, 0) != 0) {
      return failed(*it);
    }
  }
  return identities;
}

// Fails only when the copy is wrong or cannot be compared. A source that changed meanwhile is no
// error: its entry is left unproven and delete_proven() leaves it in place.
Result<std::vector<bool>> verify_copy(const fs::path& from, const fs::path& into,
                                      const std::vector<TreeEntry>& entries,
                                      const std::vector<FileIdentity>& identities,
                                      const InstallRecord* record, const BytesDone& verified) {
  TRY_ASSIGN(Descriptor from_fd, open_folder(from));
  TRY_ASSIGN(Descriptor into_fd, open_folder(into));
  // The keys are views into the record's own path strings, so the record must outlive the map.
  std::unordered_map<std::string_view, const RecordedFile*> recorded;
  if (record != nullptr) {
    for (const RecordedFile& file : record->files) recorded.emplace(file.path, &file);
  }
  // Bytes (0 or 1): vector<bool> may not be written from several threads.
  std::vector<char> proven(entries.size(), 0);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const TreeEntry& entry = entries[i];
    if (entry.kind == TreeEntry::Kind::Folder) {
      struct stat info {};
      proven[i] = ::fstatat(into_fd.get(), entry.path.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
                  S_ISDIR(info.st_mode);
    } else if (entry.kind == TreeEntry::Kind::Link) {
      // A wrong link in the copy ends the move, while a link that has since changed in the source
      // only stays unproven.
      if (!link_still(into_fd.get(), entry)) {
        return Err("The copy of \"" + shown(from / entry.path) + "\" does not match the original");
      }
      proven[i] = link_still(from_fd.get(), entry);
    }
  }

  TRY(for_each_parallel(
      indices_of(entries, TreeEntry::Kind::File), [&](std::size_t i) -> Result<void> {
        const TreeEntry& entry = entries[i];
        const FileIdentity& id = identities[i];
        auto mismatch = [&] {
          return Err("The copy of \"" + shown(from / entry.path) +
                     "\" does not match the original");
        };
        Buffers& buffers = thread_buffers();
        Descriptor copy(
            ::openat(into_fd.get(), entry.path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        if (copy.get() < 0) return mismatch();
        if (!id.known) return {};  // changed while copied: the source stays, unproven
        auto found = recorded.find(entry.path);
        // When the sizes agree, the CRC-32 of the copy is checked against the record and a match
        // proves it without reading the source again. A file whose size differs from the record
        // goes straight to the comparison with its source.
        if (found != recorded.end() && found->second->size == id.size) {
          std::uint32_t crc = 0;
          std::uint64_t size = 0;
          if (!crc_of(copy.get(), buffers.first(), crc, size, verified)) return mismatch();
          if (size == id.size && crc == found->second->crc32) {
            proven[i] = 1;
            return {};
          }
          // Not what the record says: the player's edit, or a file damaged
          // before the move. Compared with its source like any other.
          if (::lseek(copy.get(), 0, SEEK_SET) != 0) return mismatch();
        }
        Descriptor source(::openat(from_fd.get(), entry.path.c_str(),
                                   O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY));
        if (source.get() < 0 || !unchanged(from_fd.get(), entry.path, id)) return {};
        // A file that the CRC pass has already read was counted there, so no callback is given for
        // it; its bytes would otherwise be added twice.
        Same same = same_content(source.get(), copy.get(), buffers.first(), buffers.second(),
                                 found == recorded.end() ? verified : BytesDone{});
        // Looked at again before the result is judged. A write during the comparison could make
        // the two differ although the copy was right, and that must not fail the move.
        if (!unchanged(from_fd.get(), entry.path, id)) return {};
        if (same == Same::Unreadable) {
          return Err(unreadable_text(from / entry.path, last_system_error_text()));
        }
        if (same == Same::No) return mismatch();
        proven[i] = 1;
        return {};
      }));
  return std::vector<bool>(proven.begin(), proven.end());
}

std::size_t delete_proven(const fs::path& from, const std::vector<TreeEntry>& entries,
                          const std::vector<FileIdentity>& identities,
                          const std::vector<bool>& proven, const EntryDone& deleted) {
  Result<Descriptor> from_fd = open_folder(from);
  // If the source cannot be opened, every entry counts as kept, and delete_moved() makes no
  // attempt to remove the source folder unless the list was empty.
  if (!from_fd) return entries.size();
  const int dir = from_fd->get();
  std::size_t kept = 0;
  // Tests n before lowering it, so three entries are visited as 2, 1, 0 and the unsigned counter
  // is never used after wrapping. Going backwards empties each folder before its own turn comes.
  for (std::size_t n = entries.size(); n-- > 0;) {
    const TreeEntry& entry = entries[n];
    bool removed = false;
    switch (entry.kind) {
      case TreeEntry::Kind::File:
        // The source is checked again right before its deletion, because time has passed since the
        // copy was proven. An edit made in between keeps the file and adds to the count.
        removed = proven[n] && unchanged(dir, entry.path, identities[n]) &&
                  ::unlinkat(dir, entry.path.c_str(), 0) == 0;
        break;
      case TreeEntry::Kind::Link:
        removed =
            proven[n] && link_still(dir, entry) && ::unlinkat(dir, entry.path.c_str(), 0) == 0;
        break;
      case TreeEntry::Kind::Folder:
        // Only an empty folder goes: whatever it still holds stays with it.
        removed = ::unlinkat(dir, entry.path.c_str(), AT_REMOVEDIR) == 0;
        break;
    }
    if (!removed) ++kept;
    // The callback runs for files and links that were deleted, not for folders.
    if (removed && entry.kind != TreeEntry::Kind::Folder && deleted) deleted();
  }
  return kept;
}

// Rebuilds for an interrupted move what copy_tree() and verify_copy() would have supplied: the
// identities and the marks, by index. It reports no errors, because an entry that is missing,
// different or unreadable at the target is simply not marked and so stays in the source.
std::vector<bool> find_same_at(const fs::path& from, const fs::path& to,
                               const std::vector<TreeEntry>& entries,
                               std::vector<FileIdentity>& identities, const BytesDone& compared) {
  std::vector<char> same(entries.size(), 0);
  identities.assign(entries.size(), FileIdentity{});
  Result<Descriptor> from_fd = open_folder(from);
  Result<Descriptor> to_fd = open_folder(to);
  if (!from_fd || !to_fd) return std::vector<bool>(entries.size(), false);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const TreeEntry& entry = entries[i];
    struct stat info {};
    if (entry.kind == TreeEntry::Kind::Folder) {
      same[i] = ::fstatat(to_fd->get(), entry.path.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
                S_ISDIR(info.st_mode);
    } else if (entry.kind == TreeEntry::Kind::Link) {
      // Checks the target side only. The source link was read for the listing, and delete_proven()
      // compares it once more before removing it.
      same[i] = link_still(to_fd->get(), entry);
    }
  }
  (void)for_each_parallel(
      indices_of(entries, TreeEntry::Kind::File), [&](std::size_t i) -> Result<void> {
        const TreeEntry& entry = entries[i];
        Descriptor source(::openat(from_fd->get(), entry.path.c_str(),
                                   O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY));
        Descriptor copy(
            ::openat(to_fd->get(), entry.path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        struct stat source_info {
        }, copy_info{};
        // Files of different sizes cannot be equal, so they are settled here without reading their
        // content.
        if (source.get() < 0 || copy.get() < 0 || ::fstat(source.get(), &source_info) != 0 ||
            ::fstat(copy.get(), &copy_info) != 0 || !S_ISREG(source_info.st_mode) ||
            !S_ISREG(copy_info.st_mode) || source_info.st_size != copy_info.st_size) {
          return {};
        }
        Buffers& buffers = thread_buffers();
        // Taken from the open source before the comparison and checked against the path
        // afterwards. The stored identity therefore belongs to the bytes that were compared, and
        // delete_proven() can rely on it.
        FileIdentity id = identity_of(source_info);
        if (same_content(source.get(), copy.get(), buffers.first(), buffers.second(), compared) ==
                Same::Yes &&
            unchanged(from_fd->get(), entry.path, id)) {
          identities[i] = id;
          same[i] = 1;
        }
        return {};
      });
  return std::vector<bool>(same.begin(), same.end());
}

}  // namespace tolmo::updater
