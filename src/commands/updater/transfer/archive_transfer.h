// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "base/result.h"
#include "commands/updater/catalogue/download_plan.h"
#include "commands/updater/context/download_context.h"
#include "commands/updater/transfer/archive_file.h"
#include "platform/http_client.h"

namespace tolmo::updater {

// The requests of one archive's download, one after another, each with its
// answer's body written into the archive file: asks for the whole archive
// or for the rest after the bytes kept, judges the answer's head against
// the catalogue's length and the disk's free space, writes the body as it
// arrives (refusing bytes beyond the catalogue's length), sends one
// "Downloading v<version>…" progress event per piece, and says how the
// request ended. What to ask for next is the caller's (archive_download.h).
// Blocking, one thread.
class ArchiveTransfer {
 public:
  enum class End {
    Complete,   // the body ended normally
    Broke,      // the transfer broke off (the client failure text)
    WantWhole,  // the host did not answer the range as asked: a 416, or a 206 of another range
    Refused,    // a check of the catalogue's facts, or a write, failed: keep nothing
    Failed,     // any other failure: a status, a full disk, an answer without a head
  };
  struct Outcome {
    End end;
    std::string text = {};
  };

  // Called for an answer that carries the whole archive, once its length
  // and the space for it are checked and before any of its body is
  // written: opens the file emptied (ArchiveFile::open_emptied()). A
  // failure fails the request.
  using WholeAnswer = std::function<Result<void>(const platform::HttpResponseHead& head)>;

  ArchiveTransfer(const DownloadContext& context, const DownloadStep& step, ArchiveFile& file,
                  WholeAnswer whole_answer);

  // One request: for the bytes after the first `kept` ones when `kept` is
  // not 0 (with If-Range `validator`, which must then be given), else for
  // the whole archive. A 206 of exactly that range continues the file.
  Outcome fetch(std::uint64_t kept, const std::optional<std::string>& validator);

  // The whole archive's length when the catalogue does not give it (a
  // continued archive's resume record does): a 206 must end there.
  void expect_whole_size(std::uint64_t size) { m_whole_size = size; }

  // Whether some answer of this download had a 2xx head.
  bool answered() const { return m_answered; }
  // Whether the last request continued the file after kept bytes.
  bool continued() const { return m_continued; }

 private:
  Result<std::optional<platform::HttpClient::ChunkHandler>> open(
      const platform::HttpResponseHead& head, std::uint64_t kept);
  Result<bool> open_continued(const platform::HttpResponseHead& head, std::uint64_t kept);
  Result<void> open_whole(const platform::HttpResponseHead& head);
  tl::unexpected<std::string> refuse(std::string text);

  const DownloadContext& m_context;
  const DownloadStep& m_step;
  ArchiveFile& m_file;
  const WholeAnswer m_whole_answer;
  const std::string m_message;
  bool m_answered = false;
  bool m_continued = false;
  std::uint64_t m_whole_size = 0;  // 0: the catalogue's

  // Per request.
  bool m_file_open = false;
  bool m_wants_whole = false;
  bool m_refused = false;
  // The catalogue's length arrived on an answer that declared none: the
  // body is complete, whatever the connection does next.
  bool m_whole_length_in = false;
  bool m_declared = false;  // the answer declared its length
  std::optional<std::string> m_own_failure;
};

// "The download of URL has GOT bytes, the catalogue says WANT".
std::string length_error_text(const std::string& url, std::uint64_t got, std::uint64_t want);

}  // namespace tolmo::updater
