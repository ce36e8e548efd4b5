// SPDX-License-Identifier: MIT
// extract_archive on arbitrary bytes, into a scratch install directory. The
// invariant checked: nothing is ever created beside the install directory,
// and no event counts past the entry total.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "commands/updater/install/extract_archive.h"
#include "zip/zip_archive.h"

namespace fs = std::filesystem;

namespace {

// This is 16 MiB, which is both the cap on one entry's share of the sum and the limit on the sum
// itself.
constexpr std::uint64_t kDeclaredBudget = 16 << 20;

const fs::path& scratch() {
  // A local static is set up once per process, so each input works in the same directory, and what
  // one input leaves there the next would find.
  static const fs::path dir = [] {
    std::string pattern = (fs::temp_directory_path() / "tolmo-fuzz-extract-XXXXXX").string();
    // mkdtemp writes the chosen name over the six X's in place, so it needs a writable string and
    // not the temporary path's own text.
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    return fs::path(pattern);
  }();
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Skip archives that declare more output than a unit should write.
  auto archive = tolmo::zip::ZipArchive::open(
      std::make_shared<tolmo::zip::MemorySource>(std::span(data, size)));
  // Bytes that do not open as an archive are not skipped: they go on to extract_archive, so its
  // handling of them runs too.
  if (archive) {
    std::uint64_t declared = 0;
    for (std::size_t i = 0; i < archive->entry_count(); ++i) {
      // Each size is capped before it is added, as declared sizes near 2^64 could otherwise wrap
      // the sum round to a small number.
      declared += std::min<std::uint64_t>(archive->entry(i).uncompressed_size, kDeclaredBudget);
    }
    if (declared > kDeclaredBudget || archive->entry_count() > 2000) return 0;
  }

  const fs::path root = scratch();
  const fs::path file = root / "archive.zip";
  // The target lies two levels below the scratch root, so that an entry named "../x" would land in
  // root/install and "../../x" in the root, and the two scans below look in both places.
  const fs::path install = root / "install" / "game";
  fs::create_directories(install);
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  std::uint64_t last = 0;
  auto result =
      tolmo::updater::extract_archive(file, install, [&](const tolmo::updater::ProgressPayload& p) {
        // Progress must rise with each event, starting above 0: after an event of 3, another 3
        // aborts, and so does a 6 of 5.
        if (p.progress <= last || p.progress > p.total) std::abort();
        last = p.progress;
      });
  (void)result;
  // The scans run whether the extraction succeeded or not, since a refused archive must not leave
  // anything outside either.
  for (const auto& item : fs::directory_iterator(root)) {
    if (item.path() != file && item.path() != root / "install") {
      std::fprintf(stderr, "written outside: %s\n", item.path().c_str());
      std::abort();
    }
  }
  for (const auto& item : fs::directory_iterator(root / "install")) {
    if (item.path() != install) {
      std::fprintf(stderr, "written beside the install directory: %s\n", item.path().c_str());
      std::abort();
    }
  }
  std::error_code ignored;
  // The next input must start without this one's files. The archive itself stays, as the next run
  // truncates it when it writes its own.
  fs::remove_all(root / "install", ignored);
  return 0;
}
