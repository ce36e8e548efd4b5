// SPDX-License-Identifier: MIT
#include "lib/startup.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "host/gtk_window_host.h"
#include "lib/backend.h"
#include "platform/paths.h"
#include "platform/process.h"

namespace tolmo {

namespace {

// The configuration is assembled on a thread of its own with an 8 MiB stack,
// while the main thread waits.
std::optional<AppConfig> assemble_config() {
  struct Job {
    Result<AppConfig> config = Err("not assembled");
  } job;
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, 8 * 1024 * 1024);
  pthread_t thread;
  auto body = [](void* data) -> void* {
    static_cast<Job*>(data)->config = parse_app_config(compiled_app_config_text());
    return nullptr;
  };
  int failed = pthread_create(&thread, &attributes, body, &job);
  pthread_attr_destroy(&attributes);
  if (failed != 0 || pthread_join(thread, nullptr) != 0 || !job.config) {
    std::fprintf(stderr, "fatal: could not assemble the application configuration: %s\n",
                 job.config ? std::strerror(failed) : job.config.error().c_str());
    return std::nullopt;
  }
  return std::move(*job.config);
}

bool has_argument(int argc, char** argv, const char* wanted) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], wanted) == 0) return true;
  }
  return false;
}

#ifdef TOLMO_DEVELOPMENT_BUILD
// The host of an https origin: "localhost" of "https://localhost:47801".
std::string origin_host(std::string_view url) {
  if (auto scheme = url.find("://"); scheme != std::string_view::npos) {
    url.remove_prefix(scheme + 3);
  }
  url = url.substr(0, url.find('/'));
  if (url.starts_with('[')) return std::string(url.substr(1, url.find(']') - 1));
  return std::string(url.substr(0, url.find(':')));
}

// The run-time inputs of a development build, the same flags as tolmo-invoke:
// the three service addresses, a PEM bundle to trust, the self-update key
// and the content key. Returns false on a flag without its value.
bool apply_development_flags(int argc, char** argv, AppConfig& config, BackendOptions& backend,
                             host::WindowHostOptions& host) {
  std::string ca_file;
  bool account_given = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    std::string* target = arg == "--account-url"   ? &config.account_url
                          : arg == "--content-url" ? &config.content_url
                          : arg == "--update-url"  ? &config.update_url
                          : arg == "--ca-file"     ? &ca_file
                          // Tests sign launcher updates with keys of their own.
                          : arg == "--update-pubkey" ? &config.update_pubkey
                          // ... and their catalogues with keys of their own.
                          : arg == "--content-pubkey" ? &config.content_pubkey
                                                      : nullptr;
    if (target == nullptr) continue;
    if (i + 1 >= argc) {
      std::fprintf(stderr, "fatal: %s needs a value\n", argv[i]);
      return false;
    }
    *target = argv[++i];
    if (arg == "--update-url") config.update_endpoints = {config.update_url + "/update.json"};
    if (arg == "--account-url") account_given = true;
  }
  std::vector<std::string> hosts;
  for (const auto* url : {&config.account_url, &config.content_url, &config.update_url}) {
    if (auto name = origin_host(*url); std::find(hosts.begin(), hosts.end(), name) == hosts.end()) {
      hosts.push_back(std::move(name));
    }
  }
  if (ca_file.empty()) {
    backend.extra_ca_file = TOLMO_EXTRA_CA_FILE;
    host.accepted_certificates = {{TOLMO_DEV_SERVER_CERT, hosts}};
  } else {
    backend.extra_ca_file = ca_file;
    host.accepted_certificates = {{ca_file, hosts}};
  }
  // The page's own copy of the account address (its news reads) follows the flag.
  if (account_given) {
    host.start_scripts.push_back("Object.defineProperty(window, '__TOLMO_ACCOUNT_URL__', {value: " +
                                 Json(config.account_url).dump() + "});");
  }
  return true;
}
#endif

}  // namespace

int run_launcher(int argc, char** argv) {
  auto config = assemble_config();
  if (!config) return 101;

  host::WindowHostOptions host_options;
  BackendOptions backend_options;
#ifdef TOLMO_DEVELOPMENT_BUILD
  // Only development builds answer WebDriver, and only when asked to.
  host_options.allow_automation = has_argument(argc, argv, "--automation");
  if (!apply_development_flags(argc, argv, *config, backend_options, host_options)) return 2;
#else
  (void)argc;
  (void)argv;
  (void)has_argument;
#endif
  // The news pictures the window fetches for its page trust what the back end trusts.
  host_options.extra_ca_file = backend_options.extra_ca_file;

  host::WindowSettings window{
      config->window.label,  config->window.title,     config->window.width,
      config->window.height, config->window.resizable, config->window.decorations,
      config->icon_rgba,     config->icon_size,        config->page_entry};

  host::WindowHost host(host_identity_of(*config), window, host_options);
  Backend backend(
      std::move(*config), std::move(backend_options),
      {
          .post_to_main = [&](std::function<void()> work) { host.post_to_main(std::move(work)); },
          .schedule_event_flush = [&] { host.schedule_event_flush(backend.events()); },
          .deliver_events = [&](const auto& slice,
                                auto taken) { host.deliver_events(slice, std::move(taken)); },
          .request_exit = [&](int status) { host.request_exit(status); },
          .open_url = [&](const std::string& url) { return host.open_url(url); },
      });
  host.set_page_gone_handler([&] { backend.forget_page(); });
  auto status = host.run([&](const std::string& name, bridge::CallPayload payload, auto reply) {
    backend.invoke(name, std::move(payload), std::move(reply));
  });
  if (!status) {
    std::fprintf(stderr, "fatal: %s\n", status.error().c_str());
    return 1;
  }
  backend.stop_downloads();
  if (*status == host::kRestartExitStatus) {
    // Start the program again in place of this process. The window and its
    // web view are gone; their helper processes end when the exec closes
    // their connections, and the new run reaps them.
    // The path as it was at start: after a self-update the kernel's link
    // names the old, deleted file, and the new one stands at that path.
    auto restarted = platform::restart_in_place(
        platform::executable_path_at_start().value_or(argv[0]).string(), argv);
    std::fprintf(stderr, "fatal: restart failed: %s\n", restarted.error().c_str());
    return 1;
  }
  // Tasks still running (a download, say) are abandoned where they stand.
  std::fflush(nullptr);
  std::_Exit(*status);
}

}  // namespace tolmo
