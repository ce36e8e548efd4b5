// SPDX-License-Identifier: MIT
#include "keyring_session.h"

#include <stdlib.h>

#include <filesystem>
#include <mutex>

#include "base/json.h"

namespace tolmo::testing {
namespace {

// Runs inside dbus-run-session: starts the key-ring daemon (which creates
// and unlocks the default collection from the password on its input),
// waits until the Secret Service name has an owner, reports the bus
// address, then holds the session open until its own input closes.
constexpr const char* kSessionScript = R"sh(
printf %s "test-keyring-password" |
  gnome-keyring-daemon --unlock --components=secrets --foreground >/dev/null 2>&1 &
ready=false
for _ in $(seq 400); do
  if dbus-send --session --print-reply --dest=org.freedesktop.DBus / \
       org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null |
     grep -q 'boolean true'; then
    ready=true
    break
  fi
  sleep 0.05
done
printf '{"ready":%s,"bus":"%s"}\n' "$ready" "$DBUS_SESSION_BUS_ADDRESS"
exec cat >/dev/null
)sh";

}  // namespace

Result<std::unique_ptr<KeyringSession>> KeyringSession::start() {
  std::unique_ptr<KeyringSession> session(new KeyringSession());
  const auto& root = session->m_root.path();
  std::map<std::string, std::string> environment;
  for (const char* name : {"home", "runtime", "data", "config", "cache"}) {
    std::filesystem::create_directory(root / name);
    std::filesystem::permissions(root / name, std::filesystem::perms::owner_all);
  }
  environment["HOME"] = (root / "home").string();
  environment["XDG_RUNTIME_DIR"] = (root / "runtime").string();
  environment["XDG_DATA_HOME"] = (root / "data").string();
  environment["XDG_CONFIG_HOME"] = (root / "config").string();
  environment["XDG_CACHE_HOME"] = (root / "cache").string();
  TRY_ASSIGN(session->m_session,
             ChildProcess::start({{"dbus-run-session", "--", "sh", "-c", kSessionScript},
                                  environment,
                                  ProcessGroup::OwnGroup,
                                  // the bus complains about resource limits it may not raise
                                  ErrorOutput::Discard}));
  TRY_ASSIGN(std::string line, session->m_session->wait_for_line([](const std::string& l) {
    return Json::parse(l, nullptr, false).is_object();
  }));
  Json report = Json::parse(line);
  if (!report["ready"].get<bool>()) return Err("the Secret Service did not appear on the bus");
  session->m_bus_address = report["bus"].get<std::string>();
  return session;
}

Result<KeyringSession*> KeyringSession::shared() {
  static std::once_flag once;
  static Result<std::unique_ptr<KeyringSession>> started = Err("not started");
  std::call_once(once, [] {
    started = start();
    if (started) setenv("DBUS_SESSION_BUS_ADDRESS", (*started)->m_bus_address.c_str(), 1);
  });
  if (!started) return Err(started.error());
  return started->get();
}

std::map<std::string, std::string> KeyringSession::environment() const {
  return {{"DBUS_SESSION_BUS_ADDRESS", m_bus_address}};
}

}  // namespace tolmo::testing
