// SPDX-License-Identifier: MIT
#include "commands/updater/download_update.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "base/file_io.h"
#include "commands/updater/catalogue/download_plan.h"
#include "commands/updater/catalogue/version_history.h"
#include "commands/updater/context/progress.h"
#include "commands/updater/download_control.h"
#include "commands/updater/folder/install_claim.h"
#include "commands/updater/folder/install_location.h"
#include "commands/updater/folder/install_lock.h"
#include "commands/updater/install/archive_stager.h"
#include "commands/updater/install/extract_archive.h"
#include "commands/updater/install/install_files.h"
#include "commands/updater/plan/entry_plan.h"
#include "commands/updater/plan/entry_run.h"
#include "commands/updater/record/install_record.h"
#include "commands/updater/transfer/archive_download.h"
#include "commands/updater/transfer/resume_record.h"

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
                                      const ArchivePlace& archive, bool* continued) {
  std::optional<ResumeRecord> record = read_resume_record(archive.folder, archive.name);
  ArchiveStager stager(
      archive, archive.folder, staged_entries_name(step.version),
      {.threads = std::clamp(std::thread::hardware_concurrency(), 1u, kMaxDecodingThreads),
       .archive_size = step.size,
       .start_writeback = true,
       .kept_validator = record ? std::optional(record->validator) : std::nullopt});
  Result<void> downloaded = download_archive(context, step, archive, &stager, continued);
  if (!downloaded) {
    // The file stays for a later run (paused, broken off): so do the
    // entries staged from it.
    record = read_resume_record(archive.folder, archive.name);
    auto info = archive.folder.status(archive.name, platform::LinkRule::none());
    if (record && info && *info) (void)stager.keep(record->validator);
    return Err(downloaded.error());
  }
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
  bool continued = false;
  TRY_ASSIGN(StagedEntries staged, download_staged(context, step, archive, &continued));
  if (context.stop.stop_requested()) return Err(platform::kTransferStoppedText);
  std::vector<zip::ZipEntry> directory;
  Result<void> applied = apply_archive(context, archive, install_dir, staged, directory);
  if (!applied && continued && !step.sha256) {
    // An archive without a digest, joined from the bytes of two answers, is
    // proven by its entries' CRC-32 and sizes alone: one that fails them is
    // fetched whole once more, and applied over what this try put in place.
    staged.clear();
    remove_resume_record(staging, archive.name);
    (void)staging.unlink(archive.name);
    TRY_ASSIGN(staged, download_staged(context, step, archive, nullptr));
    if (context.stop.stop_requested()) return Err(platform::kTransferStoppedText);
    directory.clear();
    applied = apply_archive(context, archive, install_dir, staged, directory);
  }
  TRY(applied);
  // The archive has served: removed before the sync, its pages are dropped
  // rather than written to disk (half the sync's work for a base install).
  // Freeing a large file's blocks takes a while (0.15 s for 1 GB here), so
  // it is done beside the clean-up and the record, and waited for before
  // the sync. A run ended from here on fetches it again, as one ended
  // before would.
  std::jthread removal([&staging, &archive] { (void)staging.unlink(archive.name); });
  (void)staging.remove_tree(staged_entries_name(step.version));
  TRY(mark_bundle_executables(install_dir));
  TRY(remove_unlisted_files(install_dir));
  TRY(make_directories(install_dir));
  const ArchiveKind kind =
      step.url == archive_url(context.content_url, step.version, ArchiveKind::Base)
          ? ArchiveKind::Base
          : ArchiveKind::Patch;
  TRY(record_applied_archive(install_dir, directory, step.version, kind));
  removal.join();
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

Result<void> run_download(const DownloadContext& context, const fs::path& install_dir,
                          InstallLock& lock) {
  // Before the first file of a run lands: never into someone else's folder.
  TRY(claim_install_dir(install_dir));
  lock.announce("download");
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

  TRY_ASSIGN(std::optional<EntryPlan> by_entries,
             make_entry_plan(context, install_dir, steps, history));
  if (by_entries) {
    TRY(run_entry_plan(context, install_dir, *by_entries));
  } else {
    for (const DownloadStep& step : steps) TRY(run_step(context, step, install_dir, staging));
  }

  (void)root.remove_tree(".patch_tmp");
  emit_progress(context.events, ProgressPhase::Done, 0, 0, "v" + history.latest_version + " ready");
  return {};
}

// The run, registered for the player's hand when there is a registry.
Result<void> run_controlled(const DownloadContext& context, const fs::path& install_dir,
                            InstallLock& lock) {
  if (!context.downloads) return run_download(context, install_dir, lock);

  // Registered for the player's hand: its own stop token, and its events
  // noted on their way out.
  DownloadRegistry::Registration registration = context.downloads->enter(install_dir);
  DownloadRegistry::Run& run = registration.run();
  DownloadContext registered{context.client,   context.content_url, run.tap(context.events),
                             context.blocking, context.limits,      context.content_pubkey,
                             context.data_dir, context.retry_waits, run.stop_token(),
                             context.downloads};
  // A resumed download is no longer the paused one.
  remove_pause_mark(install_dir);
  Result<void> done = run_download(registered, install_dir, lock);
  if (done) return done;
  switch (run.reason()) {
    case StopReason::Paused:
      TRY(write_pause_mark(install_dir));
      return Err(kDownloadPausedText);
    case StopReason::Cancelled:
      TRY(delete_kept_download(install_dir));
      return Err(kDownloadCancelledText);
    case StopReason::Quit:
    case StopReason::None:
      break;
  }
  return done;
}

}  // namespace

Result<void> download_update(const DownloadContext& context, const std::string& install_dir_text) {
  const fs::path install_dir(install_dir_text);
  std::error_code ignored;
  const bool fresh = !fs::exists(install_dir, ignored) && !ignored;
  TRY(make_directories(install_dir));
  TRY_ASSIGN(InstallLock lock, InstallLock::acquire(install_dir));
  Result<void> done = run_controlled(context, install_dir, lock);
  if (!done && fresh) {
    lock.withdraw();
    leave_nothing_behind(install_dir);
  }
  return done;
}

}  // namespace tolmo::updater
