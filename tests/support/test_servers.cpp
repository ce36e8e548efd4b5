// SPDX-License-Identifier: MIT
#include "test_servers.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>

#include <gtest/gtest.h>

namespace tolmo::testing {
namespace {

// Starts two Python server scripts as child processes for tests and talks to them in JSON lines.
// Each start() launches its script, waits for the line with a "ready" member and takes the port or
// ports and the CA file from it. Scripted answers then travel as commands on the child's input,
// each followed by sync(), which waits for a numbered acknowledgement. Requests the server reports
// along the way are gathered in m_seen during that wait, and take_requests() hands them over.
bool equals_ignoring_case(const std::string& a, const std::string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// Malformed text gives a discarded value instead of an exception; is_object() is false for it, so
// callers test that before reading members.
Json parse_line(const std::string& line) { return Json::parse(line, nullptr, false); }

bool has_member(const std::string& line, const char* key) {
  Json value = parse_line(line);
  return value.is_object() && value.contains(key);
}

// Debian's interpreter when it is there: version managers put slow shims
// first on PATH.
std::string python() {
  return access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
}

}  // namespace

// With repeated headers the first one wins. An absent header gives nullopt, which differs from one
// present with an empty value.
std::optional<std::string> SeenRequest::header(const std::string& name) const {
  for (const auto& [key, value] : headers) {
    if (equals_ignoring_case(key, name)) return value;
  }
  return std::nullopt;
}

std::string test_certificate_dir() { return std::string(TOLMO_BINARY_DIR) + "/test-certs"; }

Result<std::unique_ptr<ScriptedServer>> ScriptedServer::start(Scheme scheme) {
  std::unique_ptr<ScriptedServer> server(new ScriptedServer());
  server->m_scheme = scheme;
  std::vector<std::string> argv = {
      python(), std::string(TOLMO_SOURCE_DIR) + "/tests/support/scripted_https_server.py",
      "--cert-dir", test_certificate_dir()};
  if (scheme == Scheme::Plain) argv.push_back("--plain");
  TRY_ASSIGN(server->m_process, ChildProcess::start({argv, {}, ProcessGroup::Inherit}));
  // The port is not chosen here, so nothing can connect before this line arrives. On failure the
  // early return destroys `server`, and the child with it.
  TRY_ASSIGN(std::string line, server->m_process->wait_for_line(
                                   [](const std::string& l) { return has_member(l, "ready"); }));
  Json ready = parse_line(line);
  server->m_port = ready["port"].get<int>();
  server->m_ca_file = ready["ca"].get<std::string>();
  return server;
}

std::string ScriptedServer::url() const {
  return (m_scheme == Scheme::Plain ? "http://localhost:" : "https://localhost:") +
         std::to_string(m_port);
}

// Only the file's name goes through the pipe, so the file must be readable by the server process.
void ScriptedServer::answer_file(const std::string& path, const std::string& file, bool truncate) {
  Json command = {{"op", "answer"},           {"path", path},      {"status", 200},
                  {"headers", Json::array()}, {"body_file", file}, {"truncate", truncate}};
  if (auto sent = m_process->send_line(command.dump()); !sent) {
    ADD_FAILURE() << "scripted server: " << sent.error();
    return;
  }
  sync();
}

void ScriptedServer::answer(const std::string& path, const Answer& answer) {
  Json command = {{"op", "answer"}, {"path", path}, {"status", answer.status}};
  // Starts as an array so that no headers gives [] and not null. Each header becomes a [name,
  // value] pair, which keeps the order and repeated names that an object would lose.
  Json headers = Json::array();
  for (const auto& [name, value] : answer.headers) headers.push_back({name, value});
  command["headers"] = headers;
  // A set body_size takes precedence: answer.body is then not sent at all.
  if (answer.body_size) {
    command["body_size"] = *answer.body_size;
  } else {
    command["body"] = answer.body;
  }
  command["truncate"] = answer.truncate;
  command["endless"] = answer.endless;
  if (answer.drip_ms) command["drip_ms"] = *answer.drip_ms;
  if (auto sent = m_process->send_line(command.dump()); !sent) {
    ADD_FAILURE() << "scripted server: " << sent.error();
    return;
  }
  sync();
}

void ScriptedServer::answer_json(const std::string& path, int status, const Json& body) {
  answer(path, {status, {{"Content-Type", "application/json"}}, body.dump(), {}, false});
}

// Sends a marker with a fresh id and reads lines until the matching acknowledgement. With id 7,
// two request lines followed by {"ack":7} add two entries to m_seen and end the wait. Because ids
// differ, a late acknowledgement from a sync that timed out cannot end a later one.
void ScriptedServer::sync() {
  int id = m_next_sync++;
  if (auto sent = m_process->send_line(Json{{"op", "sync"}, {"id", id}}.dump()); !sent) {
    ADD_FAILURE() << "scripted server: " << sent.error();
    return;
  }
  auto acked = m_process->wait_for_line([&](const std::string& line) {
    Json value = parse_line(line);
    if (!value.is_object()) return false;
    if (value.contains("request")) {
      const Json& seen = value["request"];
      SeenRequest request;
      request.method = seen["method"].get<std::string>();
      request.path = seen["path"].get<std::string>();
      request.body = seen["body"].get<std::string>();
      request.client_port = seen["client_port"].get<int>();
      for (const auto& header : seen["headers"]) {
        request.headers.emplace_back(header[0].get<std::string>(), header[1].get<std::string>());
      }
      m_seen.push_back(std::move(request));
      // False keeps the wait going; the line itself is dropped, so the copy in m_seen is the only
      // record of the request.
      return false;
    }
    // A line without "ack" counts as 0, so an id of 0 would match any such line.
    return value.value("ack", 0) == id;
  });
  if (!acked) ADD_FAILURE() << "scripted server: " << acked.error();
}

// Syncing first collects the requests reported before the acknowledgement. The exchange empties
// m_seen, so each request is returned once.
std::vector<SeenRequest> ScriptedServer::take_requests() {
  sync();
  return std::exchange(m_seen, {});
}

Result<std::unique_ptr<DevServer>> DevServer::start() {
  std::unique_ptr<DevServer> server(new DevServer());
  // Ports are given as 0 and the real numbers read from the ready line, so parallel runs need not
  // agree on fixed ones.
  TRY_ASSIGN(
      server->m_process,
      ChildProcess::start(
          {{python(), std::string(TOLMO_SOURCE_DIR) + "/tools/devserver/tolmo-devserver",
            "--state-dir", server->m_state.path().string(), "--cert-dir", test_certificate_dir(),
            "--port-account", "0", "--port-content", "0", "--port-update", "0",
            // The key the build trusts its catalogue with (content_key.cmake).
            "--content-signing-key", TOLMO_BINARY_DIR "/content-key/development.key"},
           {},
           ProcessGroup::Inherit}));
  TRY_ASSIGN(std::string line, server->m_process->wait_for_line(
                                   [](const std::string& l) { return has_member(l, "ready"); }));
  Json ready = parse_line(line);
  auto url = [&](const char* name) {
    return "https://localhost:" + std::to_string(ready["ports"][name].get<int>());
  };
  server->m_account_url = url("account");
  server->m_content_url = url("content");
  server->m_update_url = url("update");
  server->m_ca_file = ready["ca"].get<std::string>();
  return server;
}

// Binding with sin_port left at 0 makes the kernel pick a free port, which getsockname() then
// reads back. Gives 0 when any step fails. The socket is closed before returning, so the port is
// not reserved for the caller.
int unused_loopback_port() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  int port = 0;
  if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  if (fd >= 0) close(fd);
  return port;
}

}  // namespace tolmo::testing
