// SPDX-License-Identifier: MIT
#include "commands/updater/archive_download.h"

#include <memory>
#include <optional>
#include <string>
#include <system_error>

#include "base/output_file.h"
#include "base/system_error.h"
#include "commands/updater/progress.h"

namespace tolmo::updater {
namespace fs = std::filesystem;

Result<void> download_archive(const DownloadContext& context, const DownloadStep& step,
                              const fs::path& archive_path) {
  const std::string message = "Downloading v" + step.version + "\u2026";
  std::shared_ptr<OutputFile> archive;
  std::uint64_t received = 0;

  // The file is created only once the final head has been accepted, and the
  // body handler that writes it exists only from then on.
  auto open_body = [&](const platform::HttpResponseHead& head)
      -> Result<std::optional<platform::HttpClient::ChunkHandler>> {
    if (head.status < 200 || head.status > 299) {
      return Err(http_status_error_text(head.status, step.url));
    }
    const std::uint64_t expected = head.content_length.value_or(0);
    std::error_code error;
    fs::create_directories(archive_path.parent_path(), error);
    if (error) return Err(system_error_text(error));
    TRY_ASSIGN(OutputFile created, OutputFile::create_in_place(archive_path));
    archive = std::make_shared<OutputFile>(std::move(created));
    return platform::HttpClient::ChunkHandler(
        [&context, &message, &received, expected,
         file = archive](std::string_view chunk) -> Result<void> {
          TRY(file->write(chunk));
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
