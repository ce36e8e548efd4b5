// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"
#include "bridge/command_table.h"
#include "bridge/event_hub.h"
#include "host/host_identity.h"
#include "host/render_node.h"

namespace tolmo::host {

struct WindowSettings {
  std::string label;
  std::string title;
  int width = 0;
  int height = 0;
  bool resizable = true;
  bool decorations = true;
  std::uint32_t icon_rgba = 0;
  int icon_size = 32;
  std::string page_entry;  // "index.html"
};

struct WindowHostOptions {
  // WebDriver sessions may drive the window (development builds only). Only
  // then is the remote inspector kept, on loopback, for them; otherwise its
  // environment variables are cleared when the host is made.
  bool allow_automation = false;
  // Certificates that the page's own requests accept for the named hosts
  // (development builds: the demo services', or those a test brings).
  // WebKit accepts exact certificates only, not a CA: every certificate in
  // the PEM file is accepted for every host listed.
  struct AcceptedCertificates {
    std::string pem_file;
    std::vector<std::string> hosts;
  };
  std::vector<AcceptedCertificates> accepted_certificates;
  // A PEM file that the host's own requests (the news pictures it fetches
  // for the page) trust beside the system store; empty: none (development
  // builds: the demo services' CA, or the bundle a test brings).
  std::string extra_ca_file;
  // Scripts run at document start after the host's own (development flags).
  std::vector<std::string> start_scripts;
  // Scripts added after the host's own at document end (benchmark harnesses
  // only; the launcher adds none).
  std::vector<std::string> extra_scripts;
};

// The GTK window with its WebKitGTK web view, the page server for the
// program's own scheme (the page files, served with the page's policy, and
// the news pictures it fetches for the page: host/news_pictures.h), the
// page's call transport and event delivery.
//
// Everything here runs on the main thread, except post_to_main(),
// schedule_event_flush() and request_exit(), which any thread may call, and
// the picture fetches, which run on a small pool of their own and are
// answered on the main thread.
class WindowHost {
 public:
  using Invoke = std::function<void(const std::string& name, bridge::CallPayload payload,
                                    std::function<void(Result<Json>)> reply)>;

  WindowHost(HostIdentity identity, WindowSettings window, WindowHostOptions options);
  ~WindowHost();

  // Any thread.
  void post_to_main(std::function<void()> work);
  void request_exit(int status);
  void schedule_event_flush(bridge::EventHub& hub);

  // Any thread; waits for the system's handler to start.
  Result<void> open_url(const std::string& url);

  // Main thread. Hands a slice of events to the page; `taken` runs once
  // the page has run its listeners (at once when no page listens).
  void deliver_events(const std::vector<bridge::Delivery>& slice,
                      bridge::EventHub::SliceTaken taken);
  // Called when the page is replaced by a new load (reload, navigation).
  void set_page_gone_handler(std::function<void()> handler);

  // Creates the window, loads the page and runs the main loop until the
  // window closes or an exit is requested. Returns the exit status.
  Result<int> run(Invoke invoke);

 private:
  struct State;
  std::unique_ptr<State> m_state;
};

}  // namespace tolmo::host
