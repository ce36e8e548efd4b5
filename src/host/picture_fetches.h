// SPDX-License-Identifier: MIT
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <semaphore>
#include <string>

#include "base/result.h"
#include "base/worker_pool.h"
#include "host/news_pictures.h"
#include "host/picture_fit.h"
#include "platform/http_client.h"

namespace tolmo::host {

// The news pictures the window fetches for the page, each fetched, checked
// (fetch_news_picture) and fitted (fit_news_picture) on a thread of its own.
//
// A few fetches move at once, taken in the order they were asked for; a
// fetch that has gone `idle_after` without a byte no longer counts among
// them and lets the next one start, so a host that sends a byte now and
// then cannot keep the others waiting. It keeps its thread until it ends,
// at the latest at its time limit; at most `threads` fetches are open in
// all, each holding at most its byte limit. Fewer still decode at once:
// each decode takes up to `max_pixels` x 4 bytes for a moment.
class PictureFetches {
 public:
  struct Options {
    PictureLimits limits;
    std::size_t moving_at_once = 4;
    std::chrono::milliseconds idle_after{500};
    std::size_t threads = 16;
  };
  static constexpr std::ptrdiff_t kDecodingAtOnce = 2;

  PictureFetches(std::unique_ptr<platform::HttpClient> http, Options options);
  // Waits for the fetches that run; drops those that wait their turn.
  ~PictureFetches();
  PictureFetches(const PictureFetches&) = delete;
  PictureFetches& operator=(const PictureFetches&) = delete;

  // Any thread. `done` runs once, on the fetch's thread, with the fitted
  // picture or the text of what refused it.
  using Done = std::function<void(Result<Picture>)>;
  void fetch(std::string url, PictureFit fit, Done done);

 private:
  struct Moving {
    std::chrono::steady_clock::time_point last_bytes;
    bool counted = true;
  };
  using Turn = std::list<Moving>::iterator;
  // Blocks until it is this fetch's turn and one of the places is free.
  Turn enter();
  void bytes_arrived(Turn turn);
  void leave(Turn turn);

  std::unique_ptr<platform::HttpClient> m_http;
  Options m_options;
  std::mutex m_mutex;
  std::condition_variable m_changed;
  std::list<Moving> m_moving;  // every open fetch
  std::size_t m_counted = 0;
  std::uint64_t m_next_ticket = 0;
  std::uint64_t m_next_turn = 0;
  std::counting_semaphore<kDecodingAtOnce> m_decoding{kDecodingAtOnce};
  // Last: its threads, which use the above, end first.
  WorkerPool m_threads;
};

}  // namespace tolmo::host
