// SPDX-License-Identifier: MIT
#pragma once

// The updater tests' own content host, for the answers nginx does not give:
// faults, pacing, and a count of what it served. Needs tolmo_test_support.

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "base/json.h"
#include "child_process.h"
#include "updater_test_support.h"

namespace tolmo::test {

// tests/support/updater/content_host.py serving `root`, with `modes` by
// path (described there); with `tls`, over https, certified for
// "localhost" by ca_file(). Its requests and byte counts are read back
// through its standard input, once the answers under way are done.
class ContentHost {
 public:
  explicit ContentHost(const fs::path& root, const Json& modes = Json::object(), bool tls = false) {
    std::vector<std::string> argv = {"/usr/bin/python3",
                                     TOLMO_SOURCE_DIR "/tests/support/updater/content_host.py",
                                     root.string(), "--modes", modes.dump()};
    if (tls) argv.insert(argv.end(), {"--tls", TOLMO_BINARY_DIR "/test-certs"});
    auto started =
        tolmo::testing::ChildProcess::start({argv, {}, tolmo::testing::ProcessGroup::Inherit});
    if (!started) throw std::runtime_error("content host: " + started.error());
    m_process = std::move(*started);
    Json ready = next_line();
    m_url = (tls ? "https://localhost:" : "http://127.0.0.1:") +
            std::to_string(ready["port"].get<int>());
    m_ca_file = ready.value("ca", "");
  }

  std::string url() const { return m_url; }
  const std::string& ca_file() const { return m_ca_file; }

  // The requests for paths under `path_prefix` answered so far, oldest
  // first; every request answered so far is taken off the list.
  std::vector<HostRequest> take_requests(const std::string& path_prefix = "/") {
    sync();
    auto requests = std::exchange(m_requests, {});
    std::erase_if(requests, [&](const HostRequest& r) { return !r.path.starts_with(path_prefix); });
    return requests;
  }
  // The body bytes of every answer so far.
  std::uint64_t served_bytes() {
    sync();
    return m_served_bytes;
  }
  // Later requests take `modes`; each path's requests count from 0 again.
  void set_modes(const Json& modes) { command({{"op", "modes"}, {"modes", modes}}); }

 private:
  Json next_line() {
    auto line = m_process->wait_for_line([](const std::string&) { return true; });
    if (!line) throw std::runtime_error("content host: " + line.error());
    return Json::parse(*line);
  }
  Json command(const Json& op) {
    if (auto sent = m_process->send_line(op.dump()); !sent) {
      throw std::runtime_error("content host: " + sent.error());
    }
    return next_line();
  }
  void sync() {
    Json answer = command({{"op", "requests"}});
    for (const Json& entry : answer["requests"]) m_requests.push_back(host_request(entry));
    m_served_bytes = answer["served"]["bytes"].get<std::uint64_t>();
  }

  std::unique_ptr<tolmo::testing::ChildProcess> m_process;
  std::string m_url;
  std::string m_ca_file;
  std::vector<HostRequest> m_requests;
  std::uint64_t m_served_bytes = 0;
};

}  // namespace tolmo::test
