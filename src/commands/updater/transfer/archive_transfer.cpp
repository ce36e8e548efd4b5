// SPDX-License-Identifier: MIT
#include "commands/updater/transfer/archive_transfer.h"

#include <utility>

#include "commands/updater/context/progress.h"
#include "commands/updater/folder/disk_space.h"
#include "commands/updater/transfer/resume_record.h"

namespace tolmo::updater {

std::string length_error_text(const std::string& url, std::uint64_t got, std::uint64_t want) {
  return "The download of " + url + " has " + std::to_string(got) + " bytes, the catalogue says " +
         std::to_string(want);
}

ArchiveTransfer::ArchiveTransfer(const DownloadContext& context, const DownloadStep& step,
                                 ArchiveFile& file, WholeAnswer whole_answer)
    : m_context(context),
      m_step(step),
      m_file(file),
      m_whole_answer(std::move(whole_answer)),
      m_message("Downloading v" + step.version + "\u2026") {}

ArchiveTransfer::Outcome ArchiveTransfer::fetch(std::uint64_t kept,
                                                const std::optional<std::string>& validator) {
  m_own_failure.reset();
  m_refused = false;
  m_wants_whole = false;
  m_continued = false;
  m_whole_length_in = false;
  m_declared = false;
  const bool ranged = kept > 0;
  platform::HttpRequest request;
  request.url = m_step.url;
  request.stop = m_context.stop;
  if (ranged) {
    request.headers.push_back({"Range", "bytes=" + std::to_string(kept) + "-"});
    request.headers.push_back({"If-Range", *validator});
  }
  auto open_body = [&](const platform::HttpResponseHead& head)
      -> Result<std::optional<platform::HttpClient::ChunkHandler>> {
    auto opened = open(head, kept);
    if (!opened) m_own_failure = opened.error();
    return opened;
  };
  auto streamed = m_context.client.stream(request, m_context.limits, open_body);
  Result<void> closed = m_file.close();
  if (m_wants_whole) return {End::WantWhole};
  if (m_whole_length_in && closed) {
    m_file.tell_held();
    return {End::Complete};
  }
  if (!streamed && m_refused) return {End::Refused, streamed.error()};
  // The file could not take what was received.
  if (!closed) return {End::Refused, closed.error()};
  if (m_file_open) m_file.tell_held();
  if (!streamed) {
    if (m_own_failure) return {End::Failed, streamed.error()};
    return {End::Broke, streamed.error()};
  }
  // A transfer that succeeds has had its head accepted.
  if (!m_file_open) return {End::Failed, platform::sending_error_text(m_step.url)};
  // A body without a declared length ends where the connection closed: a
  // pinned archive cut short there broke off, as any other cut.
  if (!m_declared && m_step.sha256 && m_step.size && m_file.held() < *m_step.size) {
    return {End::Broke, platform::sending_error_text(m_step.url)};
  }
  return {End::Complete};
}

// Takes the head of an answer: where its body goes, or why not.
Result<std::optional<platform::HttpClient::ChunkHandler>> ArchiveTransfer::open(
    const platform::HttpResponseHead& head, std::uint64_t kept) {
  m_file_open = false;
  const bool ranged = kept > 0;
  // The range could not be served from what this host has now.
  if (ranged && head.status == 416) {
    m_wants_whole = true;
    return std::nullopt;
  }
  if (head.status < 200 || head.status > 299) {
    return Err(platform::http_status_error_text(head.status, m_step.url));
  }
  m_answered = true;
  std::uint64_t total = 0;
  if (ranged && head.status == 206) {
    TRY_ASSIGN(bool continued, open_continued(head, kept));
    if (!continued) {
      m_wants_whole = true;
      return std::nullopt;
    }
    total = m_step.size.value_or(m_whole_size);
  } else {
    TRY(open_whole(head));
    total = head.content_length.value_or(0);
  }
  m_file_open = true;
  m_declared = head.content_length.has_value();
  return platform::HttpClient::ChunkHandler([this, total](std::string_view chunk) -> Result<void> {
    // Without a declared length, a body that runs on is cut off here
    // rather than written to the end.
    if (m_step.size && chunk.size() > *m_step.size - m_file.held()) {
      return refuse("The download of " + m_step.url + " has more bytes than the " +
                    std::to_string(*m_step.size) + " the catalogue says");
    }
    if (auto written = m_file.append(chunk); !written) return refuse(written.error());
    emit_progress(m_context.events, ProgressPhase::Downloading, m_file.held(), total, m_message);
    // Without a declared length, a connection kept open after the last
    // byte would otherwise hold the transfer until the stall limit.
    if (!m_declared && m_step.size && m_file.held() == *m_step.size) {
      m_whole_length_in = true;
      return Err("the archive is complete");
    }
    return {};
  });
}

// A 206 answer to the range asked for: the body is appended to the kept
// bytes. Returns false when the answer holds some other range.
Result<bool> ArchiveTransfer::open_continued(const platform::HttpResponseHead& head,
                                             std::uint64_t kept) {
  const std::uint64_t size = m_step.size.value_or(m_whole_size);
  if (size <= kept) return false;
  auto range = parse_content_range(head.header("content-range").value_or(""));
  if (!range || range->first != kept || range->last != size - 1 ||
      (range->complete && *range->complete != size) ||
      (head.content_length && *head.content_length != size - kept)) {
    return false;
  }
  // Only what is still to come needs room.
  TRY(check_free_space(m_file.path().parent_path(), size - kept));
  if (auto opened = m_file.open_kept(kept); !opened) return refuse(opened.error());
  m_continued = true;
  return true;
}

// Any other 2xx answer carries the whole archive.
Result<void> ArchiveTransfer::open_whole(const platform::HttpResponseHead& head) {
  if (m_step.size && head.content_length && *head.content_length != *m_step.size) {
    return refuse(length_error_text(m_step.url, *head.content_length, *m_step.size));
  }
  // Without a declared length, the catalogue's says what is coming.
  TRY(check_download_space(m_file.path(), head.content_length.value_or(m_step.size.value_or(0))));
  return m_whole_answer(head);
}

tl::unexpected<std::string> ArchiveTransfer::refuse(std::string text) {
  m_refused = true;
  return Err(std::move(text));
}

}  // namespace tolmo::updater
