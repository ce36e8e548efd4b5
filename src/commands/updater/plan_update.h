// SPDX-License-Identifier: MIT
#pragma once

#include <string>

#include "base/json.h"
#include "base/result.h"
#include "commands/updater/context/download_context.h"

namespace tolmo::updater {

// The plan_update command: what a download run would cost now, without
// changing anything in the install directory. Resolves {"download": N,
// "write": N, "archives": K}: the bytes the run would fetch, the bytes of
// the files it would write, the archives it would fetch from. With an
// entry plan (plan/entry_plan.h) these are the plan's; a run archive by
// archive costs its archives' lengths (as the catalogue or the host
// declares them) and writes what their directories hold, or as much as it
// downloads where they cannot be read by range. Reads every file the plan
// would keep. Fails as the catalogue's fetch fails, or with the host's
// texts. Blocking: call on a worker thread.
Result<Json> plan_update(const DownloadContext& context, const std::string& install_dir);

}  // namespace tolmo::updater
