// SPDX-License-Identifier: MIT
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>

#include "bridge/event_hub.h"

namespace tolmo::updater {

// Why a run was asked to stop before its end.
enum class StopReason { None, Paused, Cancelled, Quit };

// The download runs of this launcher, by install folder, so that a command
// can stop one (pause, cancel) and say how far it got. A run registers
// once it holds the folder's install lock and leaves when it ends. Any
// thread.
class DownloadRegistry {
 public:
  // How far a run got, from its progress events.
  struct Progress {
    std::string version;  // of the archive under way; "" before the first
    std::uint64_t received = 0;
    std::uint64_t total = 0;
  };

  // One run while it is registered: its stop token, and the progress its
  // events tell.
  class Run {
   public:
    std::stop_token stop_token() const { return m_stop.get_token(); }
    // Why stop was asked (None: it was not).
    StopReason reason() const;
    Progress progress() const;
    // Passes events on to `inner`, noting the progress of each
    // "update_progress" event of the downloading phase.
    bridge::EventSink& tap(bridge::EventSink& inner);

   private:
    friend class DownloadRegistry;
    class Tap;

    mutable std::mutex m_mutex;
    std::stop_source m_stop;
    StopReason m_reason = StopReason::None;
    Progress m_progress;
    bool m_ended = false;
    std::condition_variable m_ended_changed;
    std::unique_ptr<Tap> m_tap;
  };

  // Leaves the registry when destroyed.
  class Registration {
   public:
    Registration(DownloadRegistry& registry, std::string key, std::shared_ptr<Run> run)
        : m_registry(&registry), m_key(std::move(key)), m_run(std::move(run)) {}
    Registration(Registration&& other) noexcept
        : m_registry(std::exchange(other.m_registry, nullptr)),
          m_key(std::move(other.m_key)),
          m_run(std::move(other.m_run)) {}
    Registration& operator=(Registration&&) = delete;
    ~Registration();
    Run& run() const { return *m_run; }

   private:
    DownloadRegistry* m_registry;
    std::string m_key;
    std::shared_ptr<Run> m_run;
  };

  DownloadRegistry() = default;
  DownloadRegistry(const DownloadRegistry&) = delete;
  DownloadRegistry& operator=(const DownloadRegistry&) = delete;

  // Registers the run of `install_dir` (the caller holds its install lock,
  // so there is at most one).
  Registration enter(const std::filesystem::path& install_dir);

  // Asks the run of `install_dir` to stop for `reason` and waits up to
  // `wait` for it to end. False when no run is registered for it.
  bool stop(const std::filesystem::path& install_dir, StopReason reason,
            std::chrono::milliseconds wait);
  // The progress of the run of `install_dir`; none when there is none.
  std::optional<Progress> progress(const std::filesystem::path& install_dir) const;
  // Asks every run to stop (the launcher quits) and waits up to `wait` for
  // them to end.
  void stop_all(StopReason reason, std::chrono::milliseconds wait = {});

  // The key of a folder: its path made absolute and canonical as far as it
  // exists, so that two spellings of one folder meet.
  static std::string key_of(const std::filesystem::path& install_dir);

 private:
  void leave(const std::string& key, const std::shared_ptr<Run>& run);

  mutable std::mutex m_mutex;
  std::condition_variable m_left;  // a run left
  std::map<std::string, std::shared_ptr<Run>> m_runs;
};

}  // namespace tolmo::updater
