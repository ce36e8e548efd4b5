// SPDX-License-Identifier: MIT
#pragma once

#include <string>
#include <system_error>

namespace tolmo {

// The operating system's description of a failed call followed by
// " (os error N)", for example "No such file or directory (os error 2)".
std::string system_error_text(int errnum);
std::string system_error_text(const std::error_code& code);

// system_error_text(errno), read at the call.
std::string last_system_error_text();

}  // namespace tolmo
