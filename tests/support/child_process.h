// SPDX-License-Identifier: MIT
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/result.h"

namespace tolmo::testing {

// A directory made fresh under the system's temporary directory and removed
// with everything in it when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return m_path; }

 private:
  std::filesystem::path m_path;
};

enum class ProcessGroup { Inherit, OwnGroup };
enum class ErrorOutput { Inherit, Discard };

// A helper program started by a test, talking JSON lines: its standard input
// is a pipe we write, its standard output is read line by line on a thread of
// ours; standard error goes where the test's goes. The destructor closes its
// input, sends SIGTERM (to its whole group when it has its own) and reaps it.
class ChildProcess {
 public:
  struct Options {
    std::vector<std::string> argv;                   // argv[0]: a path or a name on PATH
    std::map<std::string, std::string> environment;  // set or replaced in ours
    ProcessGroup group = ProcessGroup::Inherit;
    ErrorOutput errors = ErrorOutput::Inherit;
  };

  static Result<std::unique_ptr<ChildProcess>> start(const Options& options);
  ~ChildProcess();

  pid_t pid() const { return m_pid; }

  // Writes one line (a newline is added).
  Result<void> send_line(const std::string& line);

  // Closes its standard input (end of input for the program).
  void close_input();

  // Waits for the next output line for which `wanted` holds, dropping the
  // ones before it; fails when output ends or `patience` passes first.
  Result<std::string> wait_for_line(const std::function<bool(const std::string&)>& wanted,
                                    std::chrono::seconds patience = std::chrono::seconds(30));

  // Every output line read so far that no wait_for_line() took.
  std::vector<std::string> take_lines();

  // Waits until the program has closed its output and ended; gives its exit
  // status (128 + the signal for a killed one).
  Result<int> wait_for_exit(std::chrono::seconds patience = std::chrono::seconds(30));

  // After wait_for_exit(): what no wait_for_line() took, unterminated last
  // line included, as one text.
  std::string remaining_output();

 private:
  ChildProcess() = default;
  void read_output();

  pid_t m_pid = -1;
  bool m_own_group = false;
  int m_input = -1;
  int m_output = -1;
  std::thread m_reader;
  std::mutex m_mutex;
  std::condition_variable m_changed;
  std::deque<std::string> m_lines;
  bool m_output_ended = false;
  std::string m_partial_line;
  std::optional<int> m_exit_status;
};

}  // namespace tolmo::testing
