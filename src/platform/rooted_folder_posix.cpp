// SPDX-License-Identifier: MIT
#include "platform/rooted_folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#if defined(__linux__)
#include <linux/openat2.h>
#include <sys/syscall.h>
#endif

#include "base/system_error.h"

namespace tolmo::platform {
namespace fs = std::filesystem;

namespace {

// Reaches files and folders beneath a folder held open as a descriptor, so that lookups start from
// that descriptor and not from a path name. A relative path is split into components, the folder
// it needs is reached by one openat2 call or by a walk from parent to child, and the last name is
// then usually acted on relative to the descriptor obtained. The helpers report a Failure whose
// code lets callers tell an absent path from a refusal, and the public members turn that into
// text. Calls share only the root descriptor and the result of the one-time kernel probe.
constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
// O_NOCTTY keeps a terminal found at the name from becoming the controlling terminal. These flags
// only open; check_regular() must follow to turn away what is not a regular file and to clear
// O_NONBLOCK.
constexpr int kReadFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
// O_EXCL makes the open fail with EEXIST when anything is at the name, so a descriptor opened with
// these flags is for a file this call made.
constexpr int kCreateFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
// A name that keeps changing under a walk (made, removed, replaced by a
// link by someone else) is tried this many times before the walk gives up.
constexpr int kRaceAttempts = 8;

// Why a path could not be reached: `error` is the errno of the failed call,
// kLinkRefused or kOutside for the folder's own refusals.
constexpr int kLinkRefused = 0;
// Neither this nor kLinkRefused can be mistaken for the errno of a failed call, which is positive,
// so one int field serves both kinds of failure.
constexpr int kOutside = -1;
// The code is for decisions inside this file, as in nothing_beneath() and status(); the text is
// what public members hand on through Err().
struct Failure {
  int error;
  std::string text;
};
template <class T>
using Reached = tl::expected<T, Failure>;

// Takes the error as an argument, so that a caller can save errno before later calls overwrite it,
// as the walk does.
tl::unexpected<Failure> fail(int error) {
  return tl::unexpected(Failure{error, system_error_text(error)});
}
tl::unexpected<Failure> refuse_link(const fs::path& path) {
  return tl::unexpected(Failure{kLinkRefused, link_refused_text(path)});
}
tl::unexpected<Failure> refuse_outside(const fs::path& folder, std::string_view relative) {
  return tl::unexpected(Failure{kOutside, outside_folder_text(folder, relative)});
}

// The components of a plain relative path, "" and "." passed over.
Reached<std::vector<std::string_view>> split(const fs::path& folder, std::string_view relative) {
  std::vector<std::string_view> parts;
  // A NUL is refused because the system calls take C strings and would stop at it, acting on a
  // shorter path than the one checked here.
  if (relative.starts_with('/') || relative.find('\0') != std::string_view::npos) {
    return refuse_outside(folder, relative);
  }
  std::size_t start = 0;
  // "a//b/./c" gives a, b, c, while "" and "." give no parts at all, which callers must handle.
  // The parts are views into `relative`, so its characters must outlive them.
  while (start <= relative.size()) {
    std::size_t end = relative.find('/', start);
    if (end == std::string_view::npos) end = relative.size();
    std::string_view part = relative.substr(start, end - start);
    // Moved on before the checks below, so that a component passed over by `continue` still
    // advances the loop.
    start = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") return refuse_outside(folder, relative);
    parts.push_back(part);
  }
  return parts;
}

// Rebuilds the first `count` components with single slashes, so paths spelled differently compare
// equal: "a//b" and "a/./b" both become "a/b".
std::string join(const std::vector<std::string_view>& parts, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) {
    if (i != 0) out.push_back('/');
    out.append(parts[i]);
  }
  return out;
}

// Gives the caller a descriptor of its own to close, leaving the root's open. F_DUPFD_CLOEXEC sets
// close-on-exec in the same step, so a fork in another thread cannot pass the copy on to a new
// program.
Reached<Descriptor> duplicate(int fd) {
  int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return fail(errno);
  return Descriptor(copy);
}

// openat2 beneath `root` with no link anywhere; -1 with errno set when it
// fails or the kernel cannot.
int open_beneath(int root, const std::string& relative, int flags) {
#if defined(__linux__)
  if (!RootedFolder::kernel_resolves_beneath()) {
    errno = ENOSYS;
    return -1;
  }
  // Zeroed so that `mode` stays 0, which openat2 demands when the flags create no file.
  open_how how{};
  how.flags = static_cast<std::uint64_t>(flags);
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  for (;;) {
    long fd = ::syscall(SYS_openat2, root, relative.c_str(), &how, sizeof how);
    if (fd >= 0) return static_cast<int>(fd);
    if (errno != EINTR) return -1;
  }
#else
  (void)root;
  (void)relative;
  (void)flags;
  errno = ENOSYS;
  return -1;
#endif
}

// What the walk does on its way down. Open fails at a missing folder; Make creates it and treats
// links by the LinkRule; Own creates it too, but removes a link and makes a folder in its place
// without asking the rule.
enum class Walk { Open, Make, Own };

// The folder at the first `count` components beneath `root`. The kernel
// resolves it in one call where it can and nothing on the way is a link or
// missing; anything else is walked one component at a time, and the walk
// says what stopped it.
Reached<Descriptor> reach_folder(int root, const fs::path& path, Resolver resolver,
                                 const std::vector<std::string_view>& parts, std::size_t count,
                                 const LinkRule& links, Walk walk) {
  if (count == 0) return duplicate(root);
  // One success here means every component is already a real folder, so there is nothing to make
  // or replace in any Walk mode. The error is dropped on purpose: the walk below meets the
  // obstacle again and decides whether to make, replace, follow or refuse.
  if (resolver == Resolver::Best) {
    int fd = open_beneath(root, join(parts, count), kFolderFlags);
    if (fd >= 0) return Descriptor(fd);
  }
  Descriptor current;
  std::string prefix;
  for (std::size_t i = 0; i < count; ++i) {
    // The parts are views without a terminating NUL, so each is copied before it goes to the
    // system calls.
    const std::string name(parts[i]);
    if (i != 0) prefix.push_back('/');
    prefix.append(name);
    const int parent = i == 0 ? root : current.get();
    int fd = -1;
    // Each pass either opens the folder, fails, or changes or rechecks something and tries again.
    // With Walk::Own and a link at the name, pass 0 removes the link, pass 1 finds nothing and
    // makes the folder, and pass 2 opens it.
    for (int attempt = 0; fd < 0; ++attempt) {
      fd = ::openat(parent, name.c_str(), kFolderFlags);
      if (fd >= 0) break;
      const int error = errno;
      // Bounds the retries when others keep changing the name: attempts count from 0, so the ninth
      // failed open ends the walk with its error.
      if (attempt == kRaceAttempts) return fail(error);
      if (error == ENOENT) {
        if (walk == Walk::Open) return fail(ENOENT);
        // EEXIST means someone else made the name first. Going round again opens it with
        // O_NOFOLLOW, so whatever they put there is checked like any other entry.
        if (::mkdirat(parent, name.c_str(), 0777) != 0 && errno != EEXIST) return fail(errno);
        continue;
      }
      // A link opened with O_DIRECTORY and O_NOFOLLOW can fail with either error, and ENOTDIR also
      // stands for a plain file, so the lstat below has to tell them apart.
      if (error != ELOOP && error != ENOTDIR) return fail(error);
      struct stat info {};
      if (::fstatat(parent, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
        // Gone between the open and the stat: the next pass treats it as missing.
        if (errno == ENOENT) continue;
        return fail(errno);
      }
      // A folder has taken the place of what the open met, so it is opened afresh.
      if (S_ISDIR(info.st_mode)) continue;
      // A file where a folder belongs stops the walk in each mode; Own replaces links only.
      if (!S_ISLNK(info.st_mode)) return fail(ENOTDIR);
      if (walk == Walk::Own) {
        if (::unlinkat(parent, name.c_str(), 0) != 0 && errno != ENOENT) return fail(errno);
        continue;
      }
      // The rule is asked about the path as spelled from the root, such as "a/b", and not about
      // where the link leads.
      if (!links.allows(prefix)) return refuse_link(path / prefix);
      // The one open in the walk without O_NOFOLLOW. The descriptor is for the folder the link
      // leads to, and the next component is opened from there.
      fd = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (fd < 0) return fail(errno);
    }
    // Closes the previous folder only now, since `parent` was its descriptor until the new one was
    // open.
    current.reset(fd);
  }
  return current;
}

// The folder a path's last component lies in, and that component.
struct Parent {
  // Keeps the folder open for as long as `name` is to be used relative to it, and can be handed on
  // to an OutputFile.
  SharedDescriptor folder;
  std::string name;
  // The folder's path in join()'s spelling, empty for the root; replace_own_file() compares it
  // with the target's folder.
  std::string folder_relative;
};

// A path's last component in the root itself shares the root's descriptor,
// so that the many files of one folder (staged entries, say) cost no
// descriptor each.
Reached<Parent> reach_parent(const SharedDescriptor& root, const fs::path& path, Resolver resolver,
                             std::string_view relative, const LinkRule& links, Walk walk) {
  auto parts = split(path, relative);
  if (!parts) return tl::unexpected(std::move(parts).error());
  // A path such as "." names the root itself, which has no last component to act on. It is refused
  // here, so the members that go through a parent cannot remove or rename the root.
  if (parts->empty()) return refuse_outside(path, relative);
  const std::size_t count = parts->size() - 1;
  // For "a/b/c" the count is 2: folder "a/b" is reached and "c" is kept as the name. For "c" it is
  // 0 and no folder is opened.
  if (count == 0) return Parent{root, std::string(parts->back()), std::string()};
  auto folder = reach_folder(root->get(), path, resolver, *parts, count, links, walk);
  if (!folder) return tl::unexpected(std::move(folder).error());
  return Parent{std::make_shared<const Descriptor>(std::move(*folder)), std::string(parts->back()),
                join(*parts, count)};
}

// Nothing at the path, by the folders on its way: missing, not a folder, or
// a link the rule does not follow.
bool nothing_beneath(const Failure& failure) {
  // kOutside is left out, so a path with ".." stays a failure in unlink() and remove_tree() and
  // does not pass as already removed.
  return failure.error == ENOENT || failure.error == ENOTDIR || failure.error == kLinkRefused;
}

// Works on the open descriptor and not on the name, so what is checked is the very file that will
// be read or written, even if the name has since been given to another.
Result<void> check_regular(int fd, const fs::path& path) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) return Err(last_system_error_text());
  if (!S_ISREG(info.st_mode)) return Err(not_regular_file_text(path));
  // Regular files take no notice of O_NONBLOCK; it is cleared all the same
  // so that the descriptor reads as any other.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) (void)::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return {};
}

