// SPDX-License-Identifier: MIT
#include "commands/updater/transfer/range_fetch.h"

#include <charconv>
#include <string_view>
#include <system_error>
#include <utility>

#include "base/output_file.h"
#include "commands/updater/folder/disk_space.h"

namespace tolmo::updater {

namespace {

// "bytes FIRST-LAST/TOTAL" (TOTAL may be "*", and is not read): FIRST and
// LAST.
std::optional<std::pair<std::uint64_t, std::uint64_t>> parse_range_bounds(std::string_view value) {
  constexpr std::string_view kUnit = "bytes ";
  if (!value.starts_with(kUnit)) return std::nullopt;
  value.remove_prefix(kUnit.size());
  std::uint64_t first = 0;
  std::uint64_t last = 0;
  const char* end = value.data() + value.size();
  // from_chars on an unsigned type wants a digit first, so a sign, a space or an overflowing
  // number fails. The test for the end comes before *p, which could otherwise read past the view.
  // "bytes 100-199/500" gives 100 and 199.
  auto [p, ec] = std::from_chars(value.data(), end, first);
  if (ec != std::errc() || p == end || *p != '-') return std::nullopt;
  auto [q, ec2] = std::from_chars(p + 1, end, last);
  if (ec2 != std::errc() || q == end || *q != '/' || last < first) return std::nullopt;
  return std::make_pair(first, last);
}

// Works in two stages: open_body judges the head, opens the file that fits the answer and returns
// the handler that writes each chunk; once the stream has ended, the file is committed and a
// span's length is checked. The lambdas refer to locals of this function, so they must not be
// called after client.stream() returns.
Result<RangeAnswer> fetch(platform::HttpClient& client, const platform::TransferLimits& limits,
                          const RangeRequest& wanted, bool& archive_missing) {
  const std::string& url = wanted.url;
  const std::uint64_t first = wanted.first;
  const std::uint64_t length = wanted.length;
  platform::HttpRequest request;
  request.url = url;
  // Both ends of a range are inclusive: first 100 and length 50 ask for bytes=100-149. An empty
  // span cannot be written this way, hence the minimum length of one.
  request.headers.push_back(
      {"Range", "bytes=" + std::to_string(first) + "-" + std::to_string(first + length - 1)});
  std::optional<OutputFile> out;
  bool is_whole = false;
  std::uint64_t received = 0;
  auto open_body = [&](const platform::HttpResponseHead& head)
      -> Result<std::optional<platform::HttpClient::ChunkHandler>> {
    if (head.status == 206) {
      auto range = head.header("content-range");
      auto bounds = range ? parse_range_bounds(*range) : std::nullopt;
      // A 206 may lawfully cover less than was asked; that is refused here too, since both ends
      // must match.
      if (!bounds || bounds->first != first || bounds->second != first + length - 1) {
        return Err(other_bytes_text(url));
      }
      TRY(check_free_space(wanted.folder->path(), length));
    } else if (head.status == 200) {
      is_whole = true;
      const std::optional<std::uint64_t>& declared = head.content_length;
      // With nothing to bound it, a body could run on until the disk is full.
      if (!declared && !wanted.whole_at_most) return Err(unbounded_whole_text(url));
      if (declared && (*declared < wanted.whole_at_least ||
                       (wanted.whole_at_most && *declared > *wanted.whole_at_most))) {
        return Err(other_bytes_text(url));
      }
      // Without a declared length the most allowed is what must fit, and the check above has made
      // sure that it is known.
      TRY(check_free_space(wanted.folder->path(), declared.value_or(wanted.whole_at_most.value_or(
                                                      wanted.whole_at_least))));
      if (wanted.whole_answer) wanted.whole_answer(head.content_length);
    } else {
      if (head.status == 404 || head.status == 410) archive_missing = true;
      return Err(platform::http_status_error_text(head.status, url));
    }
    // The name can be chosen only now that the status is known, and a refused head has returned
    // before any file is created.
    const std::string& name = is_whole ? wanted.whole : wanted.part;
    TRY_ASSIGN(OutputFile created, wanted.folder->create_own_file(name));
    out.emplace(std::move(created));
    return platform::HttpClient::ChunkHandler([&](std::string_view chunk) -> Result<void> {
      // `received` never passes `length`, so the subtraction cannot wrap. With 90 of 100 bytes
      // received, a chunk of 11 is refused before any of it is written.
      if (!is_whole && chunk.size() > length - received) return Err(other_bytes_text(url));
      if (is_whole && wanted.whole_at_most && chunk.size() > *wanted.whole_at_most - received) {
        return Err(other_bytes_text(url));
      }
      TRY(out->write(chunk));
      received += chunk.size();
      if (wanted.received) wanted.received(chunk.size());
      return {};
    });
  };
  TRY(client.stream(request, limits, open_body));
  // No file means that open_body never accepted a head, so there is nothing to commit.
  if (!out) return Err(platform::sending_error_text(url));
  TRY(out->commit());
  // The handler refuses a span that runs long; this catches one that ends early, such as 80 bytes
  // of 100.
  if (!is_whole && received != length) return Err(other_bytes_text(url));
  return is_whole ? RangeAnswer::Whole : RangeAnswer::Range;
}

}  // namespace

RangeOutcome fetch_range(platform::HttpClient& client, const platform::TransferLimits& limits,
                         const RangeRequest& request) {
  RangeOutcome outcome;
  // The flag is set through a reference, so it reaches the caller even when the answer itself is
  // an error.
  outcome.answer = fetch(client, limits, request, outcome.archive_missing);
  return outcome;
}

std::string unbounded_whole_text(const std::string& url) {
  return "The content host answered a range request for " + url +
         " with the whole archive, without saying its length";
}

std::string other_bytes_text(const std::string& url) {
  return "The content host answered a range request for " + url + " with other bytes";
}

}  // namespace tolmo::updater
