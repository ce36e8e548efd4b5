// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "base/worker_pool.h"
#include "bridge/command_table.h"
#include "host/host_identity.h"
#include "host/host_operations.h"
#include "selfupdate/updater.h"

namespace tolmo {

// The host's "updater" operations, served by the self-update service:
//
//   plugin:updater|check     {}          -> null, or the handle
//       {"rid":N,"currentVersion":V,"version":V,"date":D|null,"body":NOTES|null}
//   plugin:updater|download  {"rid":N}   -> null once downloaded and verified
//   plugin:updater|install   {"rid":N}   -> null once the bundle is replaced
//
// The handle's rid names a resource of the host's table; resources `close`
// releases it and deletes its downloaded archive. The network and disk work
// runs on the task pool; the answer comes back on the main thread.
//
// call() and handles() on the main thread only.
class SelfUpdateOperations {
 public:
  using Reply = std::function<void(Result<Json>)>;
  using PostToMain = std::function<void(std::function<void()>)>;

  SelfUpdateOperations(selfupdate::UpdaterSettings settings, platform::HttpClient& http,
                       const host::HostIdentity& identity, host::HostOperations& resources,
                       WorkerPool& tasks, PostToMain post_to_main);

  // Whether `name` is one of the operations above and the page may call it;
  // any other name (the combined download-and-install, say) is left to the
  // host's own operations, which refuse it.
  bool handles(const std::string& name) const;

  void call(const std::string& name, const bridge::CallPayload& payload, Reply reply);

 private:
  Result<std::shared_ptr<selfupdate::PendingUpdate>> pending(const bridge::CallPayload& payload);
  void run(std::function<Result<Json>()> work, Reply reply);

  selfupdate::Updater m_updater;
  const host::HostIdentity& m_identity;
  host::HostOperations& m_resources;
  WorkerPool& m_tasks;
  PostToMain m_post_to_main;
  // Which resource ids are updates (the host's table holds other kinds too).
  std::map<std::uint32_t, std::weak_ptr<selfupdate::PendingUpdate>> m_updates;
};

// The bundle the running executable sits in (…/Name.app/Contents/MacOS/exe),
// or empty when it is not in one.
std::filesystem::path bundle_of_executable(const std::filesystem::path& executable);

}  // namespace tolmo
