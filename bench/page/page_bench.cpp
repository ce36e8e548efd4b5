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
//   tolmo_bench_page download N listener|bare|none [ACCOUNT_URL CERT_PEM]
//       {"ms": wall time until the page has every event, "max_gap_ms": longest
//        gap between two frames of the page meanwhile, "status": the footer}
//   tolmo_bench_page install CONTENT_URL INSTALL_DIR [ACCOUNT_URL CERT_PEM]
//       the game panel installs the game from CONTENT_URL (a real
//       download_update): {"ms", "max_gap_ms", "status"} from the click on
//       Download to "Up to date"
//   tolmo_bench_page beside CONTENT_URL INSTALL_DIR TOLMO_INVOKE
//                           [ACCOUNT_URL CERT_PEM]
//       the same install run headless by tolmo-invoke in a process of its own
//       while the window shows an idle game panel: {"ms": the install's wall
//       time, "max_gap_ms": the idle window's longest frame gap meanwhile}
//   tolmo_bench_page news feed|article ACCOUNT_URL CERT_PEM
//       the game panel reads the news from ACCOUNT_URL (whose certificate is
//       CERT_PEM): "feed" times the frames from the panel's first paint until
//       the feed is drawn and a second has passed, "article" from the click
//       on the featured item until its article is drawn and a second has
//       passed: {"max_gap_ms", "web_pss_kb": the web process's PSS, settled,
//       "drawn": feed cards or article paragraphs on screen}
//   tolmo_bench_page news pictures ACCOUNT_URL CERT_PEM
//       the feed's pictures: from the panel's first paint until the feed is
//       drawn, each picture has come (or was refused) but for those whose
//       address names "drip", and the feed was scrolled to its foot and back
//       a step a frame: {"ms": from the feed drawn until those pictures
//       came, "max_gap_ms", "web_pss_kb", "status": the items drawn and the
//       pictures shown of those waited for, "idle_cpu_percent": the
//       CPU time of this process and its web processes over 3 s with the
//       feed shown and nothing done, in percent of one core}
//
// The download run sends N progress events the way a download does (N-1
// "downloading" chunks, then "done") from a worker thread through the event
// hub. With "listener" the page shows a signed-in game panel, whose
// subscription takes every event; with "none" it shows the sign-in screen and
// nothing listens; with "bare" it shows the sign-in screen and a listener that
// does nothing takes every event (the cost of the delivery alone). The
// harness answers the account commands (and, but for "install", the
// catalogue) itself, so only the install and news runs need a service.
//
// The runs that show the game panel start once its news is drawn (or has
// failed), as a player's panel is during an install: given ACCOUNT_URL, the
// news comes from there; without it, the panel first spends its retries
// with the skeleton shimmering.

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

// A process and all of its descendants (the web view's processes are
// children of the window's process, or of their sandbox).
std::set<pid_t> process_tree(pid_t root) {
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
  return tree;
}

long long pss_kb(pid_t pid) {
  std::ifstream rollup("/proc/" + std::to_string(pid) + "/smaps_rollup");
  long long total = 0;
  std::string line;
  while (std::getline(rollup, line)) {
    if (line.starts_with("Pss:")) total += std::atoll(line.c_str() + 4);
  }
  return total;
}

// PSS in KiB of this process and its descendants.
long long tree_pss_kb(pid_t root) {
  long long total = 0;
  for (pid_t pid : process_tree(root)) total += pss_kb(pid);
  return total;
}

// PSS in KiB of the web processes among this process's descendants (the
// page's own memory: its documents, script heap and pictures).
long long web_pss_kb(pid_t root) {
  long long total = 0;
  for (pid_t pid : process_tree(root)) {
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(comm, name);
    if (name.starts_with("WebKitWebProces")) total += pss_kb(pid);
  }
  return total;
}

// CPU time (user and system, in clock ticks) of the processes `pids`.
long long cpu_ticks(const std::set<pid_t>& pids) {
  long long total = 0;
  for (pid_t pid : pids) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    // After the name: state (3) ... utime (14), stime (15).
    long long utime = 0;
    long long stime = 0;
    if (std::sscanf(line.c_str() + close + 1,
                    " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lld %lld", &utime,
                    &stime) == 2) {
      total += utime + stime;
    }
  }
  return total;
}

