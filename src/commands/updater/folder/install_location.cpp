// SPDX-License-Identifier: MIT
#include "commands/updater/folder/install_location.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/file_io.h"
#include "base/output_file.h"
#include "base/system_error.h"
#include "base/utf8.h"
#include "platform/paths.h"
#include "platform/rooted_folder.h"

namespace tolmo::updater {
namespace fs = std::filesystem;

namespace {

// A version is a short name; a version file longer than this is not one.
constexpr std::uint64_t kVersionFileLimit = 4096;

// The parent of a path as a path-component walk sees it: none for a root or
// an empty path, "" for a single relative component.
std::optional<fs::path> parent_of(const fs::path& path) {
  if (path.empty() || path == path.root_path()) return std::nullopt;
  // A trailing slash leaves no filename, so "a/b/" is first cut to "a/b"; otherwise the step up
  // would yield "a/b" again instead of "a".
  fs::path trimmed = path.has_filename() ? path : path.parent_path();
  return trimmed.parent_path();
}

}  // namespace

fs::path bundle_path(const fs::path& install_dir) { return install_dir / "Tolmo.app"; }
fs::path version_file(const fs::path& install_dir) { return install_dir / "version.txt"; }
fs::path manifest_file(const fs::path& install_dir) { return install_dir / "manifest.txt"; }
fs::path staging_dir(const fs::path& install_dir) { return install_dir / ".patch_tmp"; }

std::string default_install_dir_for(const std::optional<fs::path>& executable) {
  if (!executable) return ".";
  std::string text = utf8_lossy(executable->native());
  bool in_bundle = text.find(".app/Contents/MacOS/") != std::string::npos;
  fs::path dir(text);
  // Four steps take "/Apps/Tolmo.app/Contents/MacOS/run" up to "/Apps", giving "/Apps/Tolmo".
  // Outside a bundle, one step takes "/opt/x/run" to "/opt/x", giving "/opt/x/client".
  for (int i = 0; i < (in_bundle ? 4 : 1); ++i) {
    auto parent = parent_of(dir);
    if (!parent) return ".";
    dir = *parent;
  }
  return utf8_lossy((dir / (in_bundle ? "Tolmo" : "client")).native());
}

std::string get_default_install_dir() {
  return default_install_dir_for(platform::executable_path_at_start());
}

std::string read_installed_version(const fs::path& install_dir) {
  struct stat info;
  // The bundle is checked first, so a version.txt left behind without one does not count as an
  // installation.
  if (::stat(bundle_path(install_dir).c_str(), &info) != 0) return {};
  auto root = platform::RootedFolder::open(install_dir);
  if (!root) return {};
  auto text = root->read_file("version.txt", kVersionFileLimit, platform::LinkRule::none());
  // An unreadable record looks the same to callers as no installation; claim_install_dir() then
  // goes by the folder's contents instead.
  if (!text || !is_valid_utf8(*text)) return {};
  return std::string(trim_unicode_whitespace(*text));
}

Result<void> write_version_file(const fs::path& install_dir, const std::string& version) {
  TRY_ASSIGN(platform::RootedFolder root, platform::RootedFolder::open(install_dir));
  TRY_ASSIGN(OutputFile file, root.replace_own_file(".version.txt.tmp", "version.txt"));
  TRY(file.write(version));
  // The contents must reach the disk before commit() puts them under the final name, or a power
  // loss could leave version.txt naming incomplete data. A failed write or sync returns before the
  // commit, so the old record stays.
  TRY(file.sync());
  return file.commit();
}

Result<void> sync_install_dir(const fs::path& install_dir) {
  int fd = ::open(install_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Err(last_system_error_text());
  // Any descriptor on the file system would do; the sync covers all of that file system, including
  // other programs' pending writes.
  int synced = ::syncfs(fd);
  // Saved before close(), which may overwrite errno.
  int error = errno;
  ::close(fd);
  if (synced != 0) return Err(system_error_text(error));
  return {};
}

}  // namespace tolmo::updater
