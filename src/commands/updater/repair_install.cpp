// SPDX-License-Identifier: MIT
#include "commands/updater/repair_install.h"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "base/file_io.h"
#include "commands/updater/download_update.h"
#include "commands/updater/folder/install_location.h"
#include "commands/updater/folder/install_lock.h"
#include "commands/updater/install/install_files.h"
#include "commands/updater/record/install_record.h"
#include "commands/updater/record/repair.h"
#include "commands/updater/record/verification.h"
#include "commands/updater/record/verify_progress.h"
#include "platform/rooted_folder.h"

namespace tolmo::updater {
namespace fs = std::filesystem;

namespace {

Result<Json> reinstall(const DownloadContext& context, const fs::path& install_dir) {
  {
    // The lock lives only to the end of this block: it is released before the first download run
    // starts.
    TRY_ASSIGN(InstallLock lock, InstallLock::acquire(install_dir));
    lock.announce("repair");
    TRY_ASSIGN(platform::RootedFolder root, platform::RootedFolder::open(install_dir));
    TRY(root.unlink("version.txt"));
    TRY(root.unlink(kInstallRecordName));
  }
  // The base first, then the patches from it.
  TRY(download_update(context, install_dir.string()));
  // A run can succeed and still leave no version to read; stopping here keeps the second run from
  // starting without an installed base.
  if (read_installed_version(install_dir).empty()) return Err("The game could not be reinstalled");
  TRY(download_update(context, install_dir.string()));
  emit_verify_progress(context.events, VerifyPhase::Done, 0, 0, "The game was reinstalled.");
  Json result = Json::object();
  // Left empty, so that a reader of the result finds the same key after a repair and after a
  // reinstall.
  result["repaired"] = Json::array();
  result["reinstalled"] = true;
  return result;
}

// Verifies a game against its complete record, brings back what is
// damaged, marks the bundle's executables and verifies again. Under the
// install lock.
Result<Json> repair_recorded(const DownloadContext& context, const fs::path& install_dir,
                             const InstallRecord& record) {
  emit_verify_progress(context.events, VerifyPhase::Verifying, 0, record.files.size(),
                       "Checking files\u2026");
  // These indices and the keys of the failures below both point into record.files, which lets the
  // two be compared directly.
  std::vector<std::size_t> damaged = find_damaged_files(install_dir, record, &context.events);
  TRY_ASSIGN(platform::RootedFolder root, platform::RootedFolder::open(install_dir));
  // Never entering a link: one at the staging folder or in it is removed
  // as a link.
  TRY(root.remove_tree(kRepairFolder));
  RepairFailures failures;
  if (!damaged.empty()) failures = repair_damaged_files(context, install_dir, record, damaged);
  // Has to come before the unlinkat below, which removes a directory only when it is empty.
  TRY(root.remove_tree(kRepairFolder));
  // Left only when a download's archive waits there.
  (void)::unlinkat(root.fd(), ".patch_tmp", AT_REMOVEDIR);
  TRY(mark_bundle_executables(install_dir));
  // Checks the whole record again, not just the files repaired: one that went bad in the meantime
  // also becomes a failure.
  std::vector<std::size_t> still = find_damaged_files(install_dir, record, &context.events);
  for (std::size_t i : still) {
    // A reason the repair already gave is kept, as it says more than this one.
    if (!failures.contains(i)) failures[i] = "still damaged after the repair";
  }
  Json repaired = Json::array();
  // With 2, 5 and 9 damaged and 5 failed, this collects the paths of 2 and 9, in record order. Any
  // failure discards the list below, so a returned list names every file first found damaged.
  for (std::size_t i : damaged) {
    if (!failures.contains(i)) repaired.push_back(record.files[i].path);
  }
  if (!failures.empty()) {
    std::string text = repair_failure_text(record, failures);
    // A failed repair ends with a "done" event too, carrying the error's text. It is sent before
    // the text is moved into the error.
    emit_verify_progress(context.events, VerifyPhase::Done, 0, 0, text);
    return Err(std::move(text));
  }
  // An intact game also ends here, with "Repaired 0 files."
  emit_verify_progress(context.events, VerifyPhase::Done, repaired.size(), repaired.size(),
                       "Repaired " + std::to_string(repaired.size()) +
                           (repaired.size() == 1 ? " file." : " files."));
  Json result = Json::object();
  result["repaired"] = std::move(repaired);
  return result;
}

}  // namespace

Result<Json> repair_install_command(const DownloadContext& context,
                                    const std::string& install_dir_text) {
  const fs::path install_dir(install_dir_text);
  TRY(make_directories(install_dir));
  std::optional<InstallRecord> record;
  {
    // Held while repair_recorded runs, and released at the end of this block because reinstall
    // acquires the lock itself.
    TRY_ASSIGN(InstallLock lock, InstallLock::acquire(install_dir));
    lock.announce("repair");
    Result<std::optional<InstallRecord>> read = read_install_record(install_dir);
    // An unreadable record is no error here: it leaves `record` empty, which leads to the
    // reinstall. Any other read error ends the command before version.txt or the record is
    // removed.
    if (!read && read.error() != kUnreadableRecordText) return Err(read.error());
    if (read) record = std::move(*read);
    if (record && record->complete) {
      return repair_recorded(context, install_dir, *record);
    }
  }
  return reinstall(context, install_dir);
}

}  // namespace tolmo::updater
