// SPDX-License-Identifier: MIT
#pragma once

// Helpers for the updater tests: scratch directories, file trees, ZIP
// fixtures made by Python's zipfile, child processes, and the loopback
// servers the download run talks to (nginx from Debian here, and
// content_host.h). Everything runs on loopback and is cleaned up by
// destructors; children are ended by their own pid only.

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/json.h"
#include "bridge/event_hub.h"

extern char** environ;

namespace tolmo::test {
namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "tolmo-updater-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    m_path = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    fs::remove_all(m_path, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return m_path; }

 private:
  fs::path m_path;
};

inline void write_file(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

inline std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

inline unsigned mode_of(const fs::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return 0;
  return info.st_mode & 07777;
}

// Every entry under `root` as "d", "f MODE CONTENT" or "l TARGET", keyed by
// its path relative to `root`. Links are described, never followed.
inline std::map<std::string, std::string> snapshot_tree(const fs::path& root) {
  std::map<std::string, std::string> tree;
  if (!fs::exists(root)) return tree;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    std::string relative = fs::relative(it->path(), root).string();
    auto status = it->symlink_status();
    if (fs::is_symlink(status)) {
      tree[relative] = "l " + fs::read_symlink(it->path()).string();
    } else if (fs::is_directory(status)) {
      tree[relative] = "d";
    } else {
      char mode[8];
      std::snprintf(mode, sizeof mode, "%04o", mode_of(it->path()));
      tree[relative] = std::string("f ") + mode + " " + read_file(it->path());
    }
  }
  return tree;
}

// A ZIP archive with the given entries in order; a name ending in "/" is a
// folder entry.
using ZipEntries = std::vector<std::pair<std::string, std::string>>;

inline void make_zip(const fs::path& path, const ZipEntries& entries) {
  Json listing = Json::array();
  for (const auto& [name, content] : entries) listing.push_back({name, content});
  fs::create_directories(path.parent_path());
  fs::path entries_file = path.string() + ".listing.json";
  write_file(entries_file, listing.dump());
  std::string command =
      "/usr/bin/python3 -c 'import json,sys,zipfile\n"
      "listing=json.load(open(sys.argv[1]))\n"
      "with zipfile.ZipFile(sys.argv[2],\"w\",zipfile.ZIP_DEFLATED) as z:\n"
      "  [z.writestr(n,c) for n,c in listing]' '" +
      entries_file.string() + "' '" + path.string() + "'";
  if (std::system(command.c_str()) != 0) throw std::runtime_error("zip fixture failed");
  fs::remove(entries_file);
}

// A child process, ended (SIGKILL) and reaped by the destructor unless
// waited for first.
class Child {
 public:
  // Pipe: the child's standard output is read through stdout_fd().
  enum class Output { Inherit, Pipe, Discard };

