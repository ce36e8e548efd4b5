// SPDX-License-Identifier: MIT
#include "base/file_io.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "base/system_error.h"

namespace tolmo {

// Reads whole files and creates folder trees through system calls, turning each failure into a
// Result error text instead of an exception.
Result<std::string> read_file(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Err(last_system_error_text());
  std::string content;
  char buffer[65536];
  for (;;) {
    ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      // close() may overwrite errno, so the read error is kept before it.
      int error = errno;
      ::close(fd);
      return Err(system_error_text(error));
    }
    if (got == 0) break;
    content.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(fd);
  return content;
}

Result<void> make_directories(const std::filesystem::path& path) {
  if (path.empty()) return {};
  std::error_code error;
  // The error_code overload reports a failure through `error` where the other one would throw.
  std::filesystem::create_directories(path, error);
  if (error) return Err(system_error_text(error));
  return {};
}

}  // namespace tolmo
