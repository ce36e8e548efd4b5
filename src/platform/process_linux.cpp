// SPDX-License-Identifier: MIT
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include "base/system_error.h"
#include "platform/process.h"

namespace tolmo::platform {

std::optional<std::filesystem::path> find_program(const std::string& program) {
  const char* path = std::getenv("PATH");
  return find_program(program, path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin");
}

std::optional<std::filesystem::path> find_program(const std::string& program,
                                                  std::string_view search_path) {
  if (program.empty()) return std::nullopt;
  if (program.find('/') != std::string::npos) return std::filesystem::path(program);
  std::string_view dirs = search_path;
  while (true) {
    auto colon = dirs.find(':');
    std::string dir(dirs.substr(0, colon));
    std::filesystem::path candidate = std::filesystem::path(dir.empty() ? "." : dir) / program;
    if (access(candidate.c_str(), X_OK) == 0 && !std::filesystem::is_directory(candidate)) {
      return candidate;
    }
    if (colon == std::string_view::npos) return std::nullopt;
    dirs.remove_prefix(colon + 1);
  }
}

Result<void> start_detached(const std::string& program, const std::vector<std::string>& args,
                            ChildInput input) {
  auto resolved = find_program(program);
  if (!resolved) return Err(system_error_text(ENOENT));
  // Everything the children use is prepared before fork(): after it, only
  // async-signal-safe calls are made.
  std::string path = resolved->string();
  std::vector<std::string> storage{path};
  storage.insert(storage.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& arg : storage) argv.push_back(arg.data());
  argv.push_back(nullptr);

  // The program starts with every signal at its default action and none
  // blocked, whatever this process ignores (SIGPIPE) or blocks. The C
  // library refuses to touch the signals it reserves for itself, and
  // posix_spawn() leaves those ignored in the programs it starts (the
  // launcher may be one), so dispositions are set through the system call:
  // an all-zero kernel sigaction is SIG_DFL with no flags and an empty mask,
  // whatever the architecture's field order.
  static constexpr unsigned long kDefaultKernelAction[8] = {};
  sigset_t no_signals;
  sigemptyset(&no_signals);

  int report[2];  // carries errno from a failed exec; closes on success
  if (pipe2(report, O_CLOEXEC) != 0) return Err(last_system_error_text());
  pid_t child = fork();
  if (child < 0) {
    int error = errno;
    close(report[0]);
    close(report[1]);
    return Err(system_error_text(error));
  }
  if (child == 0) {
    // The intermediate child starts a new session and leaves at once, so the
    // program is adopted by init and never becomes a zombie of ours.
    setsid();
    pid_t grandchild = fork();
    if (grandchild == 0) {
      // SIGKILL and SIGSTOP refuse, which is fine.
      for (int signal_number = 1; signal_number < _NSIG; ++signal_number) {
        (void)syscall(SYS_rt_sigaction, signal_number, kDefaultKernelAction, nullptr, _NSIG / 8);
      }
      (void)sigprocmask(SIG_SETMASK, &no_signals, nullptr);
      if (input == ChildInput::NullDevice) {
        int null_fd = open("/dev/null", O_RDONLY);
        if (null_fd >= 0) dup2(null_fd, 0);
      }
      execv(path.c_str(), argv.data());
      int error = errno;
      (void)!write(report[1], &error, sizeof error);
      _exit(127);
    }
    if (grandchild < 0) {
      int error = errno;
      (void)!write(report[1], &error, sizeof error);
    }
    _exit(0);
  }
  close(report[1]);
  int status;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  int error = 0;
  ssize_t got;
  do {
    got = read(report[0], &error, sizeof error);
  } while (got < 0 && errno == EINTR);
  close(report[0]);
  if (got == sizeof error) return Err(system_error_text(error));
  return {};
}

Result<void> open_in_default_handler(const std::string& url) {
  return start_detached("xdg-open", {url});
}

}  // namespace tolmo::platform
