// SPDX-License-Identifier: MIT
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include "bridge/event_hub.h"
#include "commands/updater/record/install_record.h"

namespace tolmo::updater {

// Verification: reads every file the install record lists against it. A
// file is damaged when it is missing, is not a regular file (a link or a
// folder in its place), its size differs, or its CRC-32 differs. Files not
// in the record (the player's, the game's own) are never looked at.
//
// The files are read on several threads at once, through one buffer per
// thread, and their CRC-32 computed with libdeflate's vector code: on a
// warm cache the reading is as fast as the page cache hands out bytes.
// Progress goes out as "verifying" events (files done of files recorded),
// at most a few hundred per run, from whichever thread finishes a file, in
// increasing order. Blocking: call on a worker thread.

// The indices into record.files of the damaged files, in record order
// (which is path order).
std::vector<std::size_t> find_damaged_files(const std::filesystem::path& install_dir,
                                            const InstallRecord& record, bridge::EventSink* events);

// "All N files are intact." or "N files are damaged." (one: "1 file ...").
std::string verification_message(std::size_t checked, std::size_t damaged);

// "Checking files… (" + done + "/" + total + ")".
std::string checking_message(std::size_t done, std::size_t total);

}  // namespace tolmo::updater
