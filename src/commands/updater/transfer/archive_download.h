// SPDX-License-Identifier: MIT
#pragma once

#include <filesystem>

#include "base/result.h"
#include "commands/updater/catalogue/download_plan.h"
#include "commands/updater/context/download_context.h"
#include "commands/updater/transfer/archive_file.h"
#include "commands/updater/transfer/archive_watcher.h"

namespace tolmo::updater {

// Streams one step's archive to `place`, one of the launcher's own files
// (archive_file.h: never written, read or removed through a link),
// sending one "Downloading v<version>…" progress event per chunk written,
// with the bytes so far against the answer's declared length (0 when it
// declares none). The file is created only once a final 2xx head is in; any
// other status fails with platform::http_status_error_text() and writes nothing.
//
// When the step carries the catalogue's length, a declared Content-Length
// that differs fails before the file is created, and a body that ends at
// another length fails; when it carries a SHA-256, the bytes are hashed as
// they are written and a digest that differs fails. Each of these failures,
// and a write that fails (a full disk), deletes the archive. Without a
// declared length the space check counts the catalogue's.
//
// An archive is continued rather than fetched again where its host allows
// it. The host's validator (a strong ETag, else a Last-Modified a second
// older than the answer) is kept beside the file (resume_record.h) with the
// archive's length (the catalogue's, else the answer's); a run that finds a
// partial file with its record asks for the rest ("Range: bytes=N-" with
// "If-Range") and appends a 206 answer of exactly that range, its progress
// then counting the whole file against that length. An archive the
// catalogue does not pin has no digest to prove the joined file: its
// entries' CRC-32 and sizes, checked as it is applied, do, and `continued`
// tells the caller that it is to judge it so. An answer of the whole
// archive (the host ignored the range, or the archive changed) empties the
// file first; a 206 of another range, or a 416, is followed by one request
// for the whole archive. The digest covers the whole file, kept bytes
// first: a continuation that does not make the archive is fetched whole
// once more, and a second mismatch fails. A pinned transfer that breaks
// off after its host answered is tried again after each of
// `context.retry_waits` (continued when there is a validator, else whole)
// before it fails with the client failure text; then its file stays for
// the next run when it can be continued and is deleted otherwise. Any other
// archive that breaks off fails at once and leaves what arrived: continued
// by the next run when its host gave a validator, else fetched whole. A
// pinned file left so has its digest kept in this process's memory
// (kept_digest.h), so that a continuation here need not read it back.
//
// Blocking: call it on a worker thread.
//
// The decisions above are made here: which bytes an earlier run left are
// kept, when to continue, to try again or to fetch whole, and whether the
// file is the archive. Each request is made by archive_transfer.h, and the
// file written, hashed and told to the watcher by archive_file.h.
//
// `watcher`, when given, hears of every byte that reaches the file as it
// is written (archive_watcher.h): the kept bytes of a continued file first,
// and restarted() whenever bytes it heard of are void (the file emptied or
// deleted).
//
// `context.stop` ends the transfer at once (kTransferStoppedText); the
// file stays for a later run as after a transfer that broke off.
//
// `continued`, when given, is set to whether the file ended up holding the
// bytes of more than one answer.
Result<void> download_archive(const DownloadContext& context, const DownloadStep& step,
                              ArchivePlace place, ArchiveWatcher* watcher = nullptr,
                              bool* continued = nullptr);
// The same at `archive_path`, its folder made and reached as the path says.
Result<void> download_archive(const DownloadContext& context, const DownloadStep& step,
                              const std::filesystem::path& archive_path,
                              ArchiveWatcher* watcher = nullptr, bool* continued = nullptr);

}  // namespace tolmo::updater
