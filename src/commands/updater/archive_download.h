// SPDX-License-Identifier: MIT
#pragma once

#include <filesystem>

#include "base/result.h"
#include "commands/updater/archive_watcher.h"
#include "commands/updater/download_plan.h"
#include "commands/updater/download_update.h"

namespace tolmo::updater {

// Streams one step's archive to `archive_path` (its folder is created),
// sending one "Downloading v<version>…" progress event per chunk written,
// with the bytes so far against the answer's declared length (0 when it
// declares none). The file is created only once a final 2xx head is in; any
// other status fails with http_status_error_text() and writes nothing. A
// transfer that breaks off leaves what arrived (the next run fetches the
// archive again).
//
// When the step carries the catalogue's length, a declared Content-Length
// that differs fails before the file is created, and a body that ends at
// another length fails; when it carries a SHA-256, the bytes are hashed as
// they are written and a digest that differs fails. Each of these failures
// deletes the archive. Blocking: call it on a worker thread.
//
// `watcher`, when given, hears of every byte that reaches the file as it
// is written (archive_watcher.h).
Result<void> download_archive(const DownloadContext& context, const DownloadStep& step,
                              const std::filesystem::path& archive_path,
                              ArchiveWatcher* watcher = nullptr);

}  // namespace tolmo::updater