// Removes `name` in `parent` with everything under it, entering no link.
Result<void> remove_entry(int parent, const char* name) {
  struct stat info {};
  if (::fstatat(parent, name, &info, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return {};
    return Err(last_system_error_text());
  }
  // Links come here too, since the stat did not follow them: the link goes and what it points at
  // stays.
  if (!S_ISDIR(info.st_mode)) {
    if (::unlinkat(parent, name, 0) != 0 && errno != ENOENT) return Err(last_system_error_text());
    return {};
  }
  int fd = ::openat(parent, name, kFolderFlags);
  if (fd < 0) {
    // Replaced by a link or a file since the stat: removed as such.
    if (errno == ELOOP || errno == ENOTDIR) return remove_entry(parent, name);
    if (errno == ENOENT) return {};
    return Err(last_system_error_text());
  }
  // On success the stream owns `fd` and closedir() closes it; on failure it is still ours to
  // close, after the error text is taken, because close() may change errno.
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    std::string text = last_system_error_text();
    ::close(fd);
    return Err(std::move(text));
  }
  // The names are gathered before anything is removed, since readdir() need not give steady
  // results while entries of the folder disappear.
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(dir)) {
    std::string_view child = entry->d_name;
    if (child != "." && child != "..") names.emplace_back(child);
  }
  Result<void> removed;
  for (const std::string& child : names) {
    // Children are removed relative to the open folder, so renaming a folder above does not lead
    // the removal elsewhere. One stream stays open per level while the recursion goes down.
    removed = remove_entry(::dirfd(dir), child.c_str());
    if (!removed) break;
  }
  ::closedir(dir);
  // Checked only after closedir(), so that a child's failure does not leak the stream. The folder
  // itself is then left in place.
  TRY(removed);
  // Succeeds only on an empty folder: an entry added since the names were read makes it fail, and
  // that is reported.
  if (::unlinkat(parent, name, AT_REMOVEDIR) != 0 && errno != ENOENT) {
    return Err(last_system_error_text());
  }
  return {};
}

}  // namespace

