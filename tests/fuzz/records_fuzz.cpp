// SPDX-License-Identifier: MIT
// Fuzzes the records that come from outside the program: the version
// catalogue from the content host (read, then planned from, as a run does),
// the catalogue's minisign signature file (read, then checked over the input
// itself, and the signing time read from its trusted comment), the session
// record read back from the key chain, and the install record read back
// from the install directory, an archive's entry index and a manifest as
// the update by entries reads them.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "commands/auth/session_record.h"
#include "commands/updater/catalogue/catalogue_timestamps.h"
#include "commands/updater/catalogue/download_plan.h"
#include "commands/updater/catalogue/entry_index.h"
#include "commands/updater/catalogue/version_history.h"
#include "commands/updater/plan/update_target.h"
#include "commands/updater/record/install_record.h"
#include "signing/minisign.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto history = tolmo::updater::parse_version_history(text)) {
    for (std::string_view installed : {std::string_view(), std::string_view("1.0.0")}) {
      (void)tolmo::updater::version_status(installed, *history);
      (void)tolmo::updater::plan_download_steps(installed, *history, "https://content.invalid");
    }
    if (!history->versions.empty()) {
      (void)tolmo::updater::build_patch_chain(history->versions.front().version, *history);
    }
  }
  (void)tolmo::updater::parse_install_record(text);
  (void)tolmo::updater::parse_entry_index(text);
  (void)tolmo::updater::parse_manifest(text, "/games/tolmo");
  if (auto signature = tolmo::signing::parse_signature_file(text)) {
    tolmo::signing::PublicKey key;
    key.key_id = signature->key_id;
    (void)tolmo::signing::check_bytes(key, *signature, text);
    (void)tolmo::updater::signed_timestamp(signature->trusted_comment);
  }
  if (auto session = tolmo::auth::read_session_record(text)) {
    (void)tolmo::auth::write_session_record(*session);
  }
  return 0;
}
