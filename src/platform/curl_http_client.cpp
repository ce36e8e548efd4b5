// SPDX-License-Identifier: MIT
#include "platform/curl_http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string_view>

#include "platform/transfer_budget.h"

namespace tolmo::platform {
namespace {

constexpr long kReceiveBufferBytes = 256 * 1024;

// libcurl wants one global initialisation before any handle exists; it is
// not safe to race, so the first client does it exactly once.
void init_curl_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) std::abort();
  });
}

// libcurl falls back to a built-in connect limit of 300 s when none is set
// and takes at most INT_MAX milliseconds; that (24 days) stands in for
// "none", the kernel gives up on a silent peer long before.
constexpr long kNoConnectLimitSeconds = INT_MAX / 1000;
constexpr long kMaxRedirects = 10;

bool is_token_char(char c) {
  // RFC 9110 "tchar": header names and methods are made of these alone.
  static constexpr std::string_view kExtra = "!#$%&'*+-.^_`|~";
  return std::isalnum(static_cast<unsigned char>(c)) || kExtra.find(c) != std::string_view::npos;
}

bool is_token(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), is_token_char);
}

std::string lowercase_prefix(std::string_view text, std::size_t length) {
  auto lower = std::string(text.substr(0, length));
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return lower;
}

bool is_https(std::string_view url) { return lowercase_prefix(url, 8) == "https://"; }

bool has_allowed_scheme(std::string_view url) {
  return is_https(url) || lowercase_prefix(url, 7) == "http://";
}

bool is_valid_url(const std::string& url) {
  if (!has_allowed_scheme(url)) return false;
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> parsed(curl_url(), curl_url_cleanup);
  if (!parsed) return false;
  return curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) == CURLUE_OK;
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view trim_blanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' ||
                           text.back() == '\n')) {
    text.remove_suffix(1);
  }
  return text;
}

// State shared with libcurl's callbacks for one transfer. libcurl hands over
// the header lines of every response it sees (interim 1xx answers and
// redirects included); the head of the final response is the one reported.
//
// Which 3xx answer libcurl follows is libcurl's decision (an empty or
// missing Location, an unusual status, ...), so it is not guessed from the
// headers: a 3xx head waits until libcurl shows what it does with it. Its
// body reaching the write callback (libcurl skips the body of a redirect it
// follows), or the transfer ending on it, makes it the final answer; the
// status line of a next response means it was followed.
struct Transfer {
  CURL* curl = nullptr;
  const HttpClient::BodyOpener* open_body = nullptr;
  TransferBudget* budget = nullptr;  // none: received bytes pass unpaced
  std::stop_token stop;
  bool used_tls = false;  // some request of this transfer went over https
  bool stopped = false;   // the stop token ended the transfer
  bool left_tls = false;  // a redirect after https led to plain http

  HttpResponseHead head;
  bool head_ended = false;                       // the blank line after the head was seen
  bool head_done = false;                        // the final head went to the opener
  bool stopped_before_body = false;              // the opener asked to stop
  std::optional<HttpClient::ChunkHandler> body;  // where the final body goes
  std::optional<std::string> abort_text;         // a handler's own failure

  void start_response(std::string_view status_line) {
    head = {};
    head_ended = false;
    // "HTTP/1.1 200 OK" or "HTTP/2 200"
    auto space = status_line.find(' ');
    if (space == std::string_view::npos) return;
    auto code = status_line.substr(space + 1, 3);
    int status = 0;
    auto [end, ec] = std::from_chars(code.data(), code.data() + code.size(), status);
    if (ec == std::errc() && end == code.data() + code.size()) head.status = status;
  }