// Memory is read once the view has drawn and had a moment to settle.
constexpr unsigned kSettleMs = 1500;

double epoch_ms() {
  timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

// Start-up marks on the wall clock (epoch milliseconds), which the page's
// own marks share: this program's entry and the start of the main loop.
double g_entered_ms = 0;
double g_loop_ms = 0;

// `marks`: the page's timeline of the start (sign-in runs only).
void report_drawn(const char* key, long long drawn_ns, tolmo::Json marks = nullptr) {
  g_usleep(kSettleMs * 1000);
  tolmo::Json line{{key, drawn_ns}, {"pss_kb", tree_pss_kb(getpid())}};
  if (marks.is_object()) {
    marks["entered"] = g_entered_ms;
    marks["loop"] = g_loop_ms;
    line["marks"] = std::move(marks);
  }
  std::printf("%s\n", line.dump().c_str());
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
  // Drawn the way the launcher's window draws on this machine.
  if (!tolmo::host::has_gpu_render_node()) {
    webkit_settings_set_hardware_acceleration_policy(
        webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view)),
        WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  }
  gtk_container_add(GTK_CONTAINER(window), view);
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), "<!doctype html><html><body></body></html>",
                            "about:blank");
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}

// ---- the launcher's page ----

// Waits for the screen of the run, then drives it and times its frames. The
// frame clock is requestAnimationFrame: a gap between two frames is time in
// which the page drew nothing and took no input.
const char* const kProbe = R"js((() => {
  const ipc = window.__TOLMO_IPC__;
  const mode = window.__benchMode;
  let last = 0;
  let maxGap = 0;
  let frames = 0;
  let running = false;
  const frame = () => {
    frames += 1;
    const now = performance.now();
    maxGap = Math.max(maxGap, now - last);
    last = now;
    if (running) requestAnimationFrame(frame);
  };
  const startFrames = () => {
    last = performance.now();
    maxGap = 0;
    frames = 0;
    if (running) return;
    running = true;
    requestAnimationFrame(frame);
  };
  // The longest gap, including the one still open when the run ends.
  const stopFrames = () => {
    running = false;
    return Math.max(maxGap, performance.now() - last);
  };
  const until = (test) =>
    new Promise((resolve) => {
      const check = () => (test() ? resolve() : requestAnimationFrame(check));
      check();
    });
  const twoFrames = () => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
  const footer = () => document.querySelector('footer');
  const footerText = () => (footer() ? footer().textContent : '');
  const actionEnabled = () => {
    const button = document.querySelector('footer button');
    return button !== null && !button.disabled;
  };
  const emailFocused = () => {
    const email = document.getElementById('email');
    return email !== null && document.activeElement === email;
  };
  const done = (result) => ipc.invoke('bench_done', result);

  // The page's side of the start, on the wall clock: the entry document
  // and the script arriving, the first content in #root (the splash), the
  // first paint, the sign-in screen taking input.
  const root = document.getElementById('root');
  let rootFilled = root !== null && root.firstChild !== null ? performance.now() : 0;
  if (root !== null && rootFilled === 0) {
    const observer = new MutationObserver(() => {
      rootFilled = performance.now();
      observer.disconnect();
    });
    observer.observe(root, { childList: true });
  }
  function timeline(interactive) {
    const at = (t) => (t > 0 ? performance.timeOrigin + t : 0);
    const nav = performance.getEntriesByType('navigation')[0] || {};
    const resource = (end) => {
      const entry = performance.getEntriesByType('resource').find((e) => e.name.endsWith(end));
      return entry ? at(entry.responseEnd) : 0;
    };
    const paint = performance.getEntriesByType('paint').find((e) => e.name === 'first-contentful-paint');
    return {
      navigation: performance.timeOrigin,
      document: at(nav.responseEnd || 0),
      script: resource('.js'),
      style: resource('.css'),
      parsed: at(nav.domInteractive || 0),
      loaded: at(nav.domContentLoadedEventEnd || 0),
      splash: at(rootFilled),
      painted: paint ? at(paint.startTime) : 0,
      interactive: at(interactive),
    };
  }

  async function signin() {
    await until(emailFocused);
    const interactive = performance.now();
    await twoFrames();
    await ipc.invoke('bench_ready', timeline(interactive));
  }

  // The news is drawn or has failed.
  const fed = () =>
    document.querySelector('main h3') !== null ||
    (document.querySelector('main') || document.body).textContent.includes('Could not load news.');

  async function download() {
    await until(mode === 'listener' ? () => actionEnabled() && fed() : emailFocused);
    await twoFrames();
    let sawDone = false;
    if (mode === 'bare') {
      const handler = ipc.transformCallback(({ payload }) => {
        if (payload.phase === 'done') sawDone = true;
      });
      await ipc.invoke('plugin:event|listen', {
        event: 'update_progress', target: { kind: 'Any' }, handler,
      });
    }
    startFrames();
    const started = performance.now();
    await ipc.invoke('bench_emit', {});
    // Every event has reached the page: the panel shows the final state,
    // the bare listener has had the last event.
    if (mode === 'listener') await until(() => footerText().includes('Up to date'));
    if (mode === 'bare') await until(() => sawDone);
    await twoFrames();
    const ms = performance.now() - started;
    await done({ ms, maxGap: stopFrames(), status: footerText() });
  }

  async function install() {
    await until(() => actionEnabled() && fed());
    await twoFrames();
    startFrames();
    const started = performance.now();
    document.querySelector('footer button').click();
    await until(() => !actionEnabled());
    // Done: "Up to date", or the button enabled again after a failure.
    await until(actionEnabled);
    await twoFrames();
    const ms = performance.now() - started;
    await done({ ms, maxGap: stopFrames(), status: footerText() });
  }

  async function beside() {
    await until(() => actionEnabled() && fed());
    await twoFrames();
    startFrames();
    const ms = await ipc.invoke('bench_beside', {});
    await twoFrames();
    await done({ ms, maxGap: stopFrames(), status: footerText() });
  }

  async function news() {
    await until(() => footer() !== null);
    startFrames();
    await until(fed);
    if (mode === 'article') {
      await twoFrames();
      startFrames();
      document.querySelector('main h3').click();
      await until(() =>
        document.querySelector('main h1') !== null ||
        document.querySelector('main').textContent.includes('Could not load article.'));
    }
    await sleep(1000);
    const drawn = mode === 'article'
      ? document.querySelectorAll('main p').length
      : document.querySelectorAll('main h4').length + document.querySelectorAll('main h3').length;
    await done({ ms: 0, maxGap: stopFrames(), status: String(drawn) });
  }

  // The pictures of the feed, each asked for again (the web view answers
  // from its cache, or joins the fetch under way) and waited for.
  const pictureAddresses = () =>
    [...document.querySelectorAll('main *')]
      .map((el) => /^url\("(.*)"\)$/.exec(el.style.backgroundImage || '')?.[1])
      .filter((address) => address !== undefined);
  const picture = (address) => new Promise((resolve) => {
    const img = new Image();
    img.onload = () => resolve(1);
    img.onerror = () => resolve(0);
    img.src = address;
  });
  const scroller = () => {
    let el = document.querySelector('main h4') || document.querySelector('main');
    while (el && el.scrollHeight <= el.clientHeight + 1) el = el.parentElement;
    return el || document.scrollingElement;
  };

  async function pictures() {
    await until(() => footer() !== null);
    startFrames();
    await until(fed);
    const started = performance.now();
    const wanted = pictureAddresses().filter((a) => !a.includes('drip'));
    const shown = (await Promise.all(wanted.map(picture))).reduce((a, b) => a + b, 0);
    const ms = performance.now() - started;
    const box = scroller();
    const step = Math.max(1, Math.round(box.clientHeight / 4));
    while (box.scrollTop + box.clientHeight < box.scrollHeight - 1) {
      const before = box.scrollTop;
      box.scrollTop = before + step;
      await twoFrames();
      if (box.scrollTop === before) break;
    }
    while (box.scrollTop > 0) {
      box.scrollTop = Math.max(0, box.scrollTop - step);
      await twoFrames();
    }
    await sleep(1000);
    const drawn = document.querySelectorAll('main h4').length +
      document.querySelectorAll('main h3').length;
    await done({ ms, maxGap: stopFrames(), status: `${drawn} items, ${shown} of ${wanted.length} pictures` });
  }

  const runs = { signin, listener: download, bare: download, none: download, install, beside,
                 feed: news, article: news, pictures };
  runs[mode]().catch((error) => done({ ms: -1, maxGap: -1, status: 'probe failed: ' + error }));
})();)js";

