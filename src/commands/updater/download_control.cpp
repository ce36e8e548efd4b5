// SPDX-License-Identifier: MIT
#include "commands/updater/download_control.h"

#include <sys/stat.h>

#include <chrono>
#include <optional>
#include <system_error>

#include "commands/updater/folder/install_location.h"
#include "commands/updater/folder/install_lock.h"
#include "commands/updater/plan/entry_plan.h"
#include "commands/updater/transfer/resume_record.h"
#include "platform/rooted_folder.h"

namespace tolmo::updater {
namespace fs = std::filesystem;

namespace {

// How long pause and cancel wait for the run to end. A transfer stops at
// once; an archive being applied is applied to its end first.
constexpr std::chrono::seconds kRunEndWait{2};

constexpr std::string_view kStagingName = ".patch_tmp";

bool is_plain_file(const fs::path& path, struct stat* info = nullptr) {
  struct stat own {};
  struct stat* out = info ? info : &own;
  return ::lstat(path.c_str(), out) == 0 && S_ISREG(out->st_mode);
}

// The staging folder, when it is a real folder.
std::optional<fs::path> real_staging_dir(const fs::path& install_dir) {
  fs::path staging = staging_dir(install_dir);
  struct stat info {};
  if (::lstat(staging.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return std::nullopt;
  return staging;
}

// The archive a run left in the staging folder: its version, the bytes it
// holds, and the whole length its resume record names.
struct KeptArchive {
  std::string version;
  std::uint64_t received = 0;
  std::uint64_t total = 0;
  bool resumable = false;  // a resume record says what it belongs to
};

std::optional<KeptArchive> find_kept_archive(const fs::path& install_dir) {
  auto staging = real_staging_dir(install_dir);
  if (!staging) return std::nullopt;
  // Records are read beneath the folder, through no link.
  auto root = platform::RootedFolder::open(install_dir);
  if (!root) return std::nullopt;
  auto folder = root->open_folder(kStagingName, platform::LinkRule::none());
  if (!folder) return std::nullopt;
  std::error_code error;
  std::optional<KeptArchive> found;
  for (fs::directory_iterator it(*staging, error), end; !error && it != end; it.increment(error)) {
    const fs::path& path = it->path();
    std::string name = path.filename().string();
    struct stat info {};
    if (name.size() <= 4 || !name.ends_with(".zip") || !is_plain_file(path, &info)) continue;
    KeptArchive kept{name.substr(0, name.size() - 4), static_cast<std::uint64_t>(info.st_size)};
    if (auto record = read_resume_record(*folder, name)) {
      kept.total = record->size;
      kept.resumable = kept.received > 0 && kept.received <= record->size;
    }
    // One that can be continued is the one to tell of.
    if (!found || (kept.resumable && !found->resumable)) found = kept;
  }
  return found;
}

Json status_json(std::string_view state, std::string version, std::uint64_t received,
                 std::uint64_t total) {
  Json json = Json::object();
  json["state"] = state;
  json["version"] = std::move(version);
  json["received"] = received;
  json["total"] = total;
  return json;
}

}  // namespace

Result<void> write_pause_mark(const fs::path& install_dir) {
  TRY_ASSIGN(platform::RootedFolder folder, platform::RootedFolder::open(install_dir));
  TRY_ASSIGN(platform::RootedFolder staging, folder.own_folder(kStagingName));
  TRY_ASSIGN(OutputFile mark, staging.replace_own_file(".paused.tmp", kPauseMarkName));
  TRY(mark.write(std::string_view("paused\n")));
  return mark.commit();
}

void remove_pause_mark(const fs::path& install_dir) {
  auto folder = platform::RootedFolder::open(install_dir);
  if (!folder) return;
  (void)folder->unlink(std::string(kStagingName) + "/" + kPauseMarkName);
}

Result<void> delete_kept_download(const fs::path& install_dir) {
  TRY_ASSIGN(platform::RootedFolder folder, platform::RootedFolder::open(install_dir));
  return folder.remove_tree(kStagingName);
}

Result<Json> pause_download(DownloadRegistry& runs, const std::string& install_dir) {
  if (!runs.stop(install_dir, StopReason::Paused, kRunEndWait)) {
    return Err(kNoDownloadRunningText);
  }
  return Json(nullptr);
}

Result<Json> cancel_download(DownloadRegistry& runs, const std::string& install_dir_text) {
  const fs::path install_dir(install_dir_text);
  // A run of this launcher deletes its kept bytes itself as it ends.
  const bool stopped = runs.stop(install_dir, StopReason::Cancelled, kRunEndWait);
  std::error_code error;
  if (!fs::is_directory(install_dir, error)) return Json(nullptr);
  auto lock = InstallLock::acquire(install_dir);
  if (!lock) {
    // Still ending: it deletes them as it goes.
    if (stopped && lock.error() == InstallLock::kBusyText) return Json(nullptr);
    return Err(lock.error());
  }
  TRY(delete_kept_download(install_dir));
  return Json(nullptr);
}

Result<Json> download_status(const DownloadRegistry& runs, const std::string& install_dir_text) {
  const fs::path install_dir(install_dir_text);
  std::optional<KeptArchive> kept = find_kept_archive(install_dir);
  if (auto progress = runs.progress(install_dir)) {
    Json json =
        progress->version.empty() && kept
            ? status_json("running", kept->version, kept->received, kept->total)
            : status_json("running", progress->version, progress->received, progress->total);
    json["run"] = "download";
    return json;
  }
  if (auto holder = InstallLock::holder(install_dir)) {
    Json json = kept ? status_json("running", kept->version, kept->received, kept->total)
                     : status_json("running", "", 0, 0);
    json["run"] = *holder;
    return json;
  }
  auto staging = real_staging_dir(install_dir);
  const bool paused = staging && is_plain_file(*staging / kPauseMarkName);
  const std::string_view stopped = paused ? "paused" : "interrupted";
  if (kept && kept->resumable) {
    return status_json(stopped, kept->version, kept->received, kept->total);
  }
  // Paused before an archive's bytes arrived, or an update by entries,
  // which keeps no archive there: the folder it stages in, left behind, is
  // its download stopped before the end (what it staged is counted by the
  // next run's plan, not here).
  struct stat info {};
  if (paused || (staging && ::lstat(entry_run_dir(install_dir).c_str(), &info) == 0 &&
                 S_ISDIR(info.st_mode))) {
    return status_json(stopped, "", 0, 0);
  }
  return status_json("idle", "", 0, 0);
}

}  // namespace tolmo::updater
