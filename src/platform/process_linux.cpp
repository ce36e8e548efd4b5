// SPDX-License-Identifier: MIT
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string_view>
#include <thread>

#include "base/system_error.h"
#include "platform/process.h"

namespace tolmo::platform {
namespace {

// Put into the environment of the run that restart_in_place() starts, and
// taken out again by that run's finish_restart().
constexpr std::string_view kRestartMarkerName = "TOLMO_RESTARTED";
constexpr const char* kRestartMarker = "TOLMO_RESTARTED=1";

// The open descriptors from `first` on, as /proc lists them; without /proc,
// every number below the descriptor limit.
std::vector<int> open_descriptors_from(int first) {
  std::vector<int> descriptors;
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) {
    long limit = sysconf(_SC_OPEN_MAX);
    for (int fd = first; fd < (limit > 0 ? limit : 1024); ++fd) descriptors.push_back(fd);
    return descriptors;
  }
  int listing = dirfd(dir);
  while (dirent* entry = readdir(dir)) {
    char* end = nullptr;
    long fd = std::strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0') continue;  // "." and ".."
    if (fd >= first && fd != listing) descriptors.push_back(static_cast<int>(fd));
  }
  closedir(dir);
  return descriptors;
}

void mark_close_on_exec_from(int first) {
  if (close_range(static_cast<unsigned>(first), ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
  // Kernels before 5.11 know no such flag.
  for (int fd : open_descriptors_from(first)) {
    int flags = fcntl(fd, F_GETFD);
    if (flags >= 0) (void)fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  }
}

void close_descriptors_from(int first) {
  if (close_range(static_cast<unsigned>(first), ~0U, 0) == 0) return;
  for (int fd : open_descriptors_from(first)) close(fd);
}

// The processes whose parent is this process, which has one thread.
std::vector<pid_t> child_processes() {
  std::vector<pid_t> children;
  std::ifstream listed("/proc/self/task/" + std::to_string(getpid()) + "/children");
  if (listed) {
    children.assign(std::istream_iterator<pid_t>(listed), std::istream_iterator<pid_t>());
    return children;
  }
  // Kernels built without that file: every process's parent, from its stat
  // line ("PID (NAME) STATE PPID ...", where NAME may hold anything).
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return children;
  while (dirent* entry = readdir(proc)) {
    char* end = nullptr;
    long pid = std::strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0') continue;
    std::ifstream stat_file(std::string("/proc/") + entry->d_name + "/stat");
    std::string line((std::istreambuf_iterator<char>(stat_file)), std::istreambuf_iterator<char>());
    auto name_end = line.rfind(')');
    if (name_end == std::string::npos) continue;
    char state = 0;
    long parent = 0;
    if (std::sscanf(line.c_str() + name_end + 1, " %c %ld", &state, &parent) == 2 &&
        parent == getpid()) {
      children.push_back(static_cast<pid_t>(pid));
    }
  }
  closedir(proc);
  return children;
}

}  // namespace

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
      // Nothing of ours beyond the standard descriptors goes to the program
      // (sockets or files other threads hold open without close-on-exec);
      // the report pipe stays open until the exec succeeds.
      (void)close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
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

Result<void> restart_in_place(const std::string& executable, char* const argv[]) {
  // Marking is safe while other threads still use their descriptors; the
  // exec then closes them all at once.
  mark_close_on_exec_from(3);
  // The environment is copied rather than changed: setenv() is no safe call
  // while other threads may read it.
  std::vector<char*> environment;
  for (char** variable = environ; *variable != nullptr; ++variable) {
    std::string_view text(*variable);
    if (text.substr(0, text.find('=')) != kRestartMarkerName) environment.push_back(*variable);
  }
  environment.push_back(const_cast<char*>(kRestartMarker));
  environment.push_back(nullptr);
  execve(executable.c_str(), argv, environment.data());
  return Err(last_system_error_text());
}

void finish_restart() {
  const char* marker = std::getenv(std::string(kRestartMarkerName).c_str());
  if (marker == nullptr) return;
  unsetenv(std::string(kRestartMarkerName).c_str());
  close_descriptors_from(3);
  std::vector<pid_t> children = child_processes();
  if (children.empty()) return;
  // The earlier run's children are this process's now, and only it can reap
  // them; each process id stays theirs until it does, so waiting for those
  // ids touches no child that this run starts.
  std::thread([children = std::move(children)] {
    for (pid_t child : children) {
      while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
      }
    }
  }).detach();
}

}  // namespace tolmo::platform
