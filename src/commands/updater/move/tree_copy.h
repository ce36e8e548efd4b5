// SPDX-License-Identifier: MIT
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "commands/updater/record/install_record.h"

namespace tolmo::updater {

// The file work of a move between two file systems: list a folder's tree,
// copy it entry by entry into a new folder, read the copy back, and delete
// from the source exactly what the copy was proven to hold.
//
// Nothing here follows a symbolic link: links are listed, copied and
// deleted as links. Files are copied by copy_file_range() where the kernel
// can, else sendfile(), else read and write; several at once. Modes and
// times are kept; owners are not (the copy belongs to whoever runs it).
// Blocking; call on a worker thread. Failures are texts that name the file.

struct TreeEntry {
  enum class Kind { Folder, File, Link };
  std::string path;  // relative to the root, "/"-separated, never empty
  Kind kind = Kind::File;
  mode_t mode = 0;         // permission bits
  std::uint64_t size = 0;  // of a file
  struct timespec atime {};
  struct timespec mtime {};
  std::string link_target;  // of a link
};

// What a file was when it was copied: the same file still, unchanged, when
// all of it reads the same again.
struct FileIdentity {
  ino_t inode = 0;
  std::uint64_t size = 0;
  struct timespec mtime {};
  struct timespec ctime {};
  bool known = false;  // false for entries that are not files
  bool operator==(const FileIdentity& other) const;
};

// Every entry under `root` in pre-order (a folder before what it holds),
// without the top-level entry named `skipped` (may be empty). Fails with
// unreadable_text() for a folder that cannot be listed and
// not_copyable_text() for anything but a file, a folder or a link.
Result<std::vector<TreeEntry>> list_tree(const std::filesystem::path& root,
                                         std::string_view skipped);

// "Cannot move the game: the launcher cannot read \"PATH\" (SYSTEM TEXT)"
std::string unreadable_text(const std::filesystem::path& path, const std::string& system_text);
// "Cannot move the game: \"PATH\" is not a file, a folder or a link"
std::string not_copyable_text(const std::filesystem::path& path);

// Called with a count of bytes done, from any thread, as work goes on.
using BytesDone = std::function<void(std::uint64_t bytes)>;
// Called after each file is copied or deleted, from any thread; tests end
// the process there to stand for a kill.
using EntryDone = std::function<void()>;

// Copies `entries` (list_tree() of `from`) into the empty folder `into`,
// then gives the folders their modes and times, deepest first. For each
// entry, the identity of the source file as it was copied (known only for
// files, and only when it did not change while it was read). Fails with the
// first failure; what was copied then stays for the caller to remove.
Result<std::vector<FileIdentity>> copy_tree(const std::filesystem::path& from,
                                            const std::filesystem::path& into,
                                            const std::vector<TreeEntry>& entries,
                                            const BytesDone& copied, const EntryDone& file_done);

// Reads every copied file back: a file the record lists with its size must
// have the recorded CRC-32, any other (or one that differs from the record,
// as a player's edit does) must equal its source byte for byte. Links must
// name the same target. Returns, per entry, whether it is proven copied; an
// entry whose source changed since it was copied is not, and is no failure.
// Fails with "The copy of \"PATH\" does not match the original" or a read
// failure's text.
Result<std::vector<bool>> verify_copy(const std::filesystem::path& from,
                                      const std::filesystem::path& into,
                                      const std::vector<TreeEntry>& entries,
                                      const std::vector<FileIdentity>& identities,
                                      const InstallRecord* record, const BytesDone& verified);

// Deletes from `from`, deepest first, the entries `proven` marks whose source
// is still what was copied (files by identity, links by target), and then
// every listed folder left empty. Nothing else is touched. Returns how many
// entries stay.
std::size_t delete_proven(const std::filesystem::path& from, const std::vector<TreeEntry>& entries,
                          const std::vector<FileIdentity>& identities,
                          const std::vector<bool>& proven, const EntryDone& deleted);

// For a move that was interrupted after its copy was put in place: which of
// `entries` (list_tree() of `from`) exist at `to` with the same content
// (files byte for byte, links by target, folders as folders), with the
// identity each source file had when it was compared.
std::vector<bool> find_same_at(const std::filesystem::path& from, const std::filesystem::path& to,
                               const std::vector<TreeEntry>& entries,
                               std::vector<FileIdentity>& identities, const BytesDone& compared);

}  // namespace tolmo::updater
