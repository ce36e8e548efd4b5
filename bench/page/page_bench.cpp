// SPDX-License-Identifier: MIT
// The page under load, in the launcher's real window host with its stored
// page. One JSON line on standard output per run:
//
//   tolmo_bench_page signin
//       {"interactive_ns": CLOCK_MONOTONIC once the sign-in screen takes input,
//        "pss_kb": PSS of this process and its web processes, drawn and settled}
//   tolmo_bench_page minimal
//       the same two numbers for the smallest WebKitGTK window on an empty page
//       (first paint instead of an interactive screen), the floor for both
//   tolmo_bench_page download N listener|bare|none
//       {"events": N, "ms": wall time of the run, "max_gap_ms": longest gap
//        between two frames of the page, "status": the footer afterwards}
//
// The download run sends N progress events the way a download does (N-1
// "downloading" chunks, then "done") from a worker thread through the event
// hub. With "listener" the page shows a signed-in game panel, whose
// subscription takes every event; with "none" it shows the sign-in screen and
// nothing listens; with "bare" it shows the sign-in screen and a listener that
// does nothing takes every event (the cost of the delivery alone). The
// harness answers the account and catalogue commands itself, so no service
// is needed.

#include <dirent.h>
#include <gtk/gtk.h>
#include <time.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <string>
#include <thread>

#include "host/gtk_window_host.h"
#include "lib/backend.h"
#include "lib/startup.h"

namespace {

long long monotonic_ns() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now.tv_sec * 1'000'000'000LL + now.tv_nsec;
}

// PSS in KiB of a process and all of its descendants (the web view's
// processes are children of the window's process, or of their sandbox).
long long tree_pss_kb(pid_t root) {
  std::set<pid_t> tree{root};
  bool grew = true;
  while (grew) {
    grew = false;
    DIR* proc = opendir("/proc");
    if (proc == nullptr) break;
    while (dirent* entry = readdir(proc)) {
      pid_t pid = std::atoi(entry->d_name);
      if (pid <= 0 || tree.contains(pid)) continue;
      std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
      std::string line;
      if (!std::getline(stat, line)) continue;
      auto close = line.rfind(')');
      if (close == std::string::npos) continue;
      char state = 0;
      int parent = 0;
      if (std::sscanf(line.c_str() + close + 1, " %c %d", &state, &parent) != 2) continue;
      if (tree.contains(parent)) {
        tree.insert(pid);
        grew = true;
      }
    }
    closedir(proc);
  }
  long long total = 0;
  for (pid_t pid : tree) {
    std::ifstream rollup("/proc/" + std::to_string(pid) + "/smaps_rollup");
    std::string line;
    while (std::getline(rollup, line)) {
      if (line.starts_with("Pss:")) total += std::atoll(line.c_str() + 4);
    }
  }
  return total;
}

// Memory is read once the view has drawn and had a moment to settle.
constexpr unsigned kSettleMs = 1500;

void report_drawn(const char* key, long long drawn_ns) {
  g_usleep(kSettleMs * 1000);
  std::printf("{\"%s\":%lld,\"pss_kb\":%lld}\n", key, drawn_ns, tree_pss_kb(getpid()));
  std::fflush(stdout);
}

// ---- the floor: a minimal WebKitGTK window ----

void on_minimal_painted(WebKitUserContentManager*, WebKitJavascriptResult*, gpointer) {
  report_drawn("interactive_ns", monotonic_ns());
  gtk_main_quit();
}

int run_minimal(int argc, char** argv) {
  gtk_init(&argc, &argv);
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler(content, "painted");
  g_signal_connect(content, "script-message-received::painted", G_CALLBACK(on_minimal_painted),
                   nullptr);
  WebKitUserScript* probe = webkit_user_script_new(
      "requestAnimationFrame(() => requestAnimationFrame(() => "
      "window.webkit.messageHandlers.painted.postMessage(1)));",
      WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END, nullptr,
      nullptr);
  webkit_user_content_manager_add_script(content, probe);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 900, 560);
  GtkWidget* view = webkit_web_view_new_with_user_content_manager(content);
  gtk_container_add(GTK_CONTAINER(window), view);
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), "<!doctype html><html><body></body></html>",
                            "about:blank");
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}

// ---- the launcher's page ----

