// SPDX-License-Identifier: MIT
#include "commands/updater/download_update.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <future>
#include <memory>
#include <system_error>
#include <thread>
#include <utility>

#include "base/file_io.h"
#include "commands/updater/catalogue/download_plan.h"
#include "commands/updater/catalogue/version_history.h"
#include "commands/updater/context/progress.h"
#include "commands/updater/folder/install_claim.h"
#include "commands/updater/folder/install_location.h"
#include "commands/updater/folder/install_lock.h"
#include "commands/updater/install/archive_stager.h"
#include "commands/updater/install/extract_archive.h"
#include "commands/updater/install/install_files.h"
#include "commands/updater/record/install_record.h"
#include "commands/updater/transfer/archive_download.h"

namespace tolmo::updater {
namespace fs = std::filesystem;

namespace {

// As many as the extraction decodes with.
constexpr unsigned kMaxDecodingThreads = 4;

// Downloads the step's archive while its entries are decoded into the
// staging directory as they arrive (install/archive_stager.h). Once the
// archive is whole, and verified where the catalogue pins it: what was
// staged. A download that fails deletes what was staged; the install
// directory has not been touched.
Result<StagedEntries> download_staged(const DownloadContext& context, const DownloadStep& step,
                                      const ArchivePlace& archive) {
  ArchiveStager stager(
      archive, archive.folder, staged_entries_name(step.version),
      {.threads = std::clamp(std::thread::hardware_concurrency(), 1u, kMaxDecodingThreads),
       .archive_size = step.size,
       .start_writeback = true});
  TRY(download_archive(context, step, archive, &stager));
  return stager.finish();
}

// Runs the extraction on the blocking pool and waits for it: the staged
// entries the archive's directory confirms are put in place, the others
// decoded from the archive.
Result<void> apply_archive(const DownloadContext& context, const ArchivePlace& archive,
                           const fs::path& install_dir, StagedEntries& staged,
                           std::vector<zip::ZipEntry>& directory) {
  TRY_ASSIGN(Descriptor archive_file,
             archive.folder.open_for_read(archive.name, platform::LinkRule::none()));
  auto outcome = std::make_shared<std::promise<Result<void>>>();
  std::future<Result<void>> finished = outcome->get_future();
  auto file = std::make_shared<Descriptor>(std::move(archive_file));
  context.blocking.post([&context, file, &install_dir, &staged, &directory, outcome] {
    try {
      outcome->set_value(
          // The step syncs the install directory next.
          extract_archive(std::move(*file), install_dir,
                          [&context](const ProgressPayload& p) {
                            emit_progress(context.events, p.phase, p.progress, p.total, p.message);
                          },
                          {.start_writeback = true, .staged = &staged, .directory = &directory}));
    } catch (const std::exception& e) {
      outcome->set_value(Err(std::string("extraction worker panicked: ") + e.what()));
    } catch (...) {
      outcome->set_value(Err("extraction worker panicked"));
    }
  });
  try {
    return finished.get();
  } catch (const std::future_error&) {
    // The pool dropped the task without running it.
    return Err("extraction worker was cancelled");
  }
}

Result<void> run_step(const DownloadContext& context, const DownloadStep& step,
                      const fs::path& install_dir, const platform::RootedFolder& staging) {
  const ArchivePlace archive{staging, step.version + ".zip"};
  TRY_ASSIGN(StagedEntries staged, download_staged(context, step, archive));
  std::vector<zip::ZipEntry> directory;
  TRY(apply_archive(context, archive, install_dir, staged, directory));
  (void)staging.remove_tree(staged_entries_name(step.version));
  TRY(mark_bundle_executables(install_dir));
  TRY(remove_unlisted_files(install_dir));
  TRY(make_directories(install_dir));
  const ArchiveKind kind =
      step.url == archive_url(context.content_url, step.version, ArchiveKind::Base)
          ? ArchiveKind::Base
          : ArchiveKind::Patch;
  TRY(record_applied_archive(install_dir, directory, step.version, kind));
  // The archive has served: removed before the sync, its pages are dropped
  // rather than written to disk (half the sync's work for a base install).
  // A run ended from here on fetches it again, as one ended before would.
  (void)staging.unlink(archive.name);
  TRY(sync_install_dir(install_dir));
  TRY(write_version_file(install_dir, step.version));
  return {};
}

// A first install that failed in the folder it made leaves no empty
// staging folder, and when nothing but the marker is left, neither the
// marker nor the folder: nothing stays of it. (What a failed transfer
// keeps to be continued stays, and with it the folder.)
void leave_nothing_behind(const fs::path& install_dir) {
  auto root = platform::RootedFolder::open(install_dir);
  if (!root) return;
  (void)::unlinkat(root->fd(), ".patch_tmp", AT_REMOVEDIR);
  DIR* listing = ::fdopendir(::openat(root->fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (listing == nullptr) return;
  bool only_marker = true;
  while (const dirent* entry = ::readdir(listing)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != ".." && name != kInstallMarkerName) only_marker = false;
  }
  ::closedir(listing);
  if (!only_marker) return;
  (void)root->unlink(kInstallMarkerName);
  (void)::rmdir(install_dir.c_str());
}

Result<void> download_locked(const DownloadContext& context, const fs::path& install_dir);

}  // namespace

Result<void> download_update(const DownloadContext& context, const std::string& install_dir_text) {
  const fs::path install_dir(install_dir_text);
  std::error_code ignored;
  const bool fresh = !fs::exists(install_dir, ignored) && !ignored;
  TRY(make_directories(install_dir));
  TRY_ASSIGN(InstallLock lock, InstallLock::acquire(install_dir));
  Result<void> done = download_locked(context, install_dir);
  if (!done && fresh) leave_nothing_behind(install_dir);
  return done;
}

namespace {

Result<void> download_locked(const DownloadContext& context, const fs::path& install_dir) {
  // Before the first file of a run lands: never into someone else's folder.
  TRY(claim_install_dir(install_dir));
  TRY_ASSIGN(platform::RootedFolder root, platform::RootedFolder::open(install_dir));
  // Holding the lock: files of the launcher's own that runs now gone left
  // are freed before anything counts the disk's free space.
  TRY(remove_launcher_leftovers(install_dir));
  // The launcher's own: a link there is replaced by a real folder.
  TRY_ASSIGN(platform::RootedFolder staging, root.own_folder(".patch_tmp"));
  emit_progress(context.events, ProgressPhase::Downloading, 0, 0, "Fetching update metadata\u2026");

  TRY_ASSIGN(VersionHistory history,
             fetch_version_history(context.client, context.content_url, context.limits,
                                   context.content_pubkey, context.data_dir));
  std::string installed = read_installed_version(install_dir);
  std::vector<DownloadStep> steps = plan_download_steps(installed, history, context.content_url);
  for (const DownloadStep& step : steps) {
    TRY(check_version_file_name(step.version));
    if (!context.content_pubkey.empty() && !step.sha256) {
      return Err("The signed version catalogue gives no SHA-256 for " + step.url);
    }
    if (!context.content_pubkey.empty() && !step.size) {
      return Err("The signed version catalogue gives no size for " + step.url);
    }
  }

  for (const DownloadStep& step : steps) TRY(run_step(context, step, install_dir, staging));

  (void)root.remove_tree(".patch_tmp");
  emit_progress(context.events, ProgressPhase::Done, 0, 0, "v" + history.latest_version + " ready");
  return {};
}

}  // namespace

}  // namespace tolmo::updater
