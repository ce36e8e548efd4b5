// SPDX-License-Identifier: MIT
// Pieces of the download run timed alone, for bench/updater/run.sh:
//
//   tolmo-bench-updater download URL FILE [SHA256 SIZE]
//                                     fetches one archive as a download run
//                                     does (download_archive), its progress
//                                     events counted and dropped; with the
//                                     catalogue's digest and length, checked
//                                     against them as it is written
//   tolmo-bench-updater cleanup DIR   runs remove_unlisted_files(DIR) once
//   tolmo-bench-updater events N      emits N progress events through the
//                                     event hub to one listener on another
//                                     thread, then N preformatted strings
//                                     through a bare locked queue (the
//                                     floor), and prints both rates
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/worker_pool.h"
#include "bridge/event_hub.h"
#include "commands/updater/context/progress.h"
#include "commands/updater/install/install_files.h"
#include "commands/updater/transfer/archive_download.h"
#include "platform/curl_http_client.h"

namespace {

using Clock = std::chrono::steady_clock;

// A stand-in for the window's main loop: flushes the hub whenever asked.
class FlushLoop {
 public:
  // Setting the flag under the lock keeps a request made before the loop waits. Requests merge:
  // three calls before the loop wakes bring one flush, so a flush has to take all that is pending.
  void request() {
    std::lock_guard lock(m_mutex);
    m_requested = true;
    m_wake.notify_one();
  }
  // Flushes on the calling thread until `delivered` reaches `wanted`. `delivered` is a reference
  // to the caller's counter, read here without a lock, so flush must raise it on this same thread.
  // With `wanted` 0 it returns without waiting.
  template <class Flush>
  void run_until(Flush flush, const std::size_t& delivered, std::size_t wanted) {
    while (delivered < wanted) {
      std::unique_lock lock(m_mutex);
      m_wake.wait(lock, [&] { return m_requested; });
      // Cleared before the flush, not after: a request that arrives while flush runs sets the flag
      // again and brings another round. Clearing it afterwards could lose that request and leave
      // the loop waiting for good.
      m_requested = false;
      // Released so the emitter can call request() during a flush, and so flush itself may lead to
      // request() without locking the same mutex twice.
      lock.unlock();
      flush();
    }
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_wake;
  bool m_requested = false;
};

// Times `count` events from the first emit until the listener has had them all. The hub's
// callbacks capture the loop and both counters by reference, so those are declared before the hub
// and outlive it.
double hub_rate(std::size_t count) {
  FlushLoop loop;
  std::size_t delivered = 0;
  std::size_t bytes = 0;
  tolmo::bridge::EventHub hub([&] { loop.request(); },
                              [&](const std::vector<tolmo::bridge::Delivery>& slice,
                                  tolmo::bridge::EventHub::SliceTaken taken) {
                                for (const auto& run : slice) {
                                  // One delivery per payload and listener: 3 payloads for 2
                                  // listeners add 6. With the single listener used here the sum
                                  // ends at `count`, which is what run_until waits for.
                                  delivered += run.payloads.size() * run.listeners.size();
                                  for (const auto& payload : run.payloads) bytes += payload.size();
                                }
                                taken();
                              });
  // Registered before the emitter starts, so that no event is sent while nobody listens; run_until
  // would wait forever for a missed one.
  hub.listen(std::string(tolmo::updater::kProgressEvent), 1);
  auto start = Clock::now();
  std::thread emitter([&] {
    for (std::size_t i = 1; i <= count; ++i) {
      // Counting from 1 makes the last event's progress equal its total: with a count of 100, both
      // are 1638400.
      tolmo::updater::emit_progress(hub, tolmo::updater::ProgressPhase::Downloading, i * 16384,
                                    count * 16384, "Downloading v1.0.0\u2026");
    }
  });
  loop.run_until([&] { hub.flush(); }, delivered, count);
  emitter.join();
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::fprintf(stderr, "hub: %zu events, %zu payload bytes delivered\n", delivered, bytes);
  return static_cast<double>(count) / seconds;
}

// Same emitter thread and loop as hub_rate, but each event is a copy of one ready string, so no
// JSON is built per event.
double bare_queue_rate(std::size_t count) {
  FlushLoop loop;
  std::mutex mutex;
  std::vector<std::string> queue;
  std::size_t delivered = 0;
  const std::string record =
      R"({"event":"update_progress","id":1,"payload":{"phase":"downloading","progress":16384,)"
      R"("total":16777216,"message":"Downloading v1.0.0…"}})";
  auto start = Clock::now();
  std::thread emitter([&] {
    for (std::size_t i = 0; i < count; ++i) {
      {
        std::lock_guard lock(mutex);
        queue.push_back(record);
      }
      // Asked for after the push and outside the queue's lock, so the flush this wakes finds the
      // record already queued.
      loop.request();
    }
  });
  loop.run_until(
      [&] {
        std::vector<std::string> batch;
        {
          std::lock_guard lock(mutex);
          // The swap keeps the lock short while the emitter goes on pushing. A batch may be empty:
          // if a second record is pushed before the swap, this flush takes both, and the second
          // record's request then brings a flush that adds 0.
          batch.swap(queue);
        }
        delivered += batch.size();
      },
      delivered, count);
  emitter.join();
  return static_cast<double>(count) / std::chrono::duration<double>(Clock::now() - start).count();
}

class CountingSink final : public tolmo::bridge::EventSink {
 public:
  tolmo::Result<void> emit(std::string_view, const tolmo::Json&) override {
    ++count;
    return {};
  }
  std::size_t count = 0;
};

// `sha256` and `size` come as a pair, both null or both set: only the digest is tested before the
// size is parsed.
int download(const std::string& url, const std::string& file, const char* sha256,
             const char* size) {
  tolmo::platform::CurlHttpClient client;
  CountingSink events;
  tolmo::WorkerPool blocking("bench", 0, 1);
  tolmo::updater::DownloadContext context{
      .client = client, .content_url = "", .events = events, .blocking = blocking};
  tolmo::updater::DownloadStep step{.url = url, .version = "1.0.0"};
  if (sha256 != nullptr) {
    step.sha256 = sha256;
    step.size = std::strtoull(size, nullptr, 10);
  }
  auto fetched = tolmo::updater::download_archive(context, step, file);
  if (!fetched) {
    std::fprintf(stderr, "download failed: %s\n", fetched.error().c_str());
    return 1;
  }
  // Goes to standard error, as do the failure messages, which leaves standard output to the rates
  // of the events run.
  std::fprintf(stderr, "download: %zu progress events\n", events.count);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "download") {
    return download(argv[2], argv[3], nullptr, nullptr);
  }
  // The digest and the length are accepted only together; giving one without the other ends at the
  // usage text.
  if (argc == 6 && std::string(argv[1]) == "download") {
    return download(argv[2], argv[3], argv[4], argv[5]);
  }
  if (argc == 3 && std::string(argv[1]) == "cleanup") {
    auto removed = tolmo::updater::remove_unlisted_files(argv[2]);
    if (!removed) {
      std::fprintf(stderr, "cleanup failed: %s\n", removed.error().c_str());
      return 1;
    }
    return 0;
  }
  if (argc == 3 && std::string(argv[1]) == "events") {
    std::size_t count = std::strtoull(argv[2], nullptr, 10);
    double ours = hub_rate(count);
    // Runs after the hub's run has finished and joined its thread, so the two don't compete for
    // the processor.
    double floor = bare_queue_rate(count);
    // A ratio below 1 means the hub is slower than the floor: 500000 against 2000000 events/s
    // prints 0.25.
    std::printf("events/s  hub %.0f  bare queue %.0f  ratio hub/bare %.2f\n", ours, floor,
                ours / floor);
    return 0;
  }
  std::fprintf(
      stderr,
      "usage: tolmo-bench-updater download URL FILE [SHA256 SIZE] | cleanup DIR | events N\n");
  return 2;
}
