// SPDX-License-Identifier: MIT
#include "commands/updater/context/download_registry.h"

#include <system_error>

#include "commands/updater/context/progress.h"

namespace tolmo::updater {
namespace fs = std::filesystem;

// Tracks running downloads by folder key, so that other threads can stop them or read their
// progress. A run enters, sends its events through the tap, which notes downloading progress and
// passes them on, and leaves when its Registration is destroyed. The registry's mutex guards the
// map, and a run's own mutex guards its reason, progress and ended flag; where both are held, the
// registry's is taken first.
class DownloadRegistry::Run::Tap final : public bridge::EventSink {
 public:
  Tap(Run& run, bridge::EventSink& inner) : m_run(run), m_inner(inner) {}

  Result<void> emit(std::string_view name, const Json& payload) override {
    if (name == kProgressEvent && payload.is_object() &&
        payload.value("phase", std::string()) == "downloading") {
      std::string message = payload.value("message", std::string());
      // "Downloading v1.2.0…": the version between the "v" and the ellipsis.
      constexpr std::string_view kLead = "Downloading v";
      constexpr std::string_view kEllipsis = "\u2026";
      std::lock_guard guard(m_run.m_mutex);
      if (message.starts_with(kLead) && message.ends_with(kEllipsis)) {
        // The ellipsis takes three bytes in UTF-8: "Downloading v1.2.0…" is 21 bytes, less 13 and
        // 3 leaves the 5 of "1.2.0".
        m_run.m_progress.version =
            message.substr(kLead.size(), message.size() - kLead.size() - kEllipsis.size());
        m_run.m_progress.received = payload.value("progress", std::uint64_t{0});
        m_run.m_progress.total = payload.value("total", std::uint64_t{0});
      }
    }
    // The run's mutex is released by now, so a slow sink does not hold up readers of the progress.
    return m_inner.emit(name, payload);
  }

 private:
  Run& m_run;
  bridge::EventSink& m_inner;
};

StopReason DownloadRegistry::Run::reason() const {
  std::lock_guard guard(m_mutex);
  return m_reason;
}

DownloadRegistry::Progress DownloadRegistry::Run::progress() const {
  std::lock_guard guard(m_mutex);
  return m_progress;
}

bridge::EventSink& DownloadRegistry::Run::tap(bridge::EventSink& inner) {
  // The run owns the tap; a second call destroys the first, and `inner` must outlive its use.
  m_tap = std::make_unique<Tap>(*this, inner);
  return *m_tap;
}

DownloadRegistry::Registration::~Registration() {
  // A moved-from Registration holds null, so a run leaves once.
  if (m_registry) m_registry->leave(m_key, m_run);
}

std::string DownloadRegistry::key_of(const fs::path& install_dir) {
  std::error_code error;
  fs::path absolute = fs::absolute(install_dir, error);
  if (error) absolute = install_dir;
  fs::path canonical = fs::weakly_canonical(absolute, error);
  return (error ? absolute : canonical).lexically_normal().string();
}

DownloadRegistry::Registration DownloadRegistry::enter(const fs::path& install_dir) {
  auto run = std::make_shared<Run>();
  std::string key = key_of(install_dir);
  std::lock_guard guard(m_mutex);
  m_runs[key] = run;
  return Registration(*this, std::move(key), std::move(run));
}

void DownloadRegistry::leave(const std::string& key, const std::shared_ptr<Run>& run) {
  {
    std::lock_guard guard(m_mutex);
    auto found = m_runs.find(key);
    // Erases only this run's own registration, not a newer one entered under the same key.
    if (found != m_runs.end() && found->second == run) m_runs.erase(found);
    m_left.notify_all();
  }
  std::lock_guard guard(run->m_mutex);
  // Set after the map is updated, so a stop() woken by it no longer finds this run registered.
  run->m_ended = true;
  run->m_ended_changed.notify_all();
}

bool DownloadRegistry::stop(const fs::path& install_dir, StopReason reason,
                            std::chrono::milliseconds wait) {
  std::shared_ptr<Run> run;
  {
    std::lock_guard guard(m_mutex);
    auto found = m_runs.find(key_of(install_dir));
    if (found == m_runs.end()) return false;
    // The shared pointer keeps the run alive through the wait, which happens without the
    // registry's mutex so that leave() can take it.
    run = found->second;
  }
  std::unique_lock lock(run->m_mutex);
  // The first reason stands: a run paused and then cancelled before it
  // ended is cancelled.
  if (run->m_reason == StopReason::None || reason == StopReason::Cancelled) run->m_reason = reason;
  run->m_stop.request_stop();
  run->m_ended_changed.wait_for(lock, wait, [&run] { return run->m_ended; });
  // True means the run was asked to stop; it may still be ending if the wait timed out.
  return true;
}

std::optional<DownloadRegistry::Progress> DownloadRegistry::progress(
    const fs::path& install_dir) const {
  std::shared_ptr<Run> run;
  {
    std::lock_guard guard(m_mutex);
    auto found = m_runs.find(key_of(install_dir));
    if (found == m_runs.end()) return std::nullopt;
    run = found->second;
  }
  return run->progress();
}

void DownloadRegistry::stop_all(StopReason reason, std::chrono::milliseconds wait) {
  std::unique_lock guard(m_mutex);
  for (auto& [key, run] : m_runs) {
    std::lock_guard run_guard(run->m_mutex);
    // Any earlier reason is kept, even if `reason` is Cancelled, unlike in stop().
    if (run->m_reason == StopReason::None) run->m_reason = reason;
    run->m_stop.request_stop();
  }
  // Waiting releases the registry's mutex, which leave() needs to empty the map. With a zero wait
  // this does not block for runs to end.
  m_left.wait_for(guard, wait, [this] { return m_runs.empty(); });
}

}  // namespace tolmo::updater
