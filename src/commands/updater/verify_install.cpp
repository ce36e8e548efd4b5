// SPDX-License-Identifier: MIT
#include "commands/updater/verify_install.h"

#include <optional>
#include <system_error>
#include <utility>

#include "commands/updater/folder/install_lock.h"
#include "commands/updater/record/install_record.h"
#include "commands/updater/record/verification.h"
#include "commands/updater/record/verify_progress.h"

namespace tolmo::updater {
namespace fs = std::filesystem;

// Checks an installed game's files against its install record and answers with the number of files
// and the paths of the damaged ones. A missing folder, or a record that is absent, unreadable or
// incomplete, still counts as success, with "recorded" set to false; a lock that cannot be had or
// another read error fails the command. The lock is a local object, so it lives until the function
// returns, through the whole check.
Result<Json> verify_install_command(bridge::EventSink& events,
                                    const std::string& install_dir_text) {
  const fs::path install_dir(install_dir_text);
  std::error_code ignored;
  Json result = Json::object();
  // Tested before the lock, which is taken on this folder. An error while looking is dropped and
  // counts as no folder.
  if (!fs::is_directory(install_dir, ignored)) {
    result["checked"] = 0;
    result["damaged"] = Json::array();
    result["recorded"] = false;
    emit_verify_progress(events, VerifyPhase::Done, 0, 0, "The game is not installed.");
    return result;
  }
  TRY_ASSIGN(InstallLock lock, InstallLock::acquire(install_dir));
  lock.announce("verify");
  Result<std::optional<InstallRecord>> read = read_install_record(install_dir);
  // A damaged record vouches for nothing, as a missing one.
  if (!read && read.error() != kUnreadableRecordText) return Err(read.error());
  // Past the check above, a failed read can only be the unreadable text, so it becomes an empty
  // record.
  std::optional<InstallRecord> record = read ? std::move(*read) : std::nullopt;
  if (!record || !record->complete) {
    result["checked"] = 0;
    result["damaged"] = Json::array();
    result["recorded"] = false;
    emit_verify_progress(events, VerifyPhase::Done, 0, 0,
                         "This game was installed without a record of its files.");
    return result;
  }
  emit_verify_progress(events, VerifyPhase::Verifying, 0, record->files.size(),
                       checking_message(0, record->files.size()));
  std::vector<std::size_t> damaged = find_damaged_files(install_dir, *record, &events);
  Json paths = Json::array();
  // The check returns positions in record->files, so that list must stay unchanged until the paths
  // are copied out.
  for (std::size_t i : damaged) paths.push_back(record->files[i].path);
  result["checked"] = record->files.size();
  result["damaged"] = std::move(paths);
  emit_verify_progress(events, VerifyPhase::Done, record->files.size(), record->files.size(),
                       verification_message(record->files.size(), damaged.size()));
  return result;
}

}  // namespace tolmo::updater
