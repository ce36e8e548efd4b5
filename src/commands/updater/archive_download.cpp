// SPDX-License-Identifier: MIT
#include "commands/updater/archive_download.h"

#include <unistd.h>

#include <optional>
#include <string>

#include "base/file_io.h"
#include "base/output_file.h"
#include "commands/updater/disk_space.h"
#include "commands/updater/progress.h"
#include "signing/sha256.h"

namespace tolmo::updater {
namespace fs = std::filesystem;

namespace {

std::string length_error_text(const std::string& url, std::uint64_t got, std::uint64_t want) {
  return "The download of " + url + " has " + std::to_string(got) + " bytes, the catalogue says " +
         std::to_string(want);
}

}  // namespace

Result<void> download_archive(const DownloadContext& context, const DownloadStep& step,
                              const fs::path& archive_path, ArchiveWatcher* watcher) {
  const std::string message = "Downloading v" + step.version + "\u2026";
  std::optional<OutputFile> archive;
  std::uint64_t received = 0;
  // Fed from the same chunks as the file, so checking costs no second read;
  // hashed beside the transfer rather than in its way.
  std::optional<signing::Sha256Pipeline> digest;
  if (step.sha256) digest.emplace();
  // A check of the catalogue's facts failed: the archive is not kept.
  bool refused = false;

  // The file is created only once the final head has been accepted, and the
  // body handler that writes it exists only from then on.
  auto open_body = [&](const platform::HttpResponseHead& head)
      -> Result<std::optional<platform::HttpClient::ChunkHandler>> {
    if (head.status < 200 || head.status > 299) {
      return Err(platform::http_status_error_text(head.status, step.url));
    }
    if (step.size && head.content_length && *head.content_length != *step.size) {
      return Err(length_error_text(step.url, *head.content_length, *step.size));
    }
    const std::uint64_t expected = head.content_length.value_or(0);
    TRY(make_directories(archive_path.parent_path()));
    TRY(check_download_space(archive_path, expected));
    TRY_ASSIGN(OutputFile created, OutputFile::create_in_place(archive_path));
    archive.emplace(std::move(created));
    if (watcher) watcher->grown(0);
    return platform::HttpClient::ChunkHandler(
        [&, expected](std::string_view chunk) -> Result<void> {
          // Without a declared length, a body that runs on is cut off here
          // rather than written to the end.
          if (step.size && chunk.size() > *step.size - received) {
            refused = true;
            return Err("The download of " + step.url + " has more bytes than the " +
                       std::to_string(*step.size) + " the catalogue says");
          }
          TRY(archive->write(chunk));
          if (digest) digest->update(chunk);
          received += chunk.size();
          if (watcher) watcher->grown(received);
          emit_progress(context.events, ProgressPhase::Downloading, received, expected, message);
          return {};
        });
  };

  auto discard = [&](std::string text) -> Result<void> {
    archive.reset();
    (void)::unlink(archive_path.c_str());
    return Err(std::move(text));
  };

  platform::HttpRequest request;
  request.url = step.url;
  if (auto streamed = context.client.stream(request, context.limits, open_body); !streamed) {
    if (refused) return discard(streamed.error());
    return Err(streamed.error());
  }
  // A transfer that succeeds has had its head accepted.
  if (!archive) return Err(platform::sending_error_text(step.url));
  if (step.size && received != *step.size) {
    return discard(length_error_text(step.url, received, *step.size));
  }
  if (digest) {
    std::string got = digest->hex_digest();
    if (got != *step.sha256) {
      return discard("The download of " + step.url + " is damaged: expected SHA-256 " +
                     *step.sha256 + ", got " + got);
    }
  }
  return archive->commit();
}

}  // namespace tolmo::updater