  void header_line(std::string_view line) {
    auto colon = line.find(':');
    if (colon == std::string_view::npos) return;
    auto name = line.substr(0, colon);
    auto value = trim_blanks(line.substr(colon + 1));
    head.headers.push_back({std::string(name), std::string(value)});
    if (equals_ignoring_case(name, "content-length")) {
      std::uint64_t length = 0;
      auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), length);
      if (ec == std::errc() && end == value.data() + value.size()) head.content_length = length;
    }
  }

  bool is_interim() const { return head.status >= 100 && head.status < 200; }
  bool may_be_followed() const { return head.status >= 300 && head.status < 400; }

  // Hands the head in hand to the opener as the final one. Returns false to
  // make libcurl stop the transfer.
  bool accept_head() {
    head_done = true;
    auto opened = (*open_body)(head);
    if (!opened) {
      abort_text = opened.error();
      return false;
    }
    if (!*opened) {
      stopped_before_body = true;
      return false;
    }
    body = std::move(**opened);
    return true;
  }

  // Returns false to make libcurl stop the transfer.
  bool end_of_headers() {
    head_ended = true;
    if (is_interim() || may_be_followed()) return true;
    return accept_head();
  }

  // A 3xx head whose fate libcurl has not yet shown, once the transfer has
  // ended on it: libcurl did not follow it.
  bool has_unclaimed_head() const { return !head_done && head_ended && !is_interim(); }
};

size_t on_header_data(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  size_t length = size * count;
  std::string_view line(data, length);
  if (transfer->head_done) return length;  // trailers
  if (transfer->stop.stop_requested()) {
    transfer->stopped = true;
    return 0;
  }
  if (line.starts_with("HTTP/")) {
    transfer->start_response(trim_blanks(line));
  } else if (trim_blanks(line).empty()) {
    if (!transfer->end_of_headers()) return 0;
  } else {
    transfer->header_line(line);
  }
  return length;
}

size_t on_body_data(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  size_t length = size * count;
  // Body bytes come only for an answer libcurl does not follow.
  if (transfer->has_unclaimed_head() && !transfer->accept_head()) {
    return CURL_WRITEFUNC_ERROR;
  }
  // A body without a complete head before it is a broken answer.
  if (!transfer->body) return CURL_WRITEFUNC_ERROR;
  if (transfer->stop.stop_requested()) {
    transfer->stopped = true;
    return CURL_WRITEFUNC_ERROR;
  }
  auto pass = [&](std::string_view piece) {
    auto accepted = (*transfer->body)(piece);
    if (!accepted) transfer->abort_text = accepted.error();
    return accepted.has_value();
  };
  TransferBudget* budget = transfer->budget;
  if (budget == nullptr || !budget->limited()) {
    return pass(std::string_view(data, length)) ? length : CURL_WRITEFUNC_ERROR;
  }
  // Under a limit the piece goes on in slices, each once the budget allows
  // it. While this waits libcurl reads nothing, so the socket's buffer fills
  // and TCP holds the sender back.
  for (std::string_view rest(data, length); !rest.empty();) {
    auto slice = rest.substr(0, budget->piece_bytes());
    if (!budget->take(slice.size(), transfer->stop)) {
      transfer->stopped = true;
      return CURL_WRITEFUNC_ERROR;
    }
    if (!pass(slice)) return CURL_WRITEFUNC_ERROR;
    rest.remove_prefix(slice.size());
  }
  return length;
}

// Called before each request goes out on its connection, the first and every
// followed redirect. Once a transfer has been on https, a request over plain
// http is refused before a byte of it is sent.
int on_prerequest(void* user, char*, char*, int, int) {
  auto* transfer = static_cast<Transfer*>(user);
  const char* scheme = nullptr;
  if (curl_easy_getinfo(transfer->curl, CURLINFO_SCHEME, &scheme) != CURLE_OK ||
      scheme == nullptr) {
    return CURL_PREREQFUNC_ABORT;
  }
  bool tls = equals_ignoring_case(scheme, "https");
  if (!tls && transfer->used_tls) {
    transfer->left_tls = true;
    return CURL_PREREQFUNC_ABORT;
  }
  transfer->used_tls = transfer->used_tls || tls;
  return CURL_PREREQFUNC_OK;
}

// Whether a transfer failed because a redirect from https led to plain
// http: refused by the pre-request check, or by libcurl itself before it
// connected (the redirect's protocol is not allowed), the 3xx head with
// its http Location still in hand.
bool left_tls(const Transfer& transfer, bool started_on_tls) {
  if (transfer.left_tls) return true;
  if (!started_on_tls || transfer.head_done || transfer.head.status < 300 ||
      transfer.head.status >= 400) {
    return false;
  }
  auto location = transfer.head.header("location");
  return location && location->size() >= 5 && equals_ignoring_case(location->substr(0, 5), "http:");
}

struct CurlHandleDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct CurlListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
struct CurlMultiDeleter {
  void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};

