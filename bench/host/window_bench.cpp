// SPDX-License-Identifier: MIT
// The launcher's window host, back end and stored page, instrumented for two
// measurements (printed as one JSON line on standard output):
//
//   tolmo_bench_window coldstart
//       {"painted_ns": CLOCK_MONOTONIC when the page's first content was painted}
//   tolmo_bench_window events N batched|single
//       {"events": N, "ms": time for the page to receive N events}
//
// "single" delivers each event in its own script evaluation, the baseline
// that batching is measured against.

#include <time.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "host/gtk_window_host.h"
#include "lib/backend.h"
#include "lib/startup.h"

namespace {

// The monotonic clock does not jump when the wall clock is set, and other processes on the same
// machine read the same clock, so a caller can subtract its own reading from the printed one. The
// LL suffix makes the multiplication 64-bit: 12 s and 345 ns give 12000000345.
long long monotonic_ns() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now.tv_sec * 1'000'000'000LL + now.tv_nsec;
}

// Reports once the root view has content and two frames have passed.
const char* const kPaintProbe = R"js((() => {
  const ipc = window.__TOLMO_IPC__;
  function whenRendered(fn) {
    if (document.querySelector('#root > *')) return requestAnimationFrame(() => requestAnimationFrame(fn));
    requestAnimationFrame(() => whenRendered(fn));
  }
  whenRendered(() => ipc.invoke('bench_painted', {}));
})();)js";

// The order of the chain matters: the listener is registered first, then the expected count is
// fetched, and only then is bench_emit sent. An event that arrived before `expected` was set could
// never match it. The clock starts just before bench_emit, so registration is not timed, and it
// stops inside the handler for the last event.
const char* const kEventProbe = R"js((() => {
  const ipc = window.__TOLMO_IPC__;
  let received = 0;
  let started = 0;
  let expected = 0;
  const handler = ipc.transformCallback(() => {
    received += 1;
    if (received === expected) ipc.invoke('bench_done', { ms: performance.now() - started });
  });
  ipc.invoke('plugin:event|listen', { event: 'update_progress', target: { kind: 'Any' }, handler })
    .then(() => ipc.invoke('bench_count', {}))
    .then((count) => {
      expected = count;
      started = performance.now();
      return ipc.invoke('bench_emit', {});
    });
})();)js";

}  // namespace

int main(int argc, char** argv) {
  tolmo::prepare_process();
  bool events_mode = argc >= 4 && std::strcmp(argv[1], "events") == 0;
  // With no arguments, the argc == 2 test fails first, so argv[1] is not compared.
  if (!events_mode && !(argc == 2 && std::strcmp(argv[1], "coldstart") == 0)) {
    std::fprintf(stderr, "usage: tolmo_bench_window coldstart | events N batched|single\n");
    return 2;
  }
  long long count = events_mode ? std::atoll(argv[2]) : 0;
  // Any word other than "batched" selects single delivery.
  bool batched = events_mode && std::strcmp(argv[3], "batched") == 0;

  auto config = tolmo::parse_app_config(tolmo::compiled_app_config_text());
  if (!config) return 1;
  // The window settings and the host identity are taken from the config here, because the backend
  // below takes the config by move.
  tolmo::host::WindowSettings window{
      config->window.label,  config->window.title,     config->window.width,
      config->window.height, config->window.resizable, config->window.decorations,
      config->icon_rgba,     config->icon_size,        config->page_entry};
  tolmo::host::WindowHostOptions options;
  options.extra_scripts = {events_mode ? kEventProbe : kPaintProbe};
  tolmo::host::WindowHost host(tolmo::host_identity_of(*config), window, options);
  tolmo::Backend backend(
      std::move(*config), {},
      {
          .post_to_main = [&](std::function<void()> work) { host.post_to_main(std::move(work)); },
          .schedule_event_flush = [&] { host.schedule_event_flush(backend.events()); },
          .deliver_events =
              [&](const std::vector<tolmo::bridge::Delivery>& slice,
                  tolmo::bridge::EventHub::SliceTaken taken) {
                // The hub's whole slice goes to the page in one call, together with its own
                // acknowledgement.
                if (batched) return host.deliver_events(slice, std::move(taken));
                // One page call per event; the slice counts as taken once
                // the last of them has been.
                std::size_t left = 0;
                // The payloads are totalled first so that the loop can recognise the last one.
                // With runs of 2 and 3 payloads, `left` starts at 5; four calls carry an empty
                // callback and the fifth, which brings it to 0, carries `taken`. It is therefore
                // moved from only once.
                for (const auto& run : slice) left += run.payloads.size();
                for (const auto& run : slice) {
                  for (const auto& payload : run.payloads) {
                    host.deliver_events({{run.event, run.listeners, {payload}}},
                                        --left == 0 ? std::move(taken)
                                                    : tolmo::bridge::EventHub::SliceTaken([] {}));
                  }
                }
              },
          .request_exit = [&](int status) { host.request_exit(status); },
          .open_url = [&](const std::string& url) { return host.open_url(url); },
      });

  // The bench_ calls made by the probes are answered here; every other name goes to the real
  // backend, so the page starts up as usual.
  auto status = host.run([&](const std::string& name, tolmo::bridge::CallPayload payload,
                             std::function<void(tolmo::Result<tolmo::Json>)> reply) {
    if (name == "bench_painted") {
      std::printf("{\"painted_ns\":%lld}\n", monotonic_ns());
      std::fflush(stdout);
      reply(tolmo::Json(nullptr));
      host.request_exit(0);
    } else if (name == "bench_count") {
      reply(tolmo::Json(count));
    } else if (name == "bench_emit") {
      // Events are emitted from a separate thread, so this handler can return while they are still
      // being produced. The thread borrows `backend`, which stays alive because main ends in _Exit
      // and does not destroy its locals.
      std::thread([&backend, count] {
        for (long long i = 1; i <= count; ++i) {
          (void)backend.events().emit("update_progress",
                                      tolmo::Json{{"phase", "downloading"},
                                                  {"progress", i},
                                                  {"total", count},
                                                  {"message", "Downloading v1.0.0\u2026"}});
        }
      }).detach();
      reply(tolmo::Json(nullptr));
    } else if (name == "bench_done") {
      double ms = std::get<tolmo::Json>(payload)["ms"];
      std::printf("{\"events\":%lld,\"ms\":%.3f}\n", count, ms);
      std::fflush(stdout);
      reply(tolmo::Json(nullptr));
      host.request_exit(0);
    } else {
      backend.invoke(name, std::move(payload), std::move(reply));
    }
  });
  // _Exit runs no destructors or exit handlers and need not flush stdio, hence the explicit flush
  // first. A failed run exits with 1.
  std::fflush(nullptr);
  std::_Exit(status ? *status : 1);
}
