// SPDX-License-Identifier: MIT
#pragma once

#include <functional>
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

 private:
  Result<Json> open_url(const bridge::CallPayload& payload, const char* key);

  const HostIdentity& m_identity;
  bridge::EventHub& m_events;
  HostOperationHooks m_hooks;
};

}  // namespace tolmo::host
