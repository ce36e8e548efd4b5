// SPDX-License-Identifier: MIT
#include "commands/updater/catalogue/download_plan.h"

#include <algorithm>

namespace tolmo::updater {

// Turns the version catalogue into the list of archives to fetch, and vets version texts that are
// to become file names. plan_download_steps() chooses between the patch chain and a single base
// archive, building each address with archive_url(). No step is checked by
// check_version_file_name() here, so callers run it themselves.
std::string archive_url(std::string_view content_url, std::string_view version, ArchiveKind kind) {
  std::string url;
  // 16 covers the fixed parts: "/mac/" is 5 characters and ".patch.zip" 10.
  url.reserve(content_url.size() + version.size() + 16);
  url.append(content_url).append("/mac/").append(version);
  url.append(kind == ArchiveKind::Base ? ".base.zip" : ".patch.zip");
  return url;
}

std::vector<DownloadStep> plan_download_steps(std::string_view installed,
                                              const VersionHistory& history,
                                              std::string_view content_url) {
  std::vector<DownloadStep> steps;
  // Versions compare as plain text, character by character. One equal to currentBase takes the
  // chain, which adds no step when it is empty.
  if (!installed.empty() && !(installed < std::string_view(history.current_base))) {
    for (const VersionEntry& entry : build_patch_chain(installed, history)) {
      ArchiveKind kind = entry.type == "base" ? ArchiveKind::Base : ArchiveKind::Patch;
      steps.push_back(
          {archive_url(content_url, entry.version, kind), entry.version, entry.sha256, entry.size});
    }
    return steps;
  }
  DownloadStep base{archive_url(content_url, history.current_base, ArchiveKind::Base),
                    history.current_base};
  auto described = std::find_if(
      history.versions.begin(), history.versions.end(), [&](const VersionEntry& entry) {
        return entry.version == history.current_base && entry.type == "base";
      });
  // Without a matching entry the digest and length stay unset, and the download has nothing to be
  // compared with.
  if (described != history.versions.end()) {
    base.sha256 = described->sha256;
    base.size = described->size;
  }
  steps.push_back(std::move(base));
  return steps;
}

Result<void> check_version_file_name(std::string_view version) {
  // The explicit length 3 keeps the NUL in the set; a plain literal would end before it.
  bool unsafe = version.empty() || version == "." || version == ".." ||
                version.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos;
  if (!unsafe) return {};
  // Json::dump shows an empty or control-character text readably.
  return Err("Refusing version " +
             Json(std::string(version)).dump(-1, ' ', false, Json::error_handler_t::replace) +
             " from the version catalogue: it is not usable as a file name");
}

}  // namespace tolmo::updater
