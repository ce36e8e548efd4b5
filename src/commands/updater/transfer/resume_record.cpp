// SPDX-License-Identifier: MIT
#include "commands/updater/transfer/resume_record.h"

#include <array>
#include <charconv>

#include "base/output_file.h"

namespace tolmo::updater {
namespace fs = std::filesystem;

namespace {

// Writes, reads and removes the small text record beside a partial archive, and takes from HTTP
// heads what resuming needs. Writing formats the fields and goes through a temporary name; reading
// accepts a limited size and hands the text to a strict parser, whose refusal looks the same to
// the caller as a missing record. range_validator() yields text fit for the validator field, and
// parse_content_range() reads the span a partial answer claims to hold. The functions share no
// changing state.
constexpr std::string_view kHeading = "tolmo-resume 1";
// The order is part of the format: the parser expects these names line by line and picks its
// values by position. format_resume_record() spells the names out itself, so a change here must be
// made there too.
constexpr std::array<std::string_view, 4> kFields = {"url", "sha256", "size", "validator"};

// A tab passes, and so do bytes from 0x80 up: the cast keeps those from counting as negative, and
// so as below 0x20, where char is signed.
bool is_plain_text(std::string_view value) {
  for (char c : value) {
    auto byte = static_cast<unsigned char>(c);
    if ((byte < 0x20 && byte != '\t') || byte == 0x7F) return false;
  }
  return true;
}

std::optional<std::uint64_t> parse_number(std::string_view text) {
  std::uint64_t value = 0;
  if (text.empty()) return std::nullopt;
  // The whole text must be one number: "12x" stops early, "-1" and "+1" fail at once, and
  // 18446744073709551616 overflows 64 bits. All of these give none.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::string record_name(std::string_view archive_name) {
  return std::string(archive_name) + ".resume";
}
std::string temporary_record_name(std::string_view archive_name) {
  return std::string(archive_name) + ".resume.tmp";
}

}  // namespace

// Must build the same name as record_name(), or the path would not point at the file that the
// folder calls write and remove.
fs::path resume_record_path(const fs::path& archive_path) {
  return archive_path.string() + ".resume";
}

std::string format_resume_record(const ResumeRecord& record) {
  return std::string(kHeading) + "\nurl " + record.url + "\nsha256 " + record.sha256 + "\nsize " +
         std::to_string(record.size) + "\nvalidator " + record.validator + "\n";
}

std::optional<ResumeRecord> parse_resume_record(std::string_view text) {
  std::array<std::string_view, kFields.size()> values;
  auto take_line = [&text]() -> std::optional<std::string_view> {
    std::size_t end = text.find('\n');
    if (end == std::string_view::npos) return std::nullopt;
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end + 1);
    return line;
  };
  // An empty optional is unequal to any value, so a text without a line break is refused here as
  // well.
  if (take_line() != kHeading) return std::nullopt;
  for (std::size_t i = 0; i < kFields.size(); ++i) {
    auto line = take_line();
    // The length is tested before the character after the name is read, so a line of just "size"
    // is refused without reading past its end. "size 120" passes and gives "120".
    if (!line || !line->starts_with(kFields[i]) || line->size() <= kFields[i].size() ||
        (*line)[kFields[i].size()] != ' ') {
      return std::nullopt;
    }
    values[i] = line->substr(kFields[i].size() + 1);
    if (values[i].empty() || !is_plain_text(values[i])) return std::nullopt;
  }
  if (!text.empty()) return std::nullopt;
  // The size as the record is written: digits without a leading zero, so
  // that a record reads back to the bytes it was written as.
  if (values[2].size() > 1 && values[2].front() == '0') return std::nullopt;
  auto size = parse_number(values[2]);
  if (!size) return std::nullopt;
  // The values are views into the caller's text, so the record takes copies that can outlive it.
  return ResumeRecord{std::string(values[0]), std::string(values[1]), *size,
                      std::string(values[3])};
}

Result<void> write_resume_record(const platform::RootedFolder& folder,
                                 std::string_view archive_name, const ResumeRecord& record) {
  TRY_ASSIGN(OutputFile file, folder.replace_own_file(temporary_record_name(archive_name),
                                                      record_name(archive_name)));
  TRY(file.write(format_resume_record(record)));
  return file.commit();
}

std::optional<ResumeRecord> read_resume_record(const platform::RootedFolder& folder,
                                               std::string_view archive_name) {
  auto text =
      folder.read_file(record_name(archive_name), kResumeRecordLimit, platform::LinkRule::none());
  if (!text) return std::nullopt;
  return parse_resume_record(*text);
}

void remove_resume_record(const platform::RootedFolder& folder, std::string_view archive_name) {
  (void)folder.unlink(record_name(archive_name));
  (void)folder.unlink(temporary_record_name(archive_name));
}

std::optional<std::string> range_validator(const platform::HttpResponseHead& head) {
  auto usable = [](std::string_view value) { return !value.empty() && is_plain_text(value); };
  if (auto etag = head.header("etag"); etag && usable(*etag)) {
    // A strong tag is a quoted string; "W/" marks a weak one.
    if (etag->size() >= 2 && etag->front() == '"' && etag->back() == '"') {
      return std::string(*etag);
    }
    // A weak tag ends the search without a look at Last-Modified. A tag that is neither quoted nor
    // marked weak falls through to the dates below.
    if (etag->starts_with("W/")) return std::nullopt;
  }
  auto modified = head.header("last-modified");
  auto date = head.header("date");
  if (!modified || !date || !usable(*modified)) return std::nullopt;
  auto modified_at = platform::parse_http_date(*modified);
  auto answered_at = platform::parse_http_date(*date);
  // With a Last-Modified of 10:00:00, a Date of 10:00:00 gives none and one of 10:00:01 is enough.
  if (!modified_at || !answered_at || *answered_at - *modified_at < 1) return std::nullopt;
  return std::string(*modified);
}

std::optional<ContentRange> parse_content_range(std::string_view value) {
  constexpr std::string_view kUnit = "bytes ";
  if (!value.starts_with(kUnit)) return std::nullopt;
  value.remove_prefix(kUnit.size());
  std::size_t dash = value.find('-');
  std::size_t slash = value.find('/');
  // A slash before the dash would make the length taken for LAST below wrap. In "0-99/200" the
  // dash is at 1 and the slash at 4, so LAST is the 2 characters from position 2.
  if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash) {
    return std::nullopt;
  }
  auto first = parse_number(value.substr(0, dash));
  auto last = parse_number(value.substr(dash + 1, slash - dash - 1));
  std::string_view complete_text = value.substr(slash + 1);
  if (!first || !last || *last < *first) return std::nullopt;
  ContentRange range{*first, *last, std::nullopt};
  if (complete_text != "*") {
    range.complete = parse_number(complete_text);
    // Positions count from 0, so with a complete length of 200 the highest LAST allowed is 199.
    if (!range.complete || *last >= *range.complete) return std::nullopt;
  }
  return range;
}

}  // namespace tolmo::updater
