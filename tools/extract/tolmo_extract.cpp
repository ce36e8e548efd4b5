// SPDX-License-Identifier: MIT
// Runs extract_archive on one archive into one directory, without a window:
//
//   tolmo-extract ARCHIVE DIR
//
// Each progress event is printed as one line
// {"event":"update_progress","payload":VALUE}, then one outcome line
// {"ok":null} or {"error":TEXT}. Exit status 0 on success, 1 on failure,
// 2 on a usage error.

#include <cstdio>
#include <iostream>
#include <string>

#include "base/json.h"
#include "commands/updater/context/progress.h"
#include "commands/updater/install/extract_archive.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: tolmo-extract ARCHIVE DIR\n";
    return 2;
  }
  std::ios::sync_with_stdio(false);
  std::string line;
  auto result = tolmo::updater::extract_archive(
      argv[1], argv[2], [&](const tolmo::updater::ProgressPayload& payload) {
        tolmo::Json event = tolmo::Json::object();
        event["event"] = tolmo::updater::kProgressEvent;
        event["payload"] = tolmo::updater::progress_json(payload);
        line = event.dump();
        line += '\n';
        std::fwrite(line.data(), 1, line.size(), stdout);
      });
  tolmo::Json outcome = tolmo::Json::object();
  if (result) {
    outcome["ok"] = nullptr;
  } else {
    outcome["error"] = result.error();
  }
  std::string text = outcome.dump() + "\n";
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
  return result ? 0 : 1;
}
