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
// table before it runs. Main thread only; every reply is given before call()
// returns.
struct HostOperationHooks {
  std::function<void(int)> request_exit;                         // any thread
  std::function<Result<void>(const std::string& url)> open_url;  // system default handler
};

// The exit status that asks the host to start the program again.
inline constexpr int kRestartExitStatus = 2147483647;

class HostOperations {
 public:
  HostOperations(const HostIdentity& identity, bridge::EventHub& events, HostOperationHooks hooks);

  static bool is_host_operation(const std::string& name) { return name.starts_with("plugin:"); }

  // `name` is the full name as called, "plugin:service|operation".
  Result<Json> call(const std::string& name, const bridge::CallPayload& payload);

  // Host-side objects the page holds by number (an update being downloaded,
  // say) until it releases them with resources `close`.
  std::uint32_t add_resource(std::shared_ptr<void> resource);
  std::shared_ptr<void> resource(std::uint32_t id) const;

 private:
  Result<Json> open_url(const bridge::CallPayload& payload, const char* key);

  const HostIdentity& m_identity;
  bridge::EventHub& m_events;
  HostOperationHooks m_hooks;
  std::map<std::uint32_t, std::shared_ptr<void>> m_resources;
  std::uint32_t m_next_resource_id = 1;
};

}  // namespace tolmo::host
