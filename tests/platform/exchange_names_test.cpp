// SPDX-License-Identifier: MIT
#include "platform/exchange_names.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>

namespace tolmo::platform {
namespace {

namespace fs = std::filesystem;

// Swaps the names of two folders in a fresh temporary directory and reads a marker file back
// through each path to prove that the contents changed places, then checks the error text for a
// name that does not exist. The result of a swap has two layers: an error, or a bool that is false
// where the file system cannot exchange names.
std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(ExchangeNames, TradesTwoFoldersAndFailsWithTheSystemText) {
  std::string pattern = (fs::temp_directory_path() / "tolmo-exchange-XXXXXX").string();
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  const fs::path dir = pattern;
  fs::create_directories(dir / "old");
  fs::create_directories(dir / "new");
  std::ofstream(dir / "old" / "version") << "1";
  std::ofstream(dir / "new" / "version") << "2";
  auto exchanged = exchange_names(dir / "new", dir / "old");
  ASSERT_TRUE(exchanged) << exchanged.error();
  // Skipping leaves the test at once, so the directory has to be removed here first.
  if (!*exchanged) {
    fs::remove_all(dir);
    GTEST_SKIP() << "this file system cannot exchange names";
  }
  EXPECT_EQ(read(dir / "old" / "version"), "2");
  EXPECT_EQ(read(dir / "new" / "version"), "1");
  // Both names must exist: an exchange never makes or loses one.
  auto missing = exchange_names(dir / "new", dir / "absent");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
  EXPECT_TRUE(fs::exists(dir / "new"));
  fs::remove_all(dir);
}

}  // namespace
}  // namespace tolmo::platform