  Child(const std::vector<std::string>& argv, Output output = Output::Inherit) {
    std::vector<char*> args;
    for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    int pipe_fds[2] = {-1, -1};
    if (output == Output::Pipe) {
      if (::pipe2(pipe_fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
      posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
    } else if (output == Output::Discard) {
      posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    }
    int spawned = ::posix_spawnp(&m_pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (pipe_fds[1] >= 0) ::close(pipe_fds[1]);
    m_stdout = pipe_fds[0];
    if (spawned != 0) throw std::runtime_error("cannot start " + argv[0]);
  }
  ~Child() {
    if (m_pid > 0) {
      ::kill(m_pid, SIGKILL);
      ::waitpid(m_pid, nullptr, 0);
    }
    if (m_stdout >= 0) ::close(m_stdout);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return m_pid; }
  int stdout_fd() const { return m_stdout; }

  // One line of the child's output (without the newline); empty at the end.
  std::string read_line() {
    std::string line;
    char c;
    while (::read(m_stdout, &c, 1) == 1 && c != '\n') line.push_back(c);
    return line;
  }
  std::string read_all() {
    std::string text;
    char buffer[4096];
    ssize_t got;
    while ((got = ::read(m_stdout, buffer, sizeof buffer)) > 0) text.append(buffer, got);
    return text;
  }

  // The exit status, or -signal when a signal ended it.
  int wait() {
    int status = 0;
    ::waitpid(m_pid, &status, 0);
    m_pid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
  }
  // Non-blocking: true once the child has ended (its status is then in `status`).
  bool poll(int& status) {
    int raw = 0;
    if (::waitpid(m_pid, &raw, WNOHANG) != m_pid) return false;
    m_pid = -1;
    status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -WTERMSIG(raw);
    return true;
  }
  // Never once reaped: kill(-1) would signal every process there is.
  void kill_now() {
    if (m_pid > 0) ::kill(m_pid, SIGKILL);
  }

 private:
  pid_t m_pid = -1;
  int m_stdout = -1;
};

inline int free_loopback_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

inline bool port_accepts(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return connected;
}

// One request a test host answered, as its log tells it.
struct HostRequest {
  std::string path;
  int status = 0;
  std::uint64_t sent = 0;  // body bytes
  std::string range;       // the request's Range and If-Range, empty when absent
  std::string if_range;
  std::string accept_encoding;  // the request's, empty when absent (or not logged)
  std::string content_range;    // the answer's, empty when absent (or not logged)
  // The content host's: seconds since it started, when the request's head
  // was read and when its answer ended.
  double start = 0, end = 0;
};

// A request as a log line tells it (nginx's and the content host's name the
// same members).
inline HostRequest host_request(const Json& entry) {
  HostRequest request;
  request.path = entry.value("path", "");
  request.status = entry.value("status", 0);
  request.sent = entry.value("sent", std::uint64_t{0});
  auto text = [&](const char* name) {
    auto found = entry.find(name);
    return found != entry.end() && found->is_string() ? found->get<std::string>() : "";
  };
  request.range = text("range");
  request.if_range = text("if_range");
  request.accept_encoding = text("accept_encoding");
  request.content_range = text("content_range");
  request.start = entry.value("start", 0.0);
  request.end = entry.value("end", 0.0);
  return request;
}

inline std::vector<HostRequest> read_host_requests(const fs::path& log,
                                                   const std::string& path_prefix = "/mac/") {
  std::vector<HostRequest> requests;
  std::ifstream in(log);
  std::string line;
  while (std::getline(in, line)) {
    Json entry = Json::parse(line, nullptr, false);
    if (!entry.is_object()) continue;
    HostRequest request = host_request(entry);
    if (request.path.starts_with(path_prefix)) requests.push_back(std::move(request));
  }
  return requests;
}

// nginx with a private prefix on a free loopback port, serving `root` with
// Content-Length (and ranges, ETag and Last-Modified, as nginx does), the
// same files under /chunked/ without a declared length (chunked encoding),
// under /no-etag/ without an ETag and under /whole/ without ranges.
class Nginx {
 public:
  explicit Nginx(const fs::path& root) {
    fs::path prefix = m_prefix.path();
    fs::create_directories(prefix / "tmp");
    for (int attempt = 0; attempt < 5; ++attempt) {
      m_port = free_loopback_port();
      std::string p = prefix.string();
      write_file(prefix / "nginx.conf",
                 "daemon off;\nmaster_process off;\nworker_processes 1;\n"
                 "error_log " +
                     p + "/error.log;\npid " + p +
                     "/nginx.pid;\n"
                     "events { worker_connections 256; }\n"
                     "http {\n"
                     "  log_format requests escape=json '{\"path\":\"$uri\",\"status\":$status,"
                     "\"sent\":$body_bytes_sent,\"range\":\"$http_range\","
                     "\"if_range\":\"$http_if_range\"}';\n"
                     "  access_log " +
                     p +
                     "/access.log requests;\n"
                     "  client_body_temp_path " +
                     p +
                     "/tmp/body;\n"
                     "  proxy_temp_path " +
                     p +
                     "/tmp/proxy;\n"
                     "  fastcgi_temp_path " +
                     p +
                     "/tmp/fastcgi;\n"
                     "  uwsgi_temp_path " +
                     p +
                     "/tmp/uwsgi;\n"
                     "  scgi_temp_path " +
                     p +
                     "/tmp/scgi;\n"
                     "  default_type application/octet-stream;\n  sendfile on;\n"
                     "  server {\n    listen 127.0.0.1:" +
                     std::to_string(m_port) +
                     ";\n"
                     "    root " +
                     root.string() +
                     ";\n"
                     // SSI drops the length and answers chunked.
                     "    location /chunked/ { alias " +
                     root.string() +
                     "/; ssi on; ssi_types *; }\n"
                     "    location /no-etag/ { alias " +
                     root.string() +
                     "/; etag off; }\n"
                     // Range requests answered with the whole file.
                     "    location /whole/ { alias " +
                     root.string() +
                     "/; max_ranges 0; }\n"
                     "  }\n}\n");
      m_child = std::make_unique<Child>(std::vector<std::string>{
          "nginx", "-p", p, "-c", p + "/nginx.conf", "-e", p + "/error.log"});
      for (int i = 0; i < 200; ++i) {
        if (port_accepts(m_port)) return;
        int status;
        if (m_child->poll(status)) break;  // port taken meanwhile: try another
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      m_child.reset();
    }
    throw std::runtime_error("nginx did not start: " + read_file(prefix / "error.log"));
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(m_port); }

  // The requests for paths under `path_prefix` answered so far, oldest
  // first, taken off the access log (nginx writes each line as it answers).
  std::vector<HostRequest> take_requests(const std::string& path_prefix = "/") {
    fs::path log = m_prefix.path() / "access.log";
    auto requests = read_host_requests(log, path_prefix);
    std::ofstream truncate(log, std::ios::trunc);
    return requests;
  }

 private:
  TempDir m_prefix;
  int m_port = 0;
  std::unique_ptr<Child> m_child;
};

// Keeps every emitted event, in order, from any thread.
class RecordingSink final : public bridge::EventSink {
 public:
  struct Event {
    std::string name;
    Json payload;
  };
  Result<void> emit(std::string_view name, const Json& payload) override {
    std::lock_guard lock(m_mutex);
    m_events.push_back({std::string(name), payload});
    return {};
  }
  void clear() {
    std::lock_guard lock(m_mutex);
    m_events.clear();
  }
  std::vector<Event> events() const {
    std::lock_guard lock(m_mutex);
    return m_events;
  }

 private:
  mutable std::mutex m_mutex;
  std::vector<Event> m_events;
};

}  // namespace tolmo::test
