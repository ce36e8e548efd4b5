// SPDX-License-Identifier: MIT
#include "lib/commands.h"

#include <cmath>
#include <cstdint>
#include <limits>

#include "commands/auth/account_commands.h"
#include "commands/auth/session_store.h"
#include "commands/launcher/launch_game.h"
#include "commands/updater/check_version.h"
#include "commands/updater/download_control.h"
#include "commands/updater/download_update.h"
#include "commands/updater/folder/install_location.h"
#include "commands/updater/move/move_install.h"
#include "commands/updater/plan_update.h"
#include "commands/updater/repair_install.h"
#include "commands/updater/verify_install.h"

namespace tolmo {

using bridge::ArgList;
using bridge::Runs;

namespace {

// Below this a limit would starve the content requests' stall guard (under
// 100 bytes/s for a minute fails them), so it is refused rather than kept.
constexpr double kMinDownloadLimit = 1000;

// The budget's rate from set_download_limit's number: whole bytes per
// second (a fraction is dropped), 0 for no limit.
Result<std::uint64_t> download_limit_of(const Json& value) {
  // Any JSON number fits a double, so fractions, negatives and values past 64 bits all reach the
  // checks below instead of being cut off here.
  double rate = value.get<double>();
  // Zero passes as "no limit"; any other rate must reach the minimum, so 999.9 and -5 are refused
  // and 1000 is kept.
  if (!std::isfinite(rate) || (rate != 0 && !(rate >= kMinDownloadLimit))) {
    return Err("The download limit must be 0 (no limit) or at least 1000 bytes per second, not " +
               value.dump());
  }
  // The largest 64-bit integer has no exact double and rounds up to 2^64. Casting a double that
  // large to the integer type is undefined, so such rates become the integer maximum; every
  // smaller one fits, and 1500.7 becomes 1500.
  constexpr auto kMax = static_cast<double>(std::numeric_limits<std::uint64_t>::max());
  return rate >= kMax ? std::numeric_limits<std::uint64_t>::max()
                      : static_cast<std::uint64_t>(rate);
}

}  // namespace

// The bodies keep a reference to `services`, so it must outlive the returned table; Backend
// declares its Services before the dispatcher for that. `args` is indexed in the order of the
// declared parameters, so reordering a list means changing the indexes in its body.
// Backend::invoke tries the self-update and host operations first, so a name they claim never gets
// here.
bridge::CommandTable make_command_table(Services& services) {
  return {
      {"login",
       {{"args", bridge::RecordType{"LoginArgs", {"email", "password"}}}},
       Runs::Task,
       [&services](const ArgList& args) {
         // The record is passed on whole as JSON, with its email and password fields, where other
         // bodies unpack plain strings.
         return auth::login_command(services.http, services.config.account_url, args[0]);
       }},
      {"logout",
       {{"token", bridge::StringType{}}},
       Runs::Task,
       [&services](const ArgList& args) {
         // Account requests go through `http`, which Backend builds without the transfer budget,
         // so a download limit does not slow them.
         return auth::logout_command(services.http, services.config.account_url,
                                     args[0].get<std::string>());
       }},
      {"validate_session",
       {{"token", bridge::StringType{}}},
       Runs::Task,
       [&services](const ArgList& args) {
         return auth::validate_session_command(services.http, services.config.account_url,
                                               args[0].get<std::string>());
       }},
      {"store_token",
       {{"token", bridge::StringType{}}, {"username", bridge::StringType{}}},
       Runs::Task,
       [&services](const ArgList& args) {
         // The key chain may be used only on the blocking pool, so the pool is handed over along
         // with it. Token and username are both strings: swapping them would still compile.
         return auth::store_token_command(services.keychain, services.blocking,
                                          args[0].get<std::string>(), args[1].get<std::string>());
       }},
      {"load_token",
       {},
       Runs::Task,
       [&services](const ArgList&) {
         return auth::load_token_command(services.keychain, services.blocking);
       }},
      {"delete_token",
       {},
       Runs::Task,
       [&services](const ArgList&) {
         return auth::delete_token_command(services.keychain, services.blocking);
       }},
      {"get_default_install_dir",
       {},
       Runs::AtOnce,
       [](const ArgList&) -> Result<Json> { return Json(updater::get_default_install_dir()); }},
      {"check_version",
       {{"installDir", bridge::StringType{}}},
       Runs::Task,
       [&services](const ArgList& args) {
         // The key and data folder are passed singly here but through a DownloadContext in
         // download_update and plan_update, so a change to how catalogues are checked has to reach
         // all of these places.
         return updater::check_version(services.content_http, services.config.content_url,
                                       args[0].get<std::string>(), updater::kContentTransferLimits,
                                       services.config.content_pubkey, services.data_dir);
       }},
      {"download_update",
       {{"installDir", bridge::StringType{}}},
       Runs::Task,
       [&services](const ArgList& args) -> Result<Json> {
         // The context lives on this task's stack, so it is valid only until download_update
         // returns.
         updater::DownloadContext context{services.content_http, services.config.content_url,
                                          services.events, services.blocking};
         context.content_pubkey = services.config.content_pubkey;
         context.data_dir = services.data_dir;
         // Sharing the registry lets pause_download, cancel_download and download_status, which
         // run as other tasks, reach this run, and lets Backend stop it on quitting.
         context.downloads = &services.downloads;
         // A failure returns from the body here and becomes the command's error; the null below is
         // reached only on success.
         TRY(updater::download_update(context, args[0].get<std::string>()));
         return Json(nullptr);
       }},
      {"pause_download",
       {{"installDir", bridge::StringType{}}},
       Runs::Task,
       [&services](const ArgList& args) {
         // This acts through the registry alone, on a run that another task is carrying out.
         return updater::pause_download(services.downloads, args[0].get<std::string>());
       }},
      {"cancel_download",
       {{"installDir", bridge::StringType{}}},
       Runs::Task,
       [&services](const ArgList& args) {
         return updater::cancel_download(services.downloads, args[0].get<std::string>());
       }},
      {"download_status",
       {{"installDir", bridge::StringType{}}},
       Runs::Task,
       [&services](const ArgList& args) {
         return updater::download_status(services.downloads, args[0].get<std::string>());
       }},
      {"set_download_limit",
       {{"bytesPerSecond", bridge::NumberType{}}},
       Runs::AtOnce,
       [&services](const ArgList& args) -> Result<Json> {
         // A refused value returns here, before the budget is touched, so the earlier rate stays
         // in force.
         TRY_ASSIGN(auto rate, download_limit_of(args[0]));
         // `content_http` holds a pointer to this same budget, so one call covers the content and
         // self-update transfers together.
         services.download_budget.set_rate(rate);
         return Json(nullptr);
       }},
      {"plan_update",
       {{"installDir", bridge::StringType{}}},
       Runs::Task,
       [&services](const ArgList& args) {
         // `downloads` is left at its default, since planning is not a run to pause or cancel.
         updater::DownloadContext context{services.content_http, services.config.content_url,
                                          services.events, services.blocking};
         context.content_pubkey = services.config.content_pubkey;
         context.data_dir = services.data_dir;
         return updater::plan_update(context, args[0].get<std::string>());
       }},
      {"verify_install",
       {{"installDir", bridge::StringType{}}},
       Runs::Task,
       [&services](const ArgList& args) {
         return updater::verify_install_command(services.events, args[0].get<std::string>());
       }},
      {"repair_install",
       {{"installDir", bridge::StringType{}}},
       Runs::Task,
       [&services](const ArgList& args) {
         // Repairs fetch through `content_http` as well, so they count against the download limit.
         updater::DownloadContext context{services.content_http, services.config.content_url,
                                          services.events, services.blocking};
         context.content_pubkey = services.config.content_pubkey;
         return updater::repair_install_command(context, args[0].get<std::string>());
       }},
      {"move_install",
       {{"from", bridge::StringType{}}, {"to", bridge::StringType{}}},
       Runs::Task,
       [&services](const ArgList& args) {
         return updater::move_install_command(services.events, args[0].get<std::string>(),
                                              args[1].get<std::string>());
       }},
      {"launch_game",
       {{"installDir", bridge::StringType{}}, {"sessionToken", bridge::StringType{}}},
       Runs::Task,
       [&services](const ArgList& args) {
         // The environment is read anew at each launch. `request_exit` is handed over so that the
         // launch can end the launcher's main loop from this worker thread.
         return launcher::launch_game_command(
             services.http, services.config.account_url, args[0].get<std::string>(),
             args[1].get<std::string>(), launcher::launch_settings_from_environment(),
             services.request_exit);
       }},
  };
}

}  // namespace tolmo