// libcurl waits on the network at most this long before looking again; the
// stop token's wake-up ends such a wait at once.
constexpr int kPollMilliseconds = 1000;

// Runs the transfer. A request that can be stopped runs on a multi handle
// of its own (as curl_easy_perform does inside), so that a stop request can
// wake the wait and end it; a stopped transfer is taken off the multi handle
// unfinished, and dropping the easy handle then closes its connection. One
// that cannot be stopped takes libcurl's own loop.
CURLcode perform(CURL* curl, Transfer& transfer) {
  if (!transfer.stop.stop_possible()) return curl_easy_perform(curl);
  if (transfer.stop.stop_requested()) {
    transfer.stopped = true;
    return CURLE_OK;
  }
  std::unique_ptr<CURLM, CurlMultiDeleter> multi(curl_multi_init());
  if (!multi || curl_multi_add_handle(multi.get(), curl) != CURLM_OK) return CURLE_FAILED_INIT;
  CURLcode code = CURLE_OK;
  bool finished = false;
  {
    // Destroyed before the multi handle: afterwards no wake-up can reach it.
    std::stop_callback wake(transfer.stop, [m = multi.get()] { curl_multi_wakeup(m); });
    while (true) {
      int running = 0;
      if (curl_multi_perform(multi.get(), &running) != CURLM_OK) {
        code = CURLE_FAILED_INIT;
        break;
      }
      if (running == 0) {
        finished = true;
        break;
      }
      if (transfer.stopped || transfer.stop.stop_requested()) {
        transfer.stopped = true;
        break;
      }
      if (curl_multi_poll(multi.get(), nullptr, 0, kPollMilliseconds, nullptr) != CURLM_OK) {
        code = CURLE_FAILED_INIT;
        break;
      }
    }
  }
  if (finished) {
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi.get(), &left)) {
      if (message->msg == CURLMSG_DONE) code = message->data.result;
    }
  }
  curl_multi_remove_handle(multi.get(), curl);
  return code;
}

}  // namespace

CurlHttpClient::CurlHttpClient() : CurlHttpClient(Options{}) {}

CurlHttpClient::CurlHttpClient(Options options) : m_options(std::move(options)) {
  init_curl_once();
}

