// SPDX-License-Identifier: MIT
#include "commands/updater/folder/disk_space.h"

#include <gtest/gtest.h>

#include "../../support/updater/updater_test_support.h"

namespace tolmo::updater {
namespace {

using test::TempDir;
using test::write_file;
namespace fs = std::filesystem;

TEST(DiskSpace, SizesReadInDecimalUnitsWithOneDecimal) {
  struct Case {
    std::uint64_t bytes;
    const char* down;
    const char* up;
  };
  for (const Case& c : {
           Case{0, "0 bytes", "0 bytes"},
           Case{1, "1 byte", "1 byte"},
           Case{999, "999 bytes", "999 bytes"},
           Case{1000, "1.0 kB", "1.0 kB"},
           Case{1050, "1.0 kB", "1.1 kB"},
           Case{999999, "999.9 kB", "1000.0 kB"},
           Case{2'100'000'000, "2.1 GB", "2.1 GB"},
           Case{2'100'000'001, "2.1 GB", "2.2 GB"},
           Case{UINT64_MAX, "18.4 EB", "18.5 EB"},
       }) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(human_size(c.bytes), c.down);
    EXPECT_EQ(human_size(c.bytes, Rounding::Up), c.up);
  }
}

TEST(DiskSpace, TheRefusalNamesBothFiguresSoTheyNeverReadAsEqual) {
  EXPECT_EQ(not_enough_space_text(2'100'000'000, 800'000'000, "/games/Tolmo"),
            "Not enough disk space to install the game: 2.1 GB needed, 0.8 GB free in "
            "/games/Tolmo");
  // Needed rounds up, free down.
  EXPECT_EQ(not_enough_space_text(1'000'000'001, 999'999'999, "/g"),
            "Not enough disk space to install the game: 1.1 GB needed, 0.9 GB free in /g");
  // A free figure that would read 0.0 in the needed one's unit has its own.
  EXPECT_EQ(not_enough_space_text(5'000'000'000, 12'000'000, "/g"),
            "Not enough disk space to install the game: 5.0 GB needed, 12.0 MB free in /g");
  EXPECT_EQ(not_enough_space_text(5'000'000'000, 0, "/g"),
            "Not enough disk space to install the game: 5.0 GB needed, 0.0 GB free in /g");
  EXPECT_EQ(not_enough_space_text(700, 300, "/g"),
            "Not enough disk space to install the game: 700 bytes needed, 300 bytes free in /g");
}

// The download weighs the declared length against the staging folder's free
// space, less the archive of the same name that it replaces; a free space
// it cannot read does not stop it.
TEST(DiskSpace, ADownloadMustFitBesideWhatItReplaces) {
  TempDir dir;
  const fs::path archive = dir.path() / "2.0.0.zip";
  auto free_space = [](std::uint64_t bytes) -> FreeSpaceReading {
    return [bytes](const fs::path&) -> Result<FreeSpace> { return FreeSpace{bytes, 4096}; };
  };
  EXPECT_TRUE(check_download_space(archive, 1000, free_space(1000)));
  EXPECT_TRUE(check_download_space(archive, 0, free_space(0)));  // no length declared
  auto refused = check_download_space(archive, 1001, free_space(1000));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            "Not enough disk space to install the game: 1.1 kB needed, 1.0 kB "
            "free in " +
                dir.path().string());
  write_file(archive, std::string(8192, 'z'));  // a partial archive of an earlier run
  EXPECT_TRUE(check_download_space(archive, 9000, free_space(1000)));
  EXPECT_FALSE(check_download_space(archive, 9300, free_space(1000)));
  EXPECT_TRUE(check_download_space(archive, UINT64_MAX, [](const fs::path&) -> Result<FreeSpace> {
    return Err("Permission denied (os error 13)");
  }));
  // The real reading of a real folder.
  auto space = read_free_space(dir.path());
  ASSERT_TRUE(space) << space.error();
  EXPECT_GT(space->available, 0u);
  EXPECT_FALSE(check_download_space(archive, UINT64_MAX));
}

}  // namespace
}  // namespace tolmo::updater
