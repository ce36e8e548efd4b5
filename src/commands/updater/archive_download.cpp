// SPDX-License-Identifier: MIT
#include "commands/updater/archive_download.h"

#include <optional>
#include <string>

#include "base/file_io.h"
#include "base/output_file.h"
#include "commands/updater/disk_space.h"
#include "commands/updater/progress.h"

namespace tolmo::updater {
namespace fs = std::filesystem;

Result<void> download_archive(const DownloadContext& context, const DownloadStep& step,
                              const fs::path& archive_path) {
  const std::string message = "Downloading v" + step.version + "\u2026";
  std::optional<OutputFile> archive;
  std::uint64_t received = 0;

  // The file is created only once the final head has been accepted, and the
  // body handler that writes it exists only from then on.
  auto open_body = [&](const platform::HttpResponseHead& head)
      -> Result<std::optional<platform::HttpClient::ChunkHandler>> {
    if (head.status < 200 || head.status > 299) {
      return Err(http_status_error_text(head.status, step.url));
    }
    const std::uint64_t expected = head.content_length.value_or(0);
    TRY(make_directories(archive_path.parent_path()));
    TRY(check_download_space(archive_path, expected));
    TRY_ASSIGN(OutputFile created, OutputFile::create_in_place(archive_path));
    archive.emplace(std::move(created));
    return platform::HttpClient::ChunkHandler([&context, &message, &received, &archive,
                                               expected](std::string_view chunk) -> Result<void> {
      TRY(archive->write(chunk));
      received += chunk.size();
      emit_progress(context.events, ProgressPhase::Downloading, received, expected, message);
      return {};
    });
  };

  platform::HttpRequest request;
  request.url = step.url;
  TRY(context.client.stream(request, context.limits, open_body));
  // A transfer that succeeds has had its head accepted.
  if (!archive) return Err(platform::sending_error_text(step.url));
  return archive->commit();
}

}  // namespace tolmo::updater
