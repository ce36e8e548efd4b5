// SPDX-License-Identifier: MIT
#include "child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/system_error.h"

// Runs a helper program for tests with its input and output on pipes, and makes temporary folders
// that delete themselves. start() spawns the program and a reader thread, which splits the output
// into lines under m_mutex and signals m_changed. The test's thread sends lines and waits for
// matching ones, or for the output to end before it collects the exit status. Destroying the
// object ends the program, then joins the reader.
extern char** environ;

namespace tolmo::testing {

TempDir::TempDir() {
  std::filesystem::path base = std::filesystem::temp_directory_path();
  std::string pattern = (base / "tolmo-test-XXXXXX").string();
  // mkdtemp() replaces the X characters in the string itself; without a folder no test can go on,
  // so the process stops.
  if (mkdtemp(pattern.data()) == nullptr) std::abort();
  m_path = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  // The error_code form reports failures without throwing, which a destructor must not do.
  std::filesystem::remove_all(m_path, ignored);
}

Result<std::unique_ptr<ChildProcess>> ChildProcess::start(const Options& options) {
  std::map<std::string, std::string> environment;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string text = *entry;
    auto equals = text.find('=');
    if (equals != std::string::npos) environment[text.substr(0, equals)] = text.substr(equals + 1);
  }
  // Applied after the inherited variables, so an option replaces one of the same name instead of
  // adding a duplicate.
  for (const auto& [name, value] : options.environment) environment[name] = value;
  std::vector<std::string> env_storage;
  for (const auto& [name, value] : environment) env_storage.push_back(name + "=" + value);
  std::vector<char*> envp;
  // Pointers are taken only once env_storage is complete; growing it could move the strings and
  // leave them dangling.
  for (auto& entry : env_storage) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::vector<std::string> arg_storage = options.argv;
  std::vector<char*> argv;
  for (auto& arg : arg_storage) argv.push_back(arg.data());
  argv.push_back(nullptr);

  int input[2];
  int output[2];
  // Close-on-exec keeps the original pipe ends out of the program, which gets just the copies on 0
  // and 1. Otherwise it would hold the write end of its own input and never see that input end.
  if (pipe2(input, O_CLOEXEC) != 0) return Err(last_system_error_text());
  if (pipe2(output, O_CLOEXEC) != 0) {
    close(input[0]);
    close(input[1]);
    return Err(last_system_error_text());
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, input[0], 0);
  posix_spawn_file_actions_adddup2(&actions, output[1], 1);
  if (options.errors == ErrorOutput::Discard) {
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  }
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  if (options.group == ProcessGroup::OwnGroup) {
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    // Zero makes the program's own id its group id, so a signal to -m_pid reaches its descendants
    // in that group too.
    posix_spawnattr_setpgroup(&attributes, 0);
  }
  pid_t pid = -1;
  // Returns the error number itself rather than setting errno.
  int failed = posix_spawnp(&pid, argv[0], &actions, &attributes, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  close(input[0]);
  // While the parent held this end, the reader would never see the end of the output.
  close(output[1]);
  if (failed != 0) {
    close(input[1]);
    close(output[0]);
    return Err(options.argv[0] + ": " + system_error_text(failed));
  }
  std::unique_ptr<ChildProcess> child(new ChildProcess());
  child->m_pid = pid;
  child->m_own_group = options.group == ProcessGroup::OwnGroup;
  child->m_input = input[1];
  child->m_output = output[0];
  // Started last, when m_output is set. The raw pointer stays valid because the object is on the
  // heap and its destructor joins the thread.
  child->m_reader = std::thread([raw = child.get()] { raw->read_output(); });
  return child;
}

ChildProcess::~ChildProcess() {
  if (m_input >= 0) close(m_input);
  if (!m_exit_status) {
    kill(m_own_group ? -m_pid : m_pid, SIGTERM);
    int status;
    while (waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  // Whatever of the group outlived its leader is not left behind.
  if (m_own_group) kill(-m_pid, SIGKILL);
  // The reader ends once all writers of the pipe are gone, so this follows the signals; m_output
  // is closed after it, so the thread never reads a closed descriptor.
  if (m_reader.joinable()) m_reader.join();
  if (m_output >= 0) close(m_output);
}

void ChildProcess::read_output() {
  std::string pending;
  char buffer[4096];
  while (true) {
    ssize_t got = read(m_output, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    pending.append(buffer, static_cast<size_t>(got));
    std::size_t newline;
    // One read may hold several lines or part of one: "ab\ncd" stores "ab" and keeps "cd" for the
    // next read.
    while ((newline = pending.find('\n')) != std::string::npos) {
      std::lock_guard lock(m_mutex);
      m_lines.push_back(pending.substr(0, newline));
      pending.erase(0, newline + 1);
      m_changed.notify_all();
    }
  }
  std::lock_guard lock(m_mutex);
  m_partial_line = std::move(pending);
  m_output_ended = true;
  m_changed.notify_all();
}

Result<int> ChildProcess::wait_for_exit(std::chrono::seconds patience) {
  // A process can be reaped only once, so later calls return the stored status.
  if (m_exit_status) return *m_exit_status;
  {
    std::unique_lock lock(m_mutex);
    // Patience covers the wait for the output's end; the waitpid() after it has no time limit.
    if (!m_changed.wait_for(lock, patience, [&] { return m_output_ended; })) {
      return Err("the helper did not end in time");
    }
  }
  int status = 0;
  while (waitpid(m_pid, &status, 0) < 0) {
    if (errno != EINTR) return Err(last_system_error_text());
  }
  // A death by signal is given the shell's way: SIGKILL, 9, becomes 137.
  m_exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return *m_exit_status;
}

std::string ChildProcess::remaining_output() {
  std::lock_guard lock(m_mutex);
  std::string text;
  for (auto& line : m_lines) text += line + "\n";
  m_lines.clear();
  return text + std::exchange(m_partial_line, {});
}

void ChildProcess::close_input() {
  if (m_input >= 0) close(m_input);
  // Marks the descriptor as closed, so neither a second call nor the destructor closes it again.
  m_input = -1;
}

Result<void> ChildProcess::send_line(const std::string& line) {
  std::string text = line + "\n";
  std::string_view rest = text;
  while (!rest.empty()) {
    ssize_t wrote = write(m_input, rest.data(), rest.size());
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote < 0) return Err(last_system_error_text());
    // A pipe may take only part of the text; the loop goes on with the rest.
    rest.remove_prefix(static_cast<size_t>(wrote));
  }
  return {};
}

Result<std::string> ChildProcess::wait_for_line(
    const std::function<bool(const std::string&)>& wanted, std::chrono::seconds patience) {
  // One deadline for the whole call, so a stream of unwanted lines cannot extend the wait.
  auto deadline = std::chrono::steady_clock::now() + patience;
  std::unique_lock lock(m_mutex);
  while (true) {
    while (!m_lines.empty()) {
      std::string line = std::move(m_lines.front());
      m_lines.pop_front();
      // Unwanted lines are dropped for good, while those after the match stay queued for the next
      // call.
      if (wanted(line)) return line;
    }
    if (m_output_ended) return Err("the helper's output ended");
    // A line that arrived just as the time ran out is still examined before giving up.
    if (m_changed.wait_until(lock, deadline) == std::cv_status::timeout && m_lines.empty()) {
      return Err("no answer from the helper in time");
    }
  }
}

std::vector<std::string> ChildProcess::take_lines() {
  std::lock_guard lock(m_mutex);
  std::vector<std::string> lines(m_lines.begin(), m_lines.end());
  m_lines.clear();
  return lines;
}

}  // namespace tolmo::testing
