// SPDX-License-Identifier: MIT
// Runs one command or host operation through the launcher's own dispatcher,
// without a window, and prints what the page would receive:
//
//   tolmo-invoke [--account-url URL] [--content-url URL] [--update-url URL]
//                [--ca-file PEM] [--keychain secret-service|memory]
//                [--bundle PATH] [--app-version V] [--update-pubkey BASE64]
//                [--content-pubkey BASE64] ([--bytes] NAME [ARGS] | --session)
//
// Each event emitted meanwhile is one line {"event":NAME,"payload":VALUE};
// then one outcome line {"ok":VALUE} or {"error":VALUE}. Exit status 0 on
// success, 1 on a rejection, 2 on a usage error.
//
// --session reads calls as JSON lines {"cmd":NAME,"args":VALUE} on standard
// input and answers each in turn, all in one process, so that host-side
// resources (an update handle, say) serve the calls after the one that made
// them. A line {"cmd":NAME,"args":VALUE,"id":N,"async":true} starts its call
// without waiting for it: the next line is read at once, and the call's
// outcome line, whenever it comes, carries "id":N ({"id":N,"ok":VALUE}), so
// that a running download can be acted on from the same process. Input's
// end waits for the calls still running. Exit status 1 when any call was
// rejected.
//
// --bundle names the bundle that a self-update install replaces (default:
// this build's own), --app-version the running version that the self-update
// check compares with; a development build also takes --update-pubkey in
// place of the configured self-update key, and --content-pubkey in place of
// the key the version catalogue must be signed with (an empty value: the
// catalogue is read unsigned).

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <functional>
#include <future>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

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
  std::cerr
      << "tolmo-invoke: " << problem << "\n"
      << "usage: tolmo-invoke [--account-url URL] [--content-url URL] [--update-url URL]\n"
         "                    [--ca-file PEM] [--keychain secret-service|memory]\n"
         "                    [--bundle PATH] [--app-version V] [--update-pubkey BASE64]\n"
         "                    [--content-pubkey BASE64] ([--bytes] NAME [ARGS] | --session)\n";
  return 2;
}

// Runs one call to its answer and prints the answer; true when it succeeded.
bool run_call(tolmo::Backend& backend, MainQueue& main_queue, const std::string& name,
              tolmo::bridge::CallPayload payload) {
  bool done = false;
  bool ok = false;
  backend.invoke(name, std::move(payload), [&](tolmo::Result<tolmo::Json> outcome) {
    // Events emitted before the answer are already queued ahead of it, and
    // this receiver takes each slice at once.
    while (backend.events().flush()) {
    }
    tolmo::Json line =
        outcome ? tolmo::Json{{"ok", *outcome}} : tolmo::Json{{"error", outcome.error()}};
    std::cout << line.dump() << std::endl;
    ok = outcome.has_value();
    done = true;
  });
  main_queue.run_until(done);
  return ok;
}

// Reads {"cmd":NAME,"args":VALUE} lines until input ends; true when every
// call succeeded. A line that is not such a call is answered with an error.
// A line read waits for the answer of the one before it, unless that one was
// started with "async":true: its outcome line comes whenever the call ends,
// marked with the line's "id" (as is the outcome of any line that has one).
// Once input ends, the calls still running are waited for.
//
// Standard input is read on a thread of its own, so the main queue keeps
// answering calls and handing out events while the reader waits for a line.
bool run_session(tolmo::Backend& backend, MainQueue& main_queue) {
  bool all_ok = true;
  int running = 0;
  bool input_ended = false;
  bool done = false;
  auto print = [&](tolmo::Json line, const tolmo::Json& id) {
    if (!id.is_null()) line["id"] = id;
    std::cout << line.dump() << std::endl;
  };
  // Main thread: starts the call of one line; `answered` runs once its
  // outcome line is out.
  auto start = [&](const tolmo::Json& call, std::function<void()> answered) {
    tolmo::Json id = call.is_object() && call.contains("id") ? call["id"] : tolmo::Json();
    if (!call.is_object() || !call.contains("cmd") || !call["cmd"].is_string()) {
      print({{"error", "a session line must be {\"cmd\":NAME,\"args\":VALUE}"}}, id);
      all_ok = false;
      return answered();
    }
    if (call.contains("async") && !call["async"].is_boolean()) {
      print({{"error", "a session line's \"async\" must be true or false"}}, id);
      all_ok = false;
      return answered();
    }
    if (call.value("async", false) && id.is_null()) {
      print({{"error", "an async session line needs an \"id\""}}, id);
      all_ok = false;
      return answered();
    }
    tolmo::Json args = call.contains("args") ? call["args"] : tolmo::Json::object();
    ++running;
    backend.invoke(
        call["cmd"].get<std::string>(), std::move(args),
        [&, id, answered = std::move(answered)](tolmo::Result<tolmo::Json> outcome) {
          // Events emitted before the answer are already queued
          // ahead of it, and this receiver takes each slice at once.
          while (backend.events().flush()) {
          }
          print(outcome ? tolmo::Json{{"ok", *outcome}} : tolmo::Json{{"error", outcome.error()}},
                id);
          all_ok = all_ok && outcome.has_value();
          --running;
          done = input_ended && running == 0;
          answered();
        });
  };
  std::thread reader([&] {
    for (std::string text; std::getline(std::cin, text);) {
      if (text.find_first_not_of(" \t\r") == std::string::npos) continue;
      tolmo::Json call = tolmo::Json::parse(text, nullptr, false);
      bool async = call.is_object() && call.contains("id") && call.value("async", false) == true;
      auto answered = std::make_shared<std::promise<void>>();
      auto waited = answered->get_future();
      main_queue.post([&, call = std::move(call), answered] {
        start(call, [answered] { answered->set_value(); });
      });
      if (!async) waited.wait();
    }
    main_queue.post([&] {
      input_ended = true;
      done = running == 0;
    });
  });
  main_queue.run_until(done);
  reader.join();
  return all_ok;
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
#ifdef TOLMO_OWN_BUNDLE
  options.update_bundle = TOLMO_OWN_BUNDLE;
#endif
  bool bytes = false;
  bool session = false;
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
    } else if (arg == "--bundle") {
      std::string path;
      ok = value(path);
      options.update_bundle = path;
    } else if (arg == "--app-version") {
      ok = value(config->version);
#ifdef TOLMO_DEVELOPMENT_BUILD
    } else if (arg == "--update-pubkey") {
      ok = value(config->update_pubkey);
    } else if (arg == "--content-pubkey") {
      ok = value(config->content_pubkey);
#endif
    } else if (arg == "--session") {
      session = true;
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
  if (session && (name || bytes)) return usage("--session takes its calls on standard input");
  if (!session && !name) return usage("missing command name");

  tolmo::bridge::CallPayload payload;
  if (session) {
  } else if (bytes) {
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
          [](const std::vector<tolmo::bridge::Delivery>& slice,
             tolmo::bridge::EventHub::SliceTaken taken) {
            // Payloads come as JSON texts, as the page gets them: each goes
            // into its line as it is, not parsed and written out again.
            for (const auto& run : slice) {
              const std::string head =
                  "{\"event\":" + tolmo::Json(run.event).dump() + ",\"payload\":";
              for (const auto& payload : run.payloads) std::cout << head << payload << "}\n";
            }
            std::cout.flush();
            taken();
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

  bool ok = session ? run_session(backend, main_queue)
                    : run_call(backend, main_queue, *name, std::move(payload));
  std::fflush(stdout);
  // Tasks still running (none after the answer) are abandoned, as in the launcher.
  std::_Exit(ok ? 0 : 1);
}
