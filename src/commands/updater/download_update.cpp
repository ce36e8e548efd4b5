// SPDX-License-Identifier: MIT
#include "commands/updater/download_update.h"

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
                                      const fs::path& archive_path, const fs::path& install_dir,
                                      bool* continued) {
  std::optional<ResumeRecord> record = read_resume_record(archive_path);
  ArchiveStager stager(
      archive_path, staged_entries_dir(install_dir, step.version), install_dir,
      {.threads = std::clamp(std::thread::hardware_concurrency(), 1u, kMaxDecodingThreads),
       .archive_size = step.size,
       .start_writeback = true,
       .kept_validator = record ? std::optional(record->validator) : std::nullopt});
  Result<void> downloaded = download_archive(context, step, archive_path, &stager, continued);
  if (!downloaded) {
    // The file stays for a later run (paused, broken off): so do the
    // entries staged from it.
    record = read_resume_record(archive_path);
    struct stat info {};
    if (record && ::lstat(archive_path.c_str(), &info) == 0) (void)stager.keep(record->validator);
    return Err(downloaded.error());
  }
  return stager.finish();
}

// Runs the extraction on the blocking pool and waits for it: the staged
// entries the archive's directory confirms are put in place, the others
// decoded from the archive.
Result<void> apply_archive(const DownloadContext& context, const fs::path& archive_path,
                           const fs::path& install_dir, StagedEntries& staged,
                           std::vector<zip::ZipEntry>& directory) {
  auto outcome = std::make_shared<std::promise<Result<void>>>();
  std::future<Result<void>> finished = outcome->get_future();
  context.blocking.post([&context, &archive_path, &install_dir, &staged, &directory, outcome] {
    try {
      outcome->set_value(
          // The step syncs the install directory next.
          extract_archive(archive_path, install_dir,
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
                      const fs::path& install_dir) {
  fs::path archive_path = staging_dir(install_dir) / (step.version + ".zip");
  bool continued = false;
  TRY_ASSIGN(StagedEntries staged,
             download_staged(context, step, archive_path, install_dir, &continued));
  if (context.stop.stop_requested()) return Err(platform::kTransferStoppedText);
  std::vector<zip::ZipEntry> directory;
  Result<void> applied = apply_archive(context, archive_path, install_dir, staged, directory);
  if (!applied && continued && !step.sha256) {
    // An archive without a digest, joined from the bytes of two answers, is
    // proven by its entries' CRC-32 and sizes alone: one that fails them is
    // fetched whole once more, and applied over what this try put in place.
    staged.clear();
    remove_resume_record(archive_path);
    (void)::unlink(archive_path.c_str());
    TRY_ASSIGN(staged, download_staged(context, step, archive_path, install_dir, nullptr));
    if (context.stop.stop_requested()) return Err(platform::kTransferStoppedText);
    directory.clear();
    applied = apply_archive(context, archive_path, install_dir, staged, directory);
  }
  TRY(applied);
  // The archive has served: removed before the sync, its pages are dropped
  // rather than written to disk (half the sync's work for a base install).
  // Freeing a large file's blocks takes a while (0.15 s for 1 GB here), so
  // it is done beside the clean-up and the record, and waited for before
  // the sync. A run ended from here on fetches it again, as one ended
  // before would.
  std::jthread removal([&archive_path] { (void)::unlink(archive_path.c_str()); });
  (void)::rmdir(staged_entries_dir(install_dir, step.version).c_str());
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

Result<void> run_download(const DownloadContext& context, const fs::path& install_dir,
                          InstallLock& lock) {
  // Before the first file of a run lands: never into someone else's folder.
  TRY(claim_install_dir(install_dir));
  lock.announce("download");
  TRY(make_directories(staging_dir(install_dir)));
  // Holding the lock: files of the launcher's own that runs now gone left
  // are freed before anything counts the disk's free space.
  TRY(remove_launcher_leftovers(install_dir));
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
    for (const DownloadStep& step : steps) TRY(run_step(context, step, install_dir));
  }

  std::error_code ignored;
  fs::remove_all(staging_dir(install_dir), ignored);
  emit_progress(context.events, ProgressPhase::Done, 0, 0, "v" + history.latest_version + " ready");
  return {};
}

}  // namespace

Result<void> download_update(const DownloadContext& context, const std::string& install_dir_text) {
  const fs::path install_dir(install_dir_text);
  TRY(make_directories(install_dir));
  TRY_ASSIGN(InstallLock lock, InstallLock::acquire(install_dir));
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

}  // namespace tolmo::updater
