// SPDX-License-Identifier: MIT
#include "lib/commands.h"

#include "commands/updater/install_location.h"

namespace tolmo {

using bridge::ArgList;
using bridge::Runs;

bridge::CommandTable make_command_table(Services& services) {
  (void)services;
  return {
      {"get_default_install_dir", {}, Runs::AtOnce,
       [](const ArgList&) -> Result<Json> { return Json(updater::get_default_install_dir()); }},
  };
}

}  // namespace tolmo