// Waits for the screen of the run (the sign-in form with the email field
// focused, or the game panel with its action button enabled), lets two frames
// pass, then reports or starts the event run while timing the frames.
const char* const kProbe = R"js((() => {
  const ipc = window.__TOLMO_IPC__;
  const mode = window.__benchMode;
  const ready = () => {
    if (mode === 'listener') {
      const button = document.querySelector('footer button');
      return button !== null && !button.disabled;
    }
    const email = document.getElementById('email');
    return email !== null && document.activeElement === email;
  };
  const when = (fn) =>
    ready() ? requestAnimationFrame(() => requestAnimationFrame(fn))
            : requestAnimationFrame(() => when(fn));
  when(() => {
    if (mode === 'signin') return ipc.invoke('bench_ready', {});
    let last = 0;
    let maxGap = 0;
    let running = true;
    const frame = () => {
      const now = performance.now();
      maxGap = Math.max(maxGap, now - last);
      last = now;
      if (running) requestAnimationFrame(frame);
    };
    const subscribed = mode === 'bare'
      ? ipc.invoke('plugin:event|listen', {
          event: 'update_progress', target: { kind: 'Any' }, handler: ipc.transformCallback(() => {}),
        })
      : Promise.resolve();
    let started = 0;
    subscribed.then(() => {
      last = performance.now();
      requestAnimationFrame(frame);
      started = performance.now();
      return ipc.invoke('bench_emit', {});
    }).then(() =>
      requestAnimationFrame(() => requestAnimationFrame(() => {
        const ms = performance.now() - started;
        running = false;
        const footer = document.querySelector('footer');
        ipc.invoke('bench_done', { ms, maxGap, status: footer ? footer.textContent : '' });
      })));
  });
})();)js";

int run_page(const std::string& mode, long long count) {
  auto config = tolmo::parse_app_config(tolmo::compiled_app_config_text());
  if (!config) return 1;
  tolmo::host::WindowSettings window{
      config->window.label,  config->window.title,     config->window.width,
      config->window.height, config->window.resizable, config->window.decorations,
      config->icon_rgba,     config->icon_size,        config->page_entry};
  tolmo::host::WindowHostOptions options;
  options.extra_scripts = {"window.__benchMode = '" + mode + "';", kProbe};
  tolmo::host::WindowHost host(tolmo::host_identity_of(*config), window, options);
  tolmo::BackendOptions backend_options;
  backend_options.keychain = "memory";  // empty: the page starts at sign-in
  tolmo::Backend backend(
      std::move(*config), std::move(backend_options),
      {
          .post_to_main = [&](std::function<void()> work) { host.post_to_main(std::move(work)); },
          .schedule_event_flush = [&] { host.schedule_event_flush(backend.events()); },
          .deliver_events = [&](const auto& batch) { host.deliver_events(batch); },
          .request_exit = [&](int status) { host.request_exit(status); },
          .open_url = [&](const std::string& url) { return host.open_url(url); },
      });
  const bool signed_in = mode == "listener";

  auto status = host.run([&](const std::string& name, tolmo::bridge::CallPayload payload,
                             std::function<void(tolmo::Result<tolmo::Json>)> reply) {
    using tolmo::Json;
    if (name == "bench_ready") {
      report_drawn("interactive_ns", monotonic_ns());
      reply(Json(nullptr));
      host.request_exit(0);
    } else if (name == "load_token" && signed_in) {
      reply(Json{{"token", "bench-session"}, {"username", "bench@tolmo.example"}});
    } else if (name == "validate_session" && signed_in) {
      reply(Json(nullptr));
    } else if (name == "check_version" && signed_in) {
      reply(
          Json{{"status", "up_to_date"}, {"local_version", "1.0.0"}, {"latest_version", "1.0.0"}});
    } else if (name == "bench_emit") {
      std::thread([&backend, &host, count, reply = std::move(reply)] {
        for (long long i = 1; i < count; ++i) {
          (void)backend.events().emit("update_progress",
                                      Json{{"phase", "downloading"},
                                           {"progress", i * 16384},
                                           {"total", count * 16384},
                                           {"message", "Downloading v1.0.0\u2026"}});
        }
        (void)backend.events().emit(
            "update_progress",
            Json{{"phase", "done"}, {"progress", 0}, {"total", 0}, {"message", "Update complete"}});
        // Queued behind the last flush of events on the main loop.
        host.post_to_main([reply] { reply(Json(nullptr)); });
      }).detach();
    } else if (name == "bench_done") {
      const auto& done = std::get<Json>(payload);
      Json line{{"events", count},
                {"ms", done["ms"]},
                {"max_gap_ms", done["maxGap"]},
                {"status", done["status"]}};
      std::printf("%s\n", line.dump().c_str());
      std::fflush(stdout);
      reply(Json(nullptr));
      host.request_exit(0);
    } else {
      backend.invoke(name, std::move(payload), std::move(reply));
    }
  });
  std::fflush(nullptr);
  std::_Exit(status ? *status : 1);
}

}  // namespace

int main(int argc, char** argv) {
  tolmo::prepare_process();
  std::string mode = argc >= 2 ? argv[1] : "";
  if (mode == "minimal" && argc == 2) return run_minimal(argc, argv);
  if (mode == "signin" && argc == 2) return run_page("signin", 0);
  if (mode == "download" && argc == 4 &&
      (std::strcmp(argv[3], "listener") == 0 || std::strcmp(argv[3], "bare") == 0 ||
       std::strcmp(argv[3], "none") == 0)) {
    return run_page(argv[3], std::atoll(argv[2]));
  }
  std::fprintf(stderr,
               "usage: tolmo_bench_page minimal | signin | download N listener|bare|none\n");
  return 2;
}
