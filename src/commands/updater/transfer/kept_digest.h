// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>

#include "signing/sha256.h"

namespace tolmo::updater {

// The SHA-256 state of archive files that stopped runs of this process left
// (paused, broken off), so that a later run of the same process continuing
// one need not read its kept bytes back to hash them. Held in memory only:
// what is on disk is never trusted for it. A state is handed back only for
// the same file as it was left: the same device, inode, length,
// modification and change times (a change time no process can set back).
// At most one per file; any thread.

void keep_digest(const std::filesystem::path& archive,
                 std::unique_ptr<signing::Sha256Pipeline> digest, std::uint64_t length);

// The state kept for `archive` when the file is as it was left holding
// `length` bytes; none otherwise. Either way nothing stays kept for it.
std::unique_ptr<signing::Sha256Pipeline> take_kept_digest(const std::filesystem::path& archive,
                                                          std::uint64_t length);

}  // namespace tolmo::updater
