// SPDX-License-Identifier: MIT
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/descriptor.h"
#include "base/output_file.h"
#include "base/result.h"

namespace tolmo::platform {

// Which symbolic links a path beneath a RootedFolder may pass through on its
// way down. The last component of a path is never followed, whatever the
// rule: a file is replaced by a rename, removed as a link, or refused.
class LinkRule {
 public:
  // No link anywhere: the launcher's own files and folders.
  static LinkRule none() { return LinkRule({}); }
  // A link to a folder at `prefix` ("a", "a/b"), the path so far, is
  // followed when `allowed(prefix)` says so: the game's own folders that its
  // manifest names, moved by the player and linked back. Beyond such a link
  // the path goes on by the same rule, from the folder the link leads to.
  static LinkRule allow(std::function<bool(std::string_view prefix)> allowed) {
    return LinkRule(std::move(allowed));
  }

  bool allows(std::string_view prefix) const { return m_allowed && m_allowed(prefix); }
  bool allows_any() const { return static_cast<bool>(m_allowed); }

 private:
  explicit LinkRule(std::function<bool(std::string_view)> allowed)
      : m_allowed(std::move(allowed)) {}
  std::function<bool(std::string_view)> m_allowed;
};

// How paths are resolved: by the kernel where it can (openat2 with
// RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS, probed once), else by a walk of
// one component at a time, each opened O_NOFOLLOW | O_DIRECTORY from its
// parent's descriptor. Tests ask for the walk to cover both.
enum class Resolver { Best, Walk };

// Whether a file opened as one of the launcher's own starts empty or keeps
// what it holds.
enum class OwnFileOpen { Emptied, Kept };

// A folder held open as a descriptor (a game's install folder), and every
// path the launcher reaches in it: each is a plain relative path ("a/b/c";
// empty and "." components are passed over, ".." and absolute paths are
// refused) reached beneath the folder one component at a time, never
// through a link the LinkRule does not allow, so a link planted in the
// folder cannot lead a read, write, rename or removal outside it.
//
// Two kinds of path:
// - the game's own paths take a LinkRule;
// - the launcher's own ones (the "own_" members, and the parents of the
//   files they create) follow no link: a link found where one of the
//   launcher's folders or files belongs is removed and a real folder or
//   file made in its place; a missing folder is made.
//
// Files the launcher writes are OutputFiles held by the descriptor of their
// folder: temporaries are created O_CREAT | O_EXCL | O_NOFOLLOW, and commit()
// renames within that folder. Reads open regular files only, O_NONBLOCK
// first so that a FIFO never blocks, then check the type.
//
// Failures carry the system error text of the failed call, or the texts
// below. Any thread; a RootedFolder is immutable once made, and the folders
// reached from it share nothing but their descriptors.
class RootedFolder {
 public:
  // The folder at `path`, itself reached as the path says (a folder the
  // player chose may be a link).
  static Result<RootedFolder> open(const std::filesystem::path& path,
                                   Resolver resolver = Resolver::Best);

  // The path this folder was opened at, joined with the path beneath it
  // where it was reached from another: for texts only.
  const std::filesystem::path& path() const { return m_path; }
  int fd() const { return m_fd->get(); }
  const SharedDescriptor& descriptor() const { return m_fd; }

  // The folder at `relative` ("" or ".": this one).
  Result<RootedFolder> open_folder(std::string_view relative, const LinkRule& links) const;
  // The same, made with any missing parents first.
  Result<RootedFolder> make_folders(std::string_view relative, const LinkRule& links) const;
  // The lstat of what is at `relative`, none when nothing is there (or a
  // folder on the way is missing).
  Result<std::optional<struct stat>> status(std::string_view relative, const LinkRule& links) const;

  // A regular file at `relative`, open for reading. Anything else fails
  // with not_regular_file_text(): a link, a folder, a FIFO, a device.
  Result<Descriptor> open_for_read(std::string_view relative, const LinkRule& links) const;
  // The whole of such a file, refused when it holds more than `limit` bytes
  // (too_large_text()), before anything is read.
  Result<std::string> read_file(std::string_view relative, std::uint64_t limit,
                                const LinkRule& links) const;

  // A temporary file created exclusively beside `target`, under the name
  // "." + tag + "-<pid>-<n>.tmp"; commit() renames it over the target (a
  // link there is replaced, never followed). `target`'s folder must exist.
  Result<OutputFile> create_temporary(std::string_view target, std::string_view tag,
                                      const LinkRule& links) const;
  // Renames `from` (one of the launcher's own files, reached through no
  // link) to `to` within this folder.
  Result<void> rename(std::string_view from, std::string_view to, const LinkRule& links) const;
  // Removes the file at `relative`: a link as a link. Nothing there is no
  // failure; a folder on the way that is a link or missing leaves nothing to
  // remove.
  Result<void> unlink(std::string_view relative) const;
  // Removes the folder at `relative` with everything in it, entering no
  // link (a link is removed as a link, as is a file). Nothing there is no
  // failure.
  Result<void> remove_tree(std::string_view relative) const;

  // The launcher's own folder at `relative`, each of its components made a
  // real folder: missing ones made, links removed and replaced.
  Result<RootedFolder> own_folder(std::string_view relative) const;
  // A file of the launcher's own under a fixed temporary name, for a target
  // only one writer at a time has (under a lock): whatever is at the name
  // is removed first. commit() renames it over `target` (in the same
  // folder); with no target, commit_to() names the place. Parents made as
  // own_folder() makes them.
  Result<OutputFile> replace_own_file(std::string_view temporary,
                                      std::string_view target = {}) const;
  // A file of the launcher's own written at `relative` itself, made afresh;
  // what was written stays however the writer ends.
  Result<OutputFile> create_own_file(std::string_view relative) const;
  // A file of the launcher's own open for writing: Emptied makes it afresh
  // (as create_own_file()), Kept opens the regular file that is there.
  Result<Descriptor> open_own_file(std::string_view relative, OwnFileOpen mode) const;

  // Whether the kernel resolves paths for this process (probed once).
  static bool kernel_resolves_beneath();

 private:
  RootedFolder(SharedDescriptor fd, std::filesystem::path path, Resolver resolver)
      : m_fd(std::move(fd)), m_path(std::move(path)), m_resolver(resolver) {}

  RootedFolder child(Descriptor fd, std::string_view relative) const;

  SharedDescriptor m_fd;
  std::filesystem::path m_path;
  Resolver m_resolver;
};

// Whether `path` is a plain relative path: non-empty, not absolute, no
// NUL, no empty, "." or ".." component. Record rows and archive names are
// held to it before they name anything in the install folder.
bool is_plain_relative_path(std::string_view path);

// The failure texts of the folder's own checks; `path` as the folder names
// it in path().
std::string outside_folder_text(const std::filesystem::path& folder, std::string_view relative);
std::string link_refused_text(const std::filesystem::path& path);
std::string not_regular_file_text(const std::filesystem::path& path);
std::string too_large_text(const std::filesystem::path& path, std::uint64_t limit);

}  // namespace tolmo::platform
