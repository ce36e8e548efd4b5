// SPDX-License-Identifier: MIT
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "base/result.h"
#include "commands/updater/transfer/archive_watcher.h"
#include "platform/rooted_folder.h"
#include "signing/sha256.h"

namespace tolmo::updater {

// Where an archive file lies: one of the launcher's own files, named
// `name` in `folder` (the staging folder, reached through no link), so that
// nothing planted at its name or on its way is followed.
struct ArchivePlace {
  platform::RootedFolder folder;
  std::string name;
  // For texts.
  std::filesystem::path path() const { return folder.path() / name; }
};

// The archive file as a download writes it: the received pieces go to the
// kernel in blocks, are hashed beside the writing when a digest is kept
// (so checking costs no second read), and the watcher hears of each block
// once it is in the file, and that every byte it heard of is void when the
// file is emptied or deleted. One thread.
class ArchiveFile {
 public:
  // `watcher` may be null.
  ArchiveFile(ArchivePlace place, ArchiveWatcher* watcher);
  ArchiveFile(const ArchiveFile&) = delete;
  ArchiveFile& operator=(const ArchiveFile&) = delete;
  ~ArchiveFile();

  const ArchivePlace& place() const { return m_place; }
  std::filesystem::path path() const { return m_place.path(); }
  // The bytes the file holds, counting those given to append() that close()
  // writes.
  std::uint64_t held() const { return m_held; }

  // Takes the file's first `length` bytes as they stand (an earlier run's):
  // they are told to the watcher and, when `hashed`, read back into a new
  // digest on a thread of their own while the rest arrives (what arrives
  // meanwhile is read back after them, by take_digest()). False, holding
  // nothing and with no digest, when the file holds fewer bytes.
  bool adopt(std::uint64_t length, bool hashed = true);
  // The same with the digest of those bytes already in hand (kept_digest.h).
  bool adopt_hashed(std::uint64_t length, std::unique_ptr<signing::Sha256Pipeline> digest);
  // The closed file's digest of every byte it holds, handed over; none when
  // it keeps none or has not read all of them yet.
  std::unique_ptr<signing::Sha256Pipeline> release_digest();
  // Opens the file emptied (made afresh, mode 0666 less the umask; a link
  // or anything else at its name is removed first), with a new digest when
  // `hashed`.
  Result<void> open_emptied(bool hashed);
  // Opens the file to continue after its first `length` bytes, cutting off
  // anything beyond them; the digest goes on from what it holds. Only a
  // regular file is kept.
  Result<void> open_kept(std::uint64_t length);
  // Appends to the open file.
  Result<void> append(std::string_view bytes);
  // Writes what is pending and closes; nothing to do when not open.
  Result<void> close();
  // The watcher hears of every byte held.
  void tell_held();
  // Deletes the file; bytes not yet written are dropped.
  void forget();
  // The digest of the bytes held, in lower-case hex, when one is kept; the
  // digest is gone afterwards.
  std::optional<std::string> take_digest();

 private:
  class BlockWriter;

  void tell_grown(std::uint64_t bytes);
  void restart_watcher();
  // Waits for the reading of adopted bytes; whether it read them all.
  bool join_prefix();

  const ArchivePlace m_place;
  ArchiveWatcher* const m_watcher;
  std::unique_ptr<BlockWriter> m_open;  // while a body is written
  // Holds what the file holds.
  std::unique_ptr<signing::Sha256Pipeline> m_digest;
  std::uint64_t m_held = 0;
  bool m_told = false;  // the watcher heard of bytes still valid
  // While adopted bytes are read into m_digest (which the reader owns until
  // joined), bytes from m_unhashed_from on wait to be read back.
  std::thread m_prefix_reader;
  std::atomic<bool> m_prefix_cancel{false};
  bool m_prefix_read = false;  // the reader's, until joined
  std::uint64_t m_unhashed_from = 0;
  bool m_unhashed = false;
};

}  // namespace tolmo::updater
