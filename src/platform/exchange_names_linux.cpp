// SPDX-License-Identifier: MIT
#include "platform/exchange_names.h"

#include <fcntl.h>
#include <stdio.h>

#include <cerrno>

#include "base/system_error.h"

namespace tolmo::platform {

// One system call decides the outcome; relative paths resolve against the working directory.
Result<bool> exchange_names(const std::filesystem::path& a, const std::filesystem::path& b) {
  if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0) return true;
  // EINVAL: flag unsupported by the file system; ENOSYS: no such call. A missing path gives
  // ENOENT, an error.
  if (errno == EINVAL || errno == ENOSYS) return false;
  return Err(last_system_error_text());
}

}  // namespace tolmo::platform
