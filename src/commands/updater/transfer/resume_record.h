// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "platform/http_client.h"
#include "platform/rooted_folder.h"

namespace tolmo::updater {

// What lets a partial archive in the staging folder be continued by a later
// run: the archive it belongs to (URL, digest and length from the
// catalogue) and the validator its host gave, to be sent back as If-Range.
// Kept in a small file beside the archive (VERSION.zip.resume), replaced
// atomically, so a run killed at any moment leaves either the old record or
// the new one. Pure functions but the file calls; any thread.
struct ResumeRecord {
  std::string url;
  std::string sha256;      // lower-case hex, as the catalogue pins it; else kUnpinnedDigest
  std::uint64_t size = 0;  // the catalogue's, else the whole answer's length
  std::string validator;   // an ETag with its quotes, or an HTTP date

  bool operator==(const ResumeRecord&) const = default;
};

// The digest a record names for an archive the catalogue does not pin.
inline constexpr const char* kUnpinnedDigest = "none";

std::filesystem::path resume_record_path(const std::filesystem::path& archive_path);

// Line-based text: "tolmo-resume 1", then "url", "sha256", "size" and
// "validator", each a name, one space and the value. parse_resume_record()
// takes exactly that back and refuses anything else (a torn or foreign
// file), as does a value holding a line break or a control character.
std::string format_resume_record(const ResumeRecord& record);
std::optional<ResumeRecord> parse_resume_record(std::string_view text);

// The record's file is one of the launcher's own in `folder`, beside the
// archive named `archive_name`: written through a temporary file and a
// rename, never through a link (platform/rooted_folder.h). Fails with the
// system error text.
Result<void> write_resume_record(const platform::RootedFolder& folder,
                                 std::string_view archive_name, const ResumeRecord& record);
// The record beside the archive; none when it is missing, unreadable, not
// a regular file or larger than kResumeRecordLimit (nothing is read then).
inline constexpr std::uint64_t kResumeRecordLimit = 64 * 1024;
std::optional<ResumeRecord> read_resume_record(const platform::RootedFolder& folder,
                                               std::string_view archive_name);
// Removes the record (and a temporary of a killed writer); absence is fine.
void remove_resume_record(const platform::RootedFolder& folder, std::string_view archive_name);

// The value a later request may send as If-Range to continue this answer's
// body: its ETag when that is strong (a weak one may not be used so), else
// its Last-Modified when that is a strong validator, i.e. at least a second
// older than the answer's Date (a file changed twice within the second it
// names would otherwise pass for the same). None when the head gives
// neither.
std::optional<std::string> range_validator(const platform::HttpResponseHead& head);

// Content-Range of a 206 answer, "bytes FIRST-LAST/COMPLETE" with COMPLETE
// a number or "*" (none). None when the value is not of that form or LAST
// is below FIRST or not below COMPLETE.
struct ContentRange {
  std::uint64_t first = 0;
  std::uint64_t last = 0;
  std::optional<std::uint64_t> complete;

  bool operator==(const ContentRange&) const = default;
};
std::optional<ContentRange> parse_content_range(std::string_view value);

}  // namespace tolmo::updater
