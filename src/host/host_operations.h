// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "base/result.h"
#include "bridge/command_table.h"
#include "bridge/event_hub.h"
#include "host/host_identity.h"

namespace tolmo::host {

// The host's own operations that the page calls as
// "plugin:" + service + "|" + operation, each checked against the permission
// table before it runs. Main thread only.
struct HostOperationHooks {
  std::function<void(int)> request_exit;  // any thread
  // Opens an address in the system's default handler without holding the
  // main thread; `done` runs on the main thread once the handler started.
  std::function<void(const std::string& url, std::function<void(Result<void>)> done)> open_url;
};

// The exit status that asks the host to start the program again.
inline constexpr int kRestartExitStatus = 2147483647;

class HostOperations {
 public:
  HostOperations(const HostIdentity& identity, bridge::EventHub& events, HostOperationHooks hooks);

  static bool is_host_operation(const std::string& name) { return name.starts_with("plugin:"); }

  using Reply = std::function<void(Result<Json>)>;

  // `name` is the full name as called, "plugin:service|operation". `reply`
  // runs on the main thread: before call() returns, or later for the
  // operations that wait on the system (opening an address).
  void call(const std::string& name, const bridge::CallPayload& payload, Reply reply);

  // Host-side objects the page holds by number (an update being downloaded,
  // say) until it releases them with resources `close`.
  std::uint32_t add_resource(std::shared_ptr<void> resource);
  std::shared_ptr<void> resource(std::uint32_t id) const;

  // The page that held listeners and resources is gone (reloaded or
  // navigated): they all go with it.
  void forget_page();

 private:
  Result<Json> answer_at_once(const std::string& name, const bridge::CallPayload& payload);
  Result<std::string> address_to_open(const bridge::CallPayload& payload, const char* key) const;

  const HostIdentity& m_identity;
  bridge::EventHub& m_events;
  HostOperationHooks m_hooks;
  std::map<std::uint32_t, std::shared_ptr<void>> m_resources;
  std::uint32_t m_next_resource_id = 1;
};

}  // namespace tolmo::host
