// SPDX-License-Identifier: MIT
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "child_process.h"

namespace tolmo::testing {

// Real HTTPS servers on loopback for tests, both run as helper processes and
// both certified by the demo services' CA, kept for the whole build in
// ${build}/test-certs. Start them from a test body; a failure to start is
// returned, a failure while talking to them is reported as a test failure.

// What a ScriptedServer saw of one request.
struct SeenRequest {
  std::string method;
  std::string path;
  std::vector<std::pair<std::string, std::string>> headers;  // as received, in order
  std::string body;
  int client_port = 0;

  // The first header of that name (any letter case), if any.
  std::optional<std::string> header(const std::string& name) const;
};

// A server whose answers the test sets per path (tests/support/
// scripted_https_server.py) and that reports every request it gets.
class ScriptedServer {
 public:
  // Plain: plain http, for tests of what must never reach such a server.
  enum class Scheme { Https, Plain };
  static Result<std::unique_ptr<ScriptedServer>> start(Scheme scheme = Scheme::Https);

  std::string url() const;  // "https://localhost:PORT" ("http://" when plain)
  int port() const { return m_port; }
  const std::string& ca_file() const { return m_ca_file; }

  struct Answer {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::optional<std::size_t> body_size;  // that many bytes of the pattern i % 251 instead
    bool truncate = false;                 // declare 100 bytes more than sent, then close
    bool endless = false;  // no declared length; blanks sent until the client hangs up
    // The body's length declared, its bytes sent one at a time, this many
    // milliseconds apart (the first at once), until the client hangs up.
    std::optional<int> drip_ms = std::nullopt;
  };
  // Later requests to `path` get `answer`.
  void answer(const std::string& path, const Answer& answer);
  void answer_json(const std::string& path, int status, const Json& body);
  // Later requests to `path` get 200 with the bytes of `file` (or, with
  // `truncate`, 100 bytes fewer than declared, then the connection closes).
  void answer_file(const std::string& path, const std::string& file, bool truncate = false);

  // Every request answered so far, oldest first (and taken off the list).
  std::vector<SeenRequest> take_requests();

 private:
  void sync();

  std::unique_ptr<ChildProcess> m_process;
  Scheme m_scheme = Scheme::Https;
  int m_port = 0;
  std::string m_ca_file;
  int m_next_sync = 1;
  std::vector<SeenRequest> m_seen;
};

// The demo services (tools/devserver/tolmo-devserver) on free ports, with a
// state directory of their own.
class DevServer {
 public:
  static Result<std::unique_ptr<DevServer>> start();

  const std::string& account_url() const { return m_account_url; }
  const std::string& content_url() const { return m_content_url; }
  const std::string& update_url() const { return m_update_url; }
  const std::string& ca_file() const { return m_ca_file; }

 private:
  TempDir m_state;
  std::unique_ptr<ChildProcess> m_process;
  std::string m_account_url;
  std::string m_content_url;
  std::string m_update_url;
  std::string m_ca_file;
};

// A port on 127.0.0.1 where nothing listens (bound, then released).
int unused_loopback_port();

// The demo services' certificate directory shared by the tests of one build.
std::string test_certificate_dir();

}  // namespace tolmo::testing
