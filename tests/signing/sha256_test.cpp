// SPDX-License-Identifier: MIT
#include "signing/sha256.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "../support/updater/updater_test_support.h"

namespace tolmo::signing {
namespace {

// sha256sum's digest of `bytes`: an oracle apart from the code under test.
std::string sha256sum_of(const std::string& bytes) {
  test::TempDir dir;
  test::write_file(dir.path() / "data", bytes);
  std::string command = "sha256sum '" + (dir.path() / "data").string() + "'";
  FILE* pipe = ::popen(command.c_str(), "r");
  char digest[65] = {};
  if (pipe == nullptr || std::fread(digest, 1, 64, pipe) != 64) ADD_FAILURE() << command;
  if (pipe != nullptr) ::pclose(pipe);
  return digest;
}

TEST(Sha256Pipeline, AgreesWithSha256sumWhateverThePiecesAndBlockBoundaries) {
  // A little over 3 MiB: several 1 MiB blocks and a partial last one.
  std::string data(3 * (1 << 20) + 12345, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 131 % 251);
  const std::string want = sha256sum_of(data);
  for (std::size_t piece : {std::size_t{1} << 20, std::size_t{16384}, std::size_t{3000001},
                            data.size(), std::size_t{7}}) {
    SCOPED_TRACE(piece);
    Sha256Pipeline digest;
    for (std::size_t at = 0; at < data.size(); at += piece) {
      digest.update(std::string_view(data).substr(at, piece));
    }
    EXPECT_EQ(digest.hex_digest(), want);
  }
  EXPECT_EQ(Sha256Pipeline().hex_digest(), sha256sum_of(""));
  // Dropped half-way (a failed download): the thread ends with it.
  Sha256Pipeline abandoned;
  abandoned.update(data);
}

}  // namespace
}  // namespace tolmo::signing