struct PageRun {
  std::string mode;  // signin, listener, bare, none, install, beside, feed, article, pictures
  long long count = 0;
  std::string content_url;
  std::string install_dir;
  std::string invoke_path;
  std::string account_url;
  std::string cert_pem;
};

int run_page(const PageRun& run) {
  using tolmo::Json;
  auto config = tolmo::parse_app_config(tolmo::compiled_app_config_text());
  if (!config) return 1;
  if (!run.content_url.empty()) config->content_url = run.content_url;
  tolmo::host::WindowSettings window{
      config->window.label,  config->window.title,     config->window.width,
      config->window.height, config->window.resizable, config->window.decorations,
      config->icon_rgba,     config->icon_size,        config->page_entry};
  tolmo::host::WindowHostOptions options;
  options.extra_scripts = {"window.__benchMode = '" + run.mode + "';", kProbe};
  // The panel looks up its install directory in local storage; a run that
  // installs gets its own, and none downloads on its own.
  std::string storage = "localStorage.setItem('autoUpdate', 'false');";
  if (!run.install_dir.empty()) {
    storage += "localStorage.setItem('installDir', " + Json(run.install_dir).dump() + ");";
  } else {
    storage += "localStorage.removeItem('installDir');";
  }
  if (run.mode != "signin") options.start_scripts = {storage};
  if (!run.account_url.empty()) {
    options.start_scripts.push_back(
        "Object.defineProperty(window, '__TOLMO_ACCOUNT_URL__', {value: " +
        Json(run.account_url).dump() + "});");
    options.accepted_certificates = {{run.cert_pem, {"127.0.0.1", "localhost"}}};
    options.extra_ca_file = run.cert_pem;  // the news pictures the window fetches
  }
  tolmo::host::WindowHost host(tolmo::host_identity_of(*config), window, options);
  tolmo::BackendOptions backend_options;
  backend_options.keychain = "memory";  // empty: the page starts at sign-in
  tolmo::Backend backend(
      std::move(*config), std::move(backend_options),
      {
          .post_to_main = [&](std::function<void()> work) { host.post_to_main(std::move(work)); },
          .schedule_event_flush = [&] { host.schedule_event_flush(backend.events()); },
          .deliver_events = [&](const auto& slice,
                                auto taken) { host.deliver_events(slice, std::move(taken)); },
          .request_exit = [&](int status) { host.request_exit(status); },
          .open_url = [&](const std::string& url) { return host.open_url(url); },
      });
  const bool signed_in = run.mode != "signin" && run.mode != "bare" && run.mode != "none";
  const bool real_catalogue = run.mode == "install";
  const long long count = run.count;

  g_loop_ms = epoch_ms();
  auto status = host.run([&](const std::string& name, tolmo::bridge::CallPayload payload,
                             std::function<void(tolmo::Result<Json>)> reply) {
    if (name == "bench_ready") {
      report_drawn("interactive_ns", monotonic_ns(), std::get<Json>(payload));
      reply(Json(nullptr));
      host.request_exit(0);
    } else if (name == "load_token" && signed_in) {
      reply(Json{{"token", "bench-session"}, {"username", "bench@tolmo.example"}});
    } else if (name == "validate_session" && signed_in) {
      reply(Json(nullptr));
    } else if (name == "check_version" && signed_in && !real_catalogue) {
      // Not installed: the footer changes only when the run's "done" comes.
      reply(Json{{"status", "not_installed"}, {"local_version", ""}, {"latest_version", "1.0.0"}});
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
            Json{{"phase", "done"}, {"progress", 0}, {"total", 0}, {"message", "v1.0.0 ready"}});
        host.post_to_main([reply] { reply(Json(nullptr)); });
      }).detach();
    } else if (name == "bench_beside") {
      std::thread([&host, &run, reply = std::move(reply)] {
        std::string args = Json{{"installDir", run.install_dir}}.dump();
        std::string command = "'" + run.invoke_path + "' --content-url '" + run.content_url +
                              "' download_update '" + args + "' > /dev/null";
        long long started = monotonic_ns();
        int code = std::system(command.c_str());
        double ms = static_cast<double>(monotonic_ns() - started) / 1e6;
        host.post_to_main([reply, ms, code] { reply(code == 0 ? Json(ms) : Json(-1.0)); });
      }).detach();
    } else if (name == "bench_done" && run.mode == "pictures") {
      // Measured off the main thread, which goes on drawing the window as
      // a player's would.
      const auto& result = std::get<Json>(payload);
      Json line{
          {"ms", result["ms"]}, {"max_gap_ms", result["maxGap"]}, {"status", result["status"]}};
      reply(Json(nullptr));
      std::thread([&host, line]() mutable {
        g_usleep(kSettleMs * 1000);
        constexpr unsigned kIdleMs = 3000;
        // The processes are found first: looking through /proc takes time
        // of its own.
        std::set<pid_t> tree = process_tree(getpid());
        long long before = cpu_ticks(tree);
        g_usleep(kIdleMs * 1000);
        long long spent = cpu_ticks(tree) - before;
        line["idle_cpu_percent"] = 100.0 * static_cast<double>(spent) /
                                   static_cast<double>(sysconf(_SC_CLK_TCK)) / (kIdleMs / 1e3);
        line["web_pss_kb"] = web_pss_kb(getpid());
        std::printf("%s\n", line.dump().c_str());
        std::fflush(stdout);
        host.request_exit(0);
      }).detach();
    } else if (name == "bench_done") {
      const auto& result = std::get<Json>(payload);
      bool news = run.mode == "feed" || run.mode == "article";
      if (news) g_usleep(kSettleMs * 1000);
      Json line{
          {"ms", result["ms"]}, {"max_gap_ms", result["maxGap"]}, {"status", result["status"]}};
      if (run.mode == "listener" || run.mode == "bare" || run.mode == "none")
        line["events"] = count;
      if (news) line["web_pss_kb"] = web_pss_kb(getpid());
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
  g_entered_ms = epoch_ms();
  tolmo::prepare_process();
  std::string mode = argc >= 2 ? argv[1] : "";
  auto arg = [&](int i) { return std::string(argc > i ? argv[i] : ""); };
  PageRun run;
  if (mode == "minimal" && argc == 2) return run_minimal(argc, argv);
  if (mode == "signin" && argc == 2) {
    run.mode = "signin";
    return run_page(run);
  }
  // The news service, given after the other arguments.
  auto news_from = [&](int first) {
    run.account_url = arg(first);
    run.cert_pem = arg(first + 1);
  };
  if (mode == "download" && (argc == 4 || argc == 6) &&
      (arg(3) == "listener" || arg(3) == "bare" || arg(3) == "none")) {
    run.mode = arg(3);
    run.count = std::atoll(argv[2]);
    news_from(4);
    return run_page(run);
  }
  if (mode == "install" && (argc == 4 || argc == 6)) {
    run.mode = mode;
    run.content_url = arg(2);
    run.install_dir = arg(3);
    news_from(4);
    return run_page(run);
  }
  if (mode == "beside" && (argc == 5 || argc == 7)) {
    run.mode = mode;
    run.content_url = arg(2);
    run.install_dir = arg(3);
    run.invoke_path = arg(4);
    news_from(5);
    return run_page(run);
  }
  if (mode == "news" && argc == 5 &&
      (arg(2) == "feed" || arg(2) == "article" || arg(2) == "pictures")) {
    run.mode = arg(2);
    run.account_url = arg(3);
    run.cert_pem = arg(4);
    return run_page(run);
  }
  std::fprintf(stderr,
               "usage: tolmo_bench_page minimal | signin\n"
               "       | download N listener|bare|none [ACCOUNT_URL CERT_PEM]\n"
               "       | install CONTENT_URL DIR [ACCOUNT_URL CERT_PEM]\n"
               "       | beside CONTENT_URL DIR TOLMO_INVOKE [ACCOUNT_URL CERT_PEM]\n"
               "       | news feed|article|pictures ACCOUNT_URL CERT_PEM\n");
  return 2;
}
