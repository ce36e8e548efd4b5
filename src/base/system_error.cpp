// SPDX-License-Identifier: MIT
#include "base/system_error.h"

#include <cerrno>
#include <cstring>

namespace tolmo {

std::string system_error_text(int errnum) {
  char buffer[256];
  // GNU strerror_r may return a static string instead of filling the buffer.
  const char* text = strerror_r(errnum, buffer, sizeof buffer);
  return std::string(text) + " (os error " + std::to_string(errnum) + ")";
}

std::string system_error_text(const std::error_code& code) {
  if (code.category() == std::system_category() || code.category() == std::generic_category()) {
    return system_error_text(code.value());
  }
  return code.message();
}

std::string last_system_error_text() { return system_error_text(errno); }

}  // namespace tolmo
