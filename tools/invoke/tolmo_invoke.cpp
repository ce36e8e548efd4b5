// SPDX-License-Identifier: MIT
// Runs one command or host operation through the launcher's own dispatcher,
// without a window, and prints what the page would receive:
//
//   tolmo-invoke [--account-url URL] [--content-url URL] [--update-url URL]
//                [--ca-file PEM] [--keychain secret-service|memory] [--bytes]
//                NAME [ARGS]
//
// Each event emitted meanwhile is one line {"event":NAME,"payload":VALUE};
// then one outcome line {"ok":VALUE} or {"error":VALUE}. Exit status 0 on
// success, 1 on a rejection, 2 on a usage error.

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <functional>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>

#include "lib/backend.h"
#include "lib/startup.h"

namespace {

// The main thread's queue of closures, standing in for a window's loop.
class MainQueue {
 public:
  void post(std::function<void()> work) {
    std::lock_guard lock(m_mutex);
    m_queue.push_back(std::move(work));
    m_ready.notify_one();
  }

  void run_until(const bool& done) {
    while (!done) {
      std::function<void()> work;
      {
        std::unique_lock lock(m_mutex);
        m_ready.wait(lock, [&] { return !m_queue.empty(); });
        work = std::move(m_queue.front());
        m_queue.pop_front();
      }
      work();
    }
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_ready;
  std::deque<std::function<void()>> m_queue;
};

int usage(const std::string& problem) {
  std::cerr << "tolmo-invoke: " << problem << "\n"
            << "usage: tolmo-invoke [--account-url URL] [--content-url URL] [--update-url URL]\n"
               "                    [--ca-file PEM] [--keychain secret-service|memory] [--bytes]\n"
               "                    NAME [ARGS]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  tolmo::prepare_process();
  auto config = tolmo::parse_app_config(tolmo::compiled_app_config_text());
  if (!config) {
    std::cerr << "tolmo-invoke: " << config.error() << "\n";
    return 2;
  }
  tolmo::BackendOptions options;
#ifdef TOLMO_DEVELOPMENT_CA_FILE
  // A development build trusts the demo services' CA, as its launcher does.
  options.extra_ca_file = TOLMO_DEVELOPMENT_CA_FILE;
#endif
  bool bytes = false;
  std::optional<std::string> name;
  std::optional<std::string> args;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto value = [&](std::string& target) {
      if (i + 1 >= argc) return false;
      target = argv[++i];
      return true;
    };
    bool ok = true;
    if (arg == "--account-url") {
      ok = value(config->account_url);
    } else if (arg == "--content-url") {
      ok = value(config->content_url);
    } else if (arg == "--update-url") {
      ok = value(config->update_url);
      config->update_endpoints = {config->update_url + "/update.json"};
    } else if (arg == "--ca-file") {
      ok = value(options.extra_ca_file);
    } else if (arg == "--keychain") {
      ok = value(options.keychain) &&
           (options.keychain == "secret-service" || options.keychain == "memory");
    } else if (arg == "--bytes") {
      bytes = true;
    } else if (arg.starts_with("--")) {
      return usage("unknown option " + arg);
    } else if (!name) {
      name = arg;
    } else if (!args) {
      args = arg;
    } else {
      return usage("too many arguments");
    }
    if (!ok) return usage("bad value for " + arg);
  }
  if (!name) return usage("missing command name");

  tolmo::bridge::CallPayload payload;
  if (bytes) {
    payload = tolmo::bridge::BytesPayload{args.value_or("")};
  } else {
    tolmo::Json json = tolmo::Json::object();
    if (args) {
      try {
        json = tolmo::Json::parse(*args);
      } catch (const std::exception& e) {
        return usage(std::string("ARGS is not JSON: ") + e.what());
      }
    }
    payload = std::move(json);
  }

  MainQueue main_queue;
  tolmo::Backend* backend_ptr = nullptr;
  tolmo::Backend::Hooks hooks{
      .post_to_main = [&](std::function<void()> work) { main_queue.post(std::move(work)); },
      .schedule_event_flush = [&] { main_queue.post([&] { backend_ptr->events().flush(); }); },
      .deliver_events =
          [](const std::vector<tolmo::bridge::Delivery>& batch) {
            for (const auto& run : batch) {
              for (const auto& payload : run.payloads) {
                tolmo::Json line = {{"event", run.event}, {"payload", tolmo::Json::parse(payload)}};
                std::cout << line.dump() << "\n";
              }
            }
            std::cout.flush();
          },
      .request_exit = [](int) {},
      // No window and no desktop session here: opening an address is refused.
      .open_url = [](const std::string&) -> tolmo::Result<void> {
        return tolmo::Err("opening addresses needs the launcher window");
      },
  };
  tolmo::Backend backend(std::move(*config), std::move(options), std::move(hooks));
  backend_ptr = &backend;
  backend.events().listen("", 0);

  bool done = false;
  int status = 0;
  backend.invoke(*name, std::move(payload), [&](tolmo::Result<tolmo::Json> outcome) {
    // Events emitted before the answer are already queued ahead of it.
    backend.events().flush();
    tolmo::Json line =
        outcome ? tolmo::Json{{"ok", *outcome}} : tolmo::Json{{"error", outcome.error()}};
    std::cout << line.dump() << std::endl;
    status = outcome ? 0 : 1;
    done = true;
  });
  main_queue.run_until(done);
  std::fflush(stdout);
  // Tasks still running (none after the answer) are abandoned, as in the launcher.
  std::_Exit(status);
}
