// SPDX-License-Identifier: MIT
#pragma once

#include <map>
#include <memory>
#include <string>

#include "base/result.h"
#include "child_process.h"

namespace tolmo::testing {

// A private D-Bus session bus with gnome-keyring's Secret Service on it,
// its default collection created and unlocked, in a home and XDG
// directories of its own, so tests never see the user's key chain.
//
// shared() starts it on first use and points this process at it
// (DBUS_SESSION_BUS_ADDRESS), before anything here has connected to a
// session bus: GIO keeps its first session connection for the life of the
// process, so one session serves every test of the process. Helper
// processes started afterwards inherit it. It goes away when the process
// ends: the bus, the key-ring daemon and the directories.
class KeyringSession {
 public:
  // The session, or why it could not be started.
  static Result<KeyringSession*> shared();

  const std::string& bus_address() const { return m_bus_address; }

  // The environment a helper process needs to use the same key chain.
  std::map<std::string, std::string> environment() const;

 private:
  KeyringSession() = default;
  static Result<std::unique_ptr<KeyringSession>> start();

  TempDir m_root;
  std::unique_ptr<ChildProcess> m_session;
  std::string m_bus_address;
};

}  // namespace tolmo::testing
