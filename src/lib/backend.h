// SPDX-License-Identifier: MIT
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/worker_pool.h"
#include "bridge/dispatcher.h"
#include "bridge/event_hub.h"
#include "commands/updater/context/download_registry.h"
#include "host/host_identity.h"
#include "host/host_operations.h"
#include "lib/app_config.h"
#include "lib/commands.h"
#include "lib/self_update_operations.h"
#include "platform/http_client.h"
#include "platform/keychain.h"
#include "platform/transfer_budget.h"

namespace tolmo {

// Everything behind the page: the worker pools, the event hub, the host's
// own operations and the command dispatcher, wired together. The window host
// and tolmo-invoke each supply the hooks that tie it to their main loop.
//
// invoke() is called on the main thread; replies arrive on the main thread.
// Run-time choices that the window host fixes from the build settings and
// that tolmo-invoke and tests may set otherwise.
struct BackendOptions {
  std::string extra_ca_file;                // PEM file trusted beside the system store
  std::string keychain = "secret-service";  // or "memory"
  // The bundle that a self-update install replaces; empty: the bundle the
  // running executable sits in.
  std::filesystem::path update_bundle;
  // Called at each step of a self-update install (tests stop there).
  std::function<void(selfupdate::InstallStep)> on_install_step;
};

class Backend {
 public:
  struct Hooks {
    // Runs a closure on the main thread (from any thread).
    std::function<void(std::function<void()>)> post_to_main;
    // Asks the main loop to flush the event hub soon (from any thread).
    std::function<void()> schedule_event_flush;
    // Hands a slice of events to the page (main thread); the slice's
    // `taken` is called once the page is done with it.
    bridge::EventHub::Deliver deliver_events;
    // Ends the main loop with an exit status (from any thread).
    std::function<void(int)> request_exit;
    // Opens an address in the system's default handler (any thread; waits
    // for the handler to start).
    std::function<Result<void>(const std::string&)> open_url;
  };

  Backend(AppConfig config, BackendOptions options, Hooks hooks);
  ~Backend();

  using Reply = bridge::Dispatcher::Reply;
  void invoke(const std::string& name, bridge::CallPayload payload, Reply reply);

  // Main thread: the page was reloaded or left; its listeners and resource
  // handles are dropped.
  void forget_page() { m_host_operations.forget_page(); }

  bridge::EventHub& events() { return m_events; }

  // Any thread, as the launcher quits: stops the game's download runs and
  // waits up to half a second for them to end, so that what they fetched
  // and staged is kept for the next start as after a pause (interrupted).
  void stop_downloads();
  const AppConfig& config() const { return m_config; }

 private:
  std::function<void(const std::string&, std::function<void(Result<void>)>)> open_url_hook();

  AppConfig m_config;
  BackendOptions m_options;
  host::HostIdentity m_identity;
  Hooks m_hooks;
  // Outlives the tasks whose download runs register in it; the runs are
  // stopped (their kept bytes left as after a run that broke off) before
  // the task pool waits for its threads.
  updater::DownloadRegistry m_downloads;
  WorkerPool m_tasks;
  WorkerPool m_blocking;
  bridge::EventHub m_events;
  std::unique_ptr<platform::HttpClient> m_http;
  // What the content host and the self-update host send is received through
  // m_content_http, which draws from this one budget.
  platform::TransferBudget m_download_budget;
  std::unique_ptr<platform::HttpClient> m_content_http;
  std::unique_ptr<platform::Keychain> m_keychain;
  Services m_services;
  host::HostOperations m_host_operations;
  SelfUpdateOperations m_self_update;
  bridge::Dispatcher m_dispatcher;
};

host::HostIdentity host_identity_of(const AppConfig& config);

}  // namespace tolmo
