// SPDX-License-Identifier: MIT
#include "commands/updater/verify_install.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>

#include "../../support/updater/updater_test_support.h"
#include "zip/crc32.h"

namespace tolmo::updater {
namespace {

using test::TempDir;
using test::write_file;
namespace fs = std::filesystem;

RecordedFile recorded(const std::string& path, const std::string& content) {
  RecordedFile file;
  file.path = path;
  file.size = content.size();
  file.crc32 = zip::crc32_update(
      0, std::span(reinterpret_cast<const std::uint8_t*>(content.data()), content.size()));
  return file;
}

// Whatever stands at a recorded path that is not the regular file recorded
// there is damage, found without opening it for long: a FIFO must neither
// hang the check (nor the install lock it holds) nor count as intact.
TEST(VerifyInstall, WhatIsNotARegularFileIsDamaged) {
  TempDir dir;
  const fs::path install = dir.path() / "game";
  fs::create_directories(install / "Data");
  const std::string content = "level data";
  write_file(install / "Data/level.dat", content);
  write_file(dir.path() / "outside.dat", content);
  fs::create_symlink(dir.path() / "outside.dat", install / "Data/link.dat");
  ASSERT_EQ(::mkfifo((install / "Data/pipe.dat").c_str(), 0600), 0);
  fs::create_directories(install / "Data/folder.dat");

  InstallRecord record;
  record.complete = true;
  for (const char* path :
       {"Data/level.dat", "Data/pipe.dat", "Data/link.dat", "Data/folder.dat", "Data/gone.dat"}) {
    record.files.push_back(recorded(path, content));
  }
  auto check =
      std::async(std::launch::async, [&] { return find_damaged_files(install, record, nullptr); });
  if (check.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    // A writer's open lets the blocked reader go, so the test can end.
    int writer = ::open((install / "Data/pipe.dat").c_str(), O_WRONLY | O_NONBLOCK);
    if (writer >= 0) ::close(writer);
    check.wait();
    FAIL() << "verification hung on a FIFO";
  }
  EXPECT_EQ(check.get(), (std::vector<std::size_t>{1, 2, 3, 4}));
}

}  // namespace
}  // namespace tolmo::updater