Result<HttpResponseHead> CurlHttpClient::stream(const HttpRequest& request,
                                                const TransferLimits& limits,
                                                const BodyOpener& open_body) {
  // Everything that could make the request malformed is checked before a
  // single byte goes out.
  if (!is_token(request.method) || !is_valid_url(request.url)) return Err(kBuilderErrorText);
  for (const auto& header : request.headers) {
    if (!is_token(header.name) || !is_sendable_header_value(header.value)) {
      return Err(kBuilderErrorText);
    }
  }

  std::unique_ptr<CURL, CurlHandleDeleter> handle(curl_easy_init());
  if (!handle) return Err(sending_error_text(request.url));
  CURL* curl = handle.get();

  // libcurl adds a form Content-Type to every POST and may add
  // "Expect: 100-continue"; an empty value removes a header it would add.
  // Headers given by the caller replace libcurl's own of the same name.
  std::unique_ptr<curl_slist, CurlListDeleter> header_list;
  auto append = [&](const std::string& line) -> bool {
    curl_slist* extended = curl_slist_append(header_list.get(), line.c_str());
    if (extended == nullptr) return false;
    (void)header_list.release();
    header_list.reset(extended);
    return true;
  };
  auto caller_sets = [&](std::string_view name) {
    return std::any_of(request.headers.begin(), request.headers.end(),
                       [&](const HttpHeader& h) { return equals_ignoring_case(h.name, name); });
  };
  bool listed = true;
  for (const auto& header : request.headers) {
    // "Name:" alone would remove the header; "Name;" sends it with an empty value.
    listed = listed &&
             append(header.value.empty() ? header.name + ";" : header.name + ": " + header.value);
  }
  if (!caller_sets("Content-Type")) listed = listed && append("Content-Type:");
  if (!caller_sets("Expect")) listed = listed && append("Expect:");
  if (!listed) return Err(kBuilderErrorText);

  Transfer transfer;
  transfer.curl = curl;
  transfer.open_body = &open_body;
  transfer.budget = m_options.budget;
  transfer.stop = request.stop;

  bool configured = true;
  auto set = [&](CURLoption option, auto value) {
    configured = configured && curl_easy_setopt(curl, option, value) == CURLE_OK;
  };
  set(CURLOPT_URL, request.url.c_str());
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  // No request leaves TLS: a redirect from https goes to https alone. libcurl
  // refuses such a redirect before connecting when the request starts on
  // https; the pre-request check covers a later https hop (http to https to
  // http). A refused redirect fails like any transfer.
  set(CURLOPT_REDIR_PROTOCOLS_STR, is_https(request.url) ? "https" : "http,https");
  set(CURLOPT_PREREQFUNCTION, on_prerequest);
  set(CURLOPT_PREREQDATA, &transfer);
  set(CURLOPT_FOLLOWLOCATION, 1L);
  set(CURLOPT_MAXREDIRS, kMaxRedirects);
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);
  // The extra file is added to what libcurl trusts: the system's hashed
  // certificate directory (CAPATH) stays in force beside it.
  if (!m_options.extra_ca_file.empty()) set(CURLOPT_CAINFO, m_options.extra_ca_file.c_str());
  set(CURLOPT_FORBID_REUSE, 1L);
  set(CURLOPT_FRESH_CONNECT, 1L);
  set(CURLOPT_SSL_SESSIONID_CACHE, 0L);
  set(CURLOPT_DNS_CACHE_TIMEOUT, 0L);
  set(CURLOPT_CONNECTTIMEOUT,
      limits.connect_timeout_seconds > 0 ? limits.connect_timeout_seconds : kNoConnectLimitSeconds);
  if (limits.low_speed_bytes_per_second > 0 && limits.low_speed_seconds > 0) {
    set(CURLOPT_LOW_SPEED_LIMIT, limits.low_speed_bytes_per_second);
    set(CURLOPT_LOW_SPEED_TIME, limits.low_speed_seconds);
  }
  if (limits.total_seconds > 0) set(CURLOPT_TIMEOUT, limits.total_seconds);
  set(CURLOPT_HTTPHEADER, header_list.get());
  set(CURLOPT_HEADERFUNCTION, on_header_data);
  set(CURLOPT_HEADERDATA, &transfer);
  set(CURLOPT_WRITEFUNCTION, on_body_data);
  // Bodies arrive in pieces of up to this size: against libcurl's 16 KiB,
  // a game archive then takes a sixteenth of the calls, writes and progress
  // events.
  set(CURLOPT_BUFFERSIZE, kReceiveBufferBytes);
  set(CURLOPT_WRITEDATA, &transfer);

  if (request.method == "GET") {
    set(CURLOPT_HTTPGET, 1L);
  } else if (request.method == "HEAD") {
    set(CURLOPT_NOBODY, 1L);
  } else {
    set(CURLOPT_POST, 1L);
    const char* body = request.body ? request.body->data() : "";
    set(CURLOPT_POSTFIELDSIZE_LARGE,
        static_cast<curl_off_t>(request.body ? request.body->size() : 0));
    set(CURLOPT_POSTFIELDS, body);
    if (request.method != "POST") set(CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  if (request.body && (request.method == "GET" || request.method == "HEAD")) {
    configured = false;  // this client sends no body with GET or HEAD
  }
  if (!configured) return Err(kBuilderErrorText);

  CURLcode code = perform(curl, transfer);
  if (transfer.stopped) return Err(kTransferStoppedText);
  if (transfer.abort_text) return Err(*transfer.abort_text);
  if (transfer.stopped_before_body) return transfer.head;
  if (code != CURLE_OK && left_tls(transfer, is_https(request.url))) {
    return Err(redirected_to_http_text(request.url));
  }
  if (code != CURLE_OK) return Err(sending_error_text(request.url));
  // The transfer ended on a 3xx without a body: the final answer after all.
  if (transfer.has_unclaimed_head()) {
    (void)transfer.accept_head();
    if (transfer.abort_text) return Err(*transfer.abort_text);
    return transfer.head;
  }
  // libcurl hands every complete head to the header callback, so a finished
  // transfer without one is a broken answer.
  if (!transfer.head_done) return Err(sending_error_text(request.url));
  return transfer.head;
}

}  // namespace tolmo::platform
