// SPDX-License-Identifier: MIT
// What the archive download reads back to continue a partial archive: the
// record beside it (a file a killed run may have torn, or anything else a
// user put there), the index of the entries staged from it, and the
// Content-Range and validators a content host sends.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "commands/updater/install/kept_entries.h"
#include "commands/updater/transfer/resume_record.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto record = tolmo::updater::parse_resume_record(text)) {
    // What parses writes back to the same bytes.
    if (tolmo::updater::format_resume_record(*record) != text) std::abort();
  }
  if (auto range = tolmo::updater::parse_content_range(text)) {
    if (range->last < range->first || (range->complete && range->last >= *range->complete)) {
      std::abort();
    }
  }
  // The index of staged entries: what parses writes back to what parses
  // the same.
  auto kept = tolmo::updater::parse_kept_index(text, "\"v\"");
  std::vector<tolmo::updater::KeptEntry> listed;
  for (const auto& [offset, entry] : kept) {
    if (entry.entry.local_header_offset != offset || entry.entry.name.empty() ||
        entry.entry.name.find('\n') != std::string::npos) {
      std::abort();
    }
    listed.push_back(entry);
  }
  if (tolmo::updater::parse_kept_index(tolmo::updater::format_kept_index("\"v\"", listed), "\"v\"")
          .size() != kept.size()) {
    std::abort();
  }

  tolmo::platform::HttpResponseHead head;
  std::size_t split = text.find('\n');
  std::string_view first = text.substr(0, split);
  std::string_view second = split == std::string_view::npos ? "" : text.substr(split + 1);
  head.headers = {{"ETag", std::string(first)},
                  {"Last-Modified", std::string(first)},
                  {"Date", std::string(second)}};
  (void)tolmo::updater::range_validator(head);
  return 0;
}
