// SPDX-License-Identifier: MIT
#include "platform/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "child_process.h"

namespace tolmo::platform {
namespace {

// The text of `file` once the started program has written its line, or ""
// when none came within a generous wait.
std::string wait_for_line(const std::filesystem::path& file) {
  for (int attempt = 0; attempt < 300; ++attempt) {
    std::ifstream in(file);
    std::string line;
    if (std::getline(in, line)) return line;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return "";
}

TEST(StartDetachedTest, TheProgramInheritsNoDescriptorAboveTheStandardOnes) {
  // Opened as a library might, without close-on-exec.
  int held = open("/dev/null", O_RDONLY);
  ASSERT_GE(held, 3);
  testing::TempDir dir;
  auto report = dir.path() / "report";
  std::string fd = std::to_string(held);
  auto started = start_detached(
      "sh", {"-c", "if [ -e /proc/$$/fd/" + fd + " ]; then echo held; else echo closed; fi > '" +
                       report.string() + "'"});
  close(held);
  ASSERT_TRUE(started) << started.error();
  EXPECT_EQ(wait_for_line(report), "closed");
}

}  // namespace
}  // namespace tolmo::platform