bool RootedFolder::kernel_resolves_beneath() {
#if defined(__linux__)
  // ENOSYS before Linux 5.6 or under a filter that hides the call, EINVAL
  // where the flags are unknown: either way the walk serves.
  static const bool available = [] {
    // The probe uses the same resolve flags as open_beneath(), on the current folder, so a kernel
    // that lacks any of them counts as unable. The static keeps the answer for the life of the
    // process.
    open_how how{};
    how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    long fd = ::syscall(SYS_openat2, AT_FDCWD, ".", &how, sizeof how);
    if (fd < 0) return false;
    ::close(static_cast<int>(fd));
    return true;
  }();
  return available;
#else
  return false;
#endif
}

Result<RootedFolder> RootedFolder::open(const fs::path& path, Resolver resolver) {
  // Later lookups start from this descriptor, so they stay with the same folder even if it is
  // renamed or its path comes to name another.
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Err(last_system_error_text());
  return RootedFolder(std::make_shared<const Descriptor>(fd), path, resolver);
}

RootedFolder RootedFolder::child(Descriptor fd, std::string_view relative) const {
  return RootedFolder(std::make_shared<const Descriptor>(std::move(fd)), m_path / relative,
                      m_resolver);
}

Result<RootedFolder> RootedFolder::open_folder(std::string_view relative,
                                               const LinkRule& links) const {
  auto parts = split(m_path, relative);
  if (!parts) return Err(parts.error().text);
  // With no parts, reach_folder() duplicates the descriptor, so the result has its own and may
  // outlive this folder.
  auto folder = reach_folder(fd(), m_path, m_resolver, *parts, parts->size(), links, Walk::Open);
  if (!folder) return Err(folder.error().text);
  return child(std::move(*folder), relative);
}

