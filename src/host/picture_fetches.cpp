// SPDX-License-Identifier: MIT
#include "host/picture_fetches.h"

namespace tolmo::host {

// Each request runs as one pool task that passes two gates: a first-come ticket queue for
// downloading, then a semaphore for decoding. The tickets, the count of moving fetches and their
// list are shared between the threads under m_mutex.
PictureFetches::PictureFetches(std::unique_ptr<platform::HttpClient> http, Options options)
    : m_http(std::move(http)), m_options(options), m_threads("news-pictures", 0, options.threads) {}

PictureFetches::~PictureFetches() = default;

void PictureFetches::fetch(std::string url, PictureFit fit, Done done) {
  m_threads.post([this, url = std::move(url), fit, done = std::move(done)] {
    Turn turn = enter();
    auto fetched = fetch_news_picture(*m_http, url, m_options.limits, [&] { bytes_arrived(turn); });
    // Given back before the error check and the decode, so a failed fetch frees its place too and
    // decoding never holds up a download.
    leave(turn);
    if (!fetched) {
      done(Err(fetched.error()));
      return;
    }
    m_decoding.acquire();
    auto fitted = fit_news_picture(url, *fetched, fit, m_options.limits.max_pixels);
    m_decoding.release();
    done(std::move(fitted));
  });
}

PictureFetches::Turn PictureFetches::enter() {
  std::unique_lock lock(m_mutex);
  const std::uint64_t ticket = m_next_ticket++;
  for (;;) {
    if (ticket == m_next_turn) {
      const auto now = std::chrono::steady_clock::now();
      for (auto& moving : m_moving) {
        // Clearing the flag makes each fetch leave the count just once, here or in leave(). With 4
        // counted and one idle for 500 ms, the count falls to 3 and a fifth fetch enters.
        if (moving.counted && now - moving.last_bytes >= m_options.idle_after) {
          moving.counted = false;
          --m_counted;
        }
      }
      if (m_counted < m_options.moving_at_once) {
        ++m_counted;
        ++m_next_turn;
        m_changed.notify_all();
        // List iterators survive other insertions and removals, so a Turn stays valid until its
        // own leave().
        return m_moving.insert(m_moving.end(), Moving{now, true});
      }
    }
    // Woken when a fetch ends or the turn passes; meanwhile a fetch may
    // fall idle, which nothing announces.
    m_changed.wait_for(lock, m_options.idle_after / 4);
  }
}

void PictureFetches::bytes_arrived(Turn turn) {
  std::lock_guard lock(m_mutex);
  // A fetch already dropped from the count is not counted again when bytes resume.
  turn->last_bytes = std::chrono::steady_clock::now();
}

void PictureFetches::leave(Turn turn) {
  std::lock_guard lock(m_mutex);
  if (turn->counted) --m_counted;
  m_moving.erase(turn);
  m_changed.notify_all();
}

}  // namespace tolmo::host
