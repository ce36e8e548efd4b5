// SPDX-License-Identifier: MIT
#pragma once

#include <filesystem>

#include "base/result.h"

namespace tolmo::platform {

// Trades the names of two entries of one file system in one step
// (renameat2 with RENAME_EXCHANGE), so that each path names a whole entry
// at every moment. True once exchanged; false when this file system or
// kernel cannot exchange names, with nothing changed (the caller falls
// back to renames). Fails with the system error text otherwise. Any
// thread.
Result<bool> exchange_names(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace tolmo::platform