Result<RootedFolder> RootedFolder::make_folders(std::string_view relative,
                                                const LinkRule& links) const {
  auto parts = split(m_path, relative);
  if (!parts) return Err(parts.error().text);
  auto folder = reach_folder(fd(), m_path, m_resolver, *parts, parts->size(), links, Walk::Make);
  if (!folder) return Err(folder.error().text);
  return child(std::move(*folder), relative);
}

Result<RootedFolder> RootedFolder::own_folder(std::string_view relative) const {
  auto parts = split(m_path, relative);
  if (!parts) return Err(parts.error().text);
  auto folder =
      reach_folder(fd(), m_path, m_resolver, *parts, parts->size(), LinkRule::none(), Walk::Own);
  if (!folder) return Err(folder.error().text);
  return child(std::move(*folder), relative);
}

Result<std::optional<struct stat>> RootedFolder::status(std::string_view relative,
                                                        const LinkRule& links) const {
  auto parent = reach_parent(m_fd, m_path, m_resolver, relative, links, Walk::Open);
  if (!parent) {
    // A refused link is not counted as absence here, unlike in unlink(): something may lie beyond
    // it, so the caller gets the failure.
    if (parent.error().error == ENOENT || parent.error().error == ENOTDIR) {
      return std::optional<struct stat>();
    }
    return Err(parent.error().text);
  }
  struct stat info {};
  if (::fstatat(parent->folder->get(), parent->name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return std::optional<struct stat>();
    return Err(last_system_error_text());
  }
  return std::optional<struct stat>(info);
}

Result<Descriptor> RootedFolder::open_for_read(std::string_view relative,
                                               const LinkRule& links) const {
  const fs::path shown = m_path / relative;
  auto parts = split(m_path, relative);
  if (!parts) return Err(parts.error().text);
  if (parts->empty()) return Err(not_regular_file_text(shown));
  int opened = -1;
  if (m_resolver == Resolver::Best) {
    // Tries the whole path, file name included, in one call. It fails if any link is on the way,
    // even one the rule allows, so each failure goes on to the walk, which applies the rule and
    // supplies the error.
    opened = open_beneath(fd(), join(*parts, parts->size()), kReadFlags);
  }
  if (opened < 0) {
    auto parent = reach_parent(m_fd, m_path, m_resolver, relative, links, Walk::Open);
    if (!parent) return Err(parent.error().text);
    opened = ::openat(parent->folder->get(), parent->name.c_str(), kReadFlags);
    // A link at the name itself is never followed.
    if (opened < 0 && errno == ELOOP) return Err(not_regular_file_text(shown));
    if (opened < 0) return Err(last_system_error_text());
  }
  Descriptor file(opened);
  TRY(check_regular(file.get(), shown));
  return file;
}

Result<std::string> RootedFolder::read_file(std::string_view relative, std::uint64_t limit,
                                            const LinkRule& links) const {
  TRY_ASSIGN(Descriptor file, open_for_read(relative, links));
  struct stat info {};
  if (::fstat(file.get(), &info) != 0) return Err(last_system_error_text());
  // Turns away a file already too large without reading it; the loop below holds the rest to the
  // limit.
  if (static_cast<std::uint64_t>(info.st_size) > limit) {
    return Err(too_large_text(m_path / relative, limit));
  }
  std::string content;
  char buffer[65536];
  for (;;) {
    ssize_t got = ::read(file.get(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return Err(last_system_error_text());
    if (got == 0) break;
    // A file that grows while it is read is held to the same limit.
    if (static_cast<std::uint64_t>(got) > limit - content.size()) {
      return Err(too_large_text(m_path / relative, limit));
    }
    content.append(buffer, static_cast<std::size_t>(got));
  }
  return content;
}

Result<OutputFile> RootedFolder::create_temporary(std::string_view target, std::string_view tag,
                                                  const LinkRule& links) const {
  auto parent = reach_parent(m_fd, m_path, m_resolver, target, links, Walk::Open);
  if (!parent) return Err(parent.error().text);
  return OutputFile::create_in(std::move(parent->folder), std::move(parent->name), tag);
}

Result<void> RootedFolder::rename(std::string_view from, std::string_view to,
                                  const LinkRule& links) const {
  auto source = reach_parent(m_fd, m_path, m_resolver, from, LinkRule::none(), Walk::Open);
  if (!source) return Err(source.error().text);
  auto target = reach_parent(m_fd, m_path, m_resolver, to, links, Walk::Open);
  if (!target) return Err(target.error().text);
  // Works on the names themselves, so a link at the target is replaced. If an allowed link leads
  // the target's folder to another file system, the rename fails and nothing is copied.
  if (::renameat(source->folder->get(), source->name.c_str(), target->folder->get(),
                 target->name.c_str()) != 0) {
    return Err(last_system_error_text());
  }
  return {};
}

Result<void> RootedFolder::unlink(std::string_view relative) const {
  auto parent = reach_parent(m_fd, m_path, m_resolver, relative, LinkRule::none(), Walk::Open);
  if (!parent) {
    if (nothing_beneath(parent.error())) return {};
    return Err(parent.error().text);
  }
  if (::unlinkat(parent->folder->get(), parent->name.c_str(), 0) != 0 && errno != ENOENT) {
    return Err(last_system_error_text());
  }
  return {};
}

Result<void> RootedFolder::remove_tree(std::string_view relative) const {
  auto parent = reach_parent(m_fd, m_path, m_resolver, relative, LinkRule::none(), Walk::Open);
  if (!parent) {
    if (nothing_beneath(parent.error())) return {};
    return Err(parent.error().text);
  }
  return remove_entry(parent->folder->get(), parent->name.c_str());
}

Result<OutputFile> RootedFolder::replace_own_file(std::string_view temporary,
                                                  std::string_view target) const {
  auto parent = reach_parent(m_fd, m_path, m_resolver, temporary, LinkRule::none(), Walk::Own);
  if (!parent) return Err(parent.error().text);
  std::string target_name;
  if (!target.empty()) {
    auto parts = split(m_path, target);
    if (!parts) return Err(parts.error().text);
    // The target must lie in the temporary's folder, because only its last name is passed on. With
    // the temporary "a/x.tmp", the target "a/./x" passes, as both folders read "a", while "b/x" is
    // refused.
    if (parts->empty() || join(*parts, parts->size() - 1) != parent->folder_relative) {
      return Err(outside_folder_text(m_path / parent->folder_relative, target));
    }
    target_name = parts->back();
  }
  return OutputFile::create_at_in(std::move(parent->folder), std::move(target_name),
                                  std::move(parent->name));
}

Result<OutputFile> RootedFolder::create_own_file(std::string_view relative) const {
  auto parent = reach_parent(m_fd, m_path, m_resolver, relative, LinkRule::none(), Walk::Own);
  if (!parent) return Err(parent.error().text);
  return OutputFile::create_in_place_in(std::move(parent->folder), std::move(parent->name));
}

Result<Descriptor> RootedFolder::open_own_file(std::string_view relative, OwnFileOpen mode) const {
  // Kept expects the file to exist, so it makes no folders and replaces no links on the way; a
  // link there is a failure.
  const Walk walk = mode == OwnFileOpen::Emptied ? Walk::Own : Walk::Open;
  auto parent = reach_parent(m_fd, m_path, m_resolver, relative, LinkRule::none(), walk);
  if (!parent) return Err(parent.error().text);
  const int folder = parent->folder->get();
  const char* name = parent->name.c_str();
  if (mode == OwnFileOpen::Kept) {
    // Without O_TRUNC or O_APPEND the content stays and writing starts at offset 0, so a caller
    // that wants to append must seek first. O_NONBLOCK keeps a FIFO without a reader from blocking
    // the open.
    int fd = ::openat(folder, name, O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0 && errno == ELOOP) return Err(not_regular_file_text(m_path / relative));
    if (fd < 0) return Err(last_system_error_text());
    Descriptor file(fd);
    TRY(check_regular(file.get(), m_path / relative));
    return file;
  }
  for (int attempt = 0;; ++attempt) {
    int fd = ::openat(folder, name, kCreateFlags, 0666);
    if (fd >= 0) return Descriptor(fd);
    if (errno != EEXIST || attempt == kRaceAttempts) return Err(last_system_error_text());
    // Removes what holds the name, a link as a link, and tries the exclusive create again. A
    // folder there is not removed by this call, so its error is returned.
    if (::unlinkat(folder, name, 0) != 0 && errno != ENOENT) return Err(last_system_error_text());
  }
}

bool is_plain_relative_path(std::string_view path) {
  if (path.empty() || path.starts_with('/') || path.find('\0') != std::string_view::npos) {
    return false;
  }
  std::size_t start = 0;
  // The `<=` gives a trailing slash its empty last component: "a/" has size 2, and the pass at
  // start 2 sees "" and refuses it. split() passes over the same component, so this test is the
  // stricter one.
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(start, end - start);
    if (part.empty() || part == "." || part == "..") return false;
    start = end + 1;
  }
  return true;
}

std::string outside_folder_text(const fs::path& folder, std::string_view relative) {
  return "The path \"" + std::string(relative) + "\" does not lie within " + folder.string();
}

std::string link_refused_text(const fs::path& path) {
  return path.string() + " is a symbolic link, which the launcher does not follow";
}

std::string not_regular_file_text(const fs::path& path) {
  return path.string() + " is not a regular file";
}

std::string too_large_text(const fs::path& path, std::uint64_t limit) {
  return path.string() + " is larger than " + std::to_string(limit) + " bytes";
}

}  // namespace tolmo::platform
