// SPDX-License-Identifier: MIT
#include "commands/updater/plan_update.h"

#include "commands/updater/catalogue/download_plan.h"
#include "commands/updater/catalogue/version_history.h"
#include "commands/updater/folder/disk_space.h"
#include "commands/updater/folder/install_location.h"
#include "commands/updater/install/entry_names.h"
#include "commands/updater/install/extraction.h"
#include "commands/updater/plan/entry_plan.h"

namespace tolmo::updater {

namespace {

// The length an archive's host declares for it, asked with a GET whose
// body is not read; 0 when it declares none.
Result<std::uint64_t> declared_length(const DownloadContext& context, const std::string& url) {
  platform::HttpRequest request;
  request.url = url;
  std::uint64_t length = 0;
  TRY(context.client.stream(request, context.limits,
                            [&](const platform::HttpResponseHead& head)
                                -> Result<std::optional<platform::HttpClient::ChunkHandler>> {
                              // A refused request fails the whole estimate, as the caller has no
                              // other source for the size by then.
                              if (head.status < 200 || head.status > 299) {
                                return Err(platform::http_status_error_text(head.status, url));
                              }
                              length = head.content_length.value_or(0);
                              return std::nullopt;
                            }));
  return length;
}

// A run archive by archive: every archive whole, and what each writes.
Result<UpdateCost> archive_by_archive_cost(const DownloadContext& context,
                                           const std::vector<DownloadStep>& steps) {
  UpdateCost cost;
  for (const DownloadStep& step : steps) {
    // The bytes spent on reading directories are counted here only because the call requires it;
    // they are not part of the reported cost.
    std::uint64_t ignored = 0;
    // Kept as a Result instead of being passed up: when the directory cannot be had, for whatever
    // reason, the size comes from the catalogue, and failing that from the host's declared length.
    Result<std::optional<RemoteDirectory>> remote = fetch_remote_directory(
        context.client, step.url, step.size, context.limits, context.stop, ignored);
    std::uint64_t size = 0;
    if (remote && *remote) {
      size = (*remote)->archive_size;
    } else if (step.size) {
      size = *step.size;
    } else {
      TRY_ASSIGN(size, declared_length(context, step.url));
    }
    cost.download = saturating_add(cost.download, size);
    // Without a directory the archive's own size stands in for the bytes written. An archive of
    // 500 bytes whose entries unpack to 300 and 900 counts 1200 when its directory is read and 500
    // when it is not.
    std::uint64_t written = size;
    if (remote && *remote) {
      written = 0;
      for (const zip::ZipEntry& entry : (*remote)->directory.entries) {
        if (!entry.is_directory() && !is_skipped_entry_name(entry.name)) {
          written = saturating_add(written, entry.uncompressed_size);
        }
      }
    }
    // Each archive counts in full, so a path that two archives write is counted twice, as this
    // kind of run writes it twice.
    cost.write = saturating_add(cost.write, written);
    ++cost.archives;
  }
  return cost;
}

}  // namespace

Result<Json> plan_update(const DownloadContext& context, const std::string& install_dir_text) {
  const std::filesystem::path install_dir(install_dir_text);
  TRY_ASSIGN(VersionHistory history,
             fetch_version_history(context.client, context.content_url, context.limits,
                                   context.content_pubkey, context.data_dir));
  std::vector<DownloadStep> steps =
      plan_download_steps(read_installed_version(install_dir), history, context.content_url);
  // Every version name is checked before the entry plan is attempted, so one bad name fails the
  // call before any step is worked on.
  for (const DownloadStep& step : steps) TRY(check_version_file_name(step.version));
  TRY_ASSIGN(std::optional<EntryPlan> plan, make_entry_plan(context, install_dir, steps, history));
  // Having no entry plan is not an error: the cost is then that of taking each archive whole. An
  // error from `make_entry_plan()` does end the call.
  if (plan) return UpdateCost{plan->download, plan->write, plan->touched}.to_json();
  TRY_ASSIGN(UpdateCost cost, archive_by_archive_cost(context, steps));
  return cost.to_json();
}

}  // namespace tolmo::updater
