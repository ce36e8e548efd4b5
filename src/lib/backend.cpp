// SPDX-License-Identifier: MIT
#include "lib/backend.h"

#include <chrono>
#include <memory>

#include "platform/curl_http_client.h"
#include "platform/paths.h"
#include "platform/user_data_dir.h"
#include "selfupdate/manifest.h"

namespace tolmo {

namespace {
// Generous bounds: a task may wait on the network with no time limit, so the
// pools grow instead of queueing behind it.
constexpr std::size_t kMaxTaskThreads = 64;
// A download's progress events come one per received piece, tens of
// thousands a second: the main loop is woken for them about once per this
// gap instead of once each (see EventHub).
constexpr std::chrono::microseconds kEventFlushGap{2000};
constexpr std::size_t kMaxBlockingThreads = 64;
selfupdate::UpdaterSettings update_settings(const AppConfig& config,
                                            const BackendOptions& options) {
  selfupdate::UpdaterSettings settings;
  settings.endpoints = config.update_endpoints;
  settings.pubkey = config.update_pubkey;
  settings.current_version = config.version;
  settings.platform_key = std::string(selfupdate::this_platform_key());
  settings.bundle = options.update_bundle;
  if (settings.bundle.empty()) {
    // Where the bundle stood at start: a reinstall may have moved it since.
    auto executable = platform::executable_path_at_start();
    if (executable) settings.bundle = bundle_of_executable(*executable);
  }
  settings.install.main_executable = config.main_executable;
  settings.install.on_step = options.on_install_step;
  return settings;
}

// The launcher's own folder in the user's data folder (XDG_DATA_HOME),
// named after its identifier, as the window's page storage is.
std::filesystem::path data_dir_of(const AppConfig& config) {
  auto user_data = platform::user_data_dir();
  return user_data ? *user_data / config.identifier : std::filesystem::path();
}

}  // namespace

// Filled by position, so the order here must follow the fields of HostIdentity.
host::HostIdentity host_identity_of(const AppConfig& config) {
  return {config.product_name, config.version, config.identifier, config.permitted_operations,
          config.open_url_schemes};
}

Backend::Backend(AppConfig config, BackendOptions options, Hooks hooks)
    : m_config(std::move(config)),
      m_options(std::move(options)),
      m_identity(host_identity_of(m_config)),
      m_hooks(std::move(hooks)),
      m_tasks("tolmo-worker", 2, kMaxTaskThreads),
      m_blocking("tolmo-blocking", 0, kMaxBlockingThreads),
      m_events(m_hooks.schedule_event_flush, m_hooks.deliver_events, {}, kEventFlushGap),
      m_http(std::make_unique<platform::CurlHttpClient>(
          platform::CurlHttpClient::Options{m_options.extra_ca_file})),
      m_content_http(std::make_unique<platform::CurlHttpClient>(
          platform::CurlHttpClient::Options{m_options.extra_ca_file, &m_download_budget})),
      m_keychain(m_options.keychain == "memory" ? platform::make_memory_keychain()
                                                : platform::make_secret_service_keychain()),
      m_services{
          m_config,        m_events,          m_blocking,  m_hooks.request_exit,  *m_http,
          *m_content_http, m_download_budget, *m_keychain, data_dir_of(m_config), m_downloads},
      m_host_operations(m_identity, m_events, {m_hooks.request_exit, open_url_hook()}),
      m_self_update(update_settings(m_config, m_options), *m_content_http, m_identity,
                    m_host_operations, m_tasks, m_hooks.post_to_main),
      m_dispatcher(make_command_table(m_services), m_tasks, m_hooks.post_to_main) {}

// The download runs use members destroyed before the task pool waits for
// them: they are stopped, and given time to end, first.
Backend::~Backend() { m_downloads.stop_all(updater::StopReason::Quit, std::chrono::seconds(5)); }

void Backend::stop_downloads() {
  m_downloads.stop_all(updater::StopReason::Quit, std::chrono::milliseconds(500));
}

// Starting the system's handler forks and waits for the program to start,
// which must not hold the main thread.
std::function<void(const std::string&, std::function<void(Result<void>)>)>
Backend::open_url_hook() {
  return [this](const std::string& url, std::function<void(Result<void>)> done) {
    m_blocking.post([this, url, done = std::move(done)]() mutable {
      // The closure for the main thread is stored in a std::function, which must be copyable. The
      // shared pointer keeps it so whatever the result holds, and still lets `done` take the
      // result by move.
      auto started = std::make_shared<Result<void>>(m_hooks.open_url(url));
      m_hooks.post_to_main([started, done = std::move(done)] { done(std::move(*started)); });
    });
  };
}

void Backend::invoke(const std::string& name, bridge::CallPayload payload, Reply reply) {
  // The self-update check comes first. A self-update name the page may not call fails it and falls
  // through to the checks below. Each path moves the reply once and returns, so a call reaches a
  // single handler.
  if (m_self_update.handles(name)) {
    m_self_update.call(name, payload, std::move(reply));
    return;
  }
  if (host::HostOperations::is_host_operation(name)) {
    m_host_operations.call(name, payload, std::move(reply));
    return;
  }
  m_dispatcher.dispatch(name, std::move(payload), std::move(reply));
}

}  // namespace tolmo
