// SPDX-License-Identifier: MIT
// install_bundle on arbitrary bytes as the update archive, over a scratch
// bundle. The invariants checked: nothing is created beside the bundle
// (the staging folder is gone once the install returns), and every link in
// the bundle, followed, stays inside it.
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "selfupdate/bundle_install.h"

namespace fs = std::filesystem;

namespace {

const fs::path& scratch() {
  static const fs::path dir = [] {
    std::string pattern = (fs::temp_directory_path() / "tolmo-fuzz-bundle-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    return fs::path(pattern);
  }();
  return dir;
}

void fail(const char* what, const fs::path& path) {
  std::fprintf(stderr, "%s: %s\n", what, path.c_str());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const fs::path root = scratch();
  const fs::path file = root / "update.tar.gz";
  const fs::path apps = root / "apps";
  const fs::path bundle = apps / "Tolmo Launcher.app";
  fs::create_directories(bundle / "Contents" / "MacOS");
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  tolmo::selfupdate::InstallOptions options;
  options.max_unpacked_bytes = 16 << 20;
  (void)tolmo::selfupdate::install_bundle(file, bundle, options);

  for (const auto& item : fs::directory_iterator(root)) {
    if (item.path() != file && item.path() != apps) fail("written outside", item.path());
  }
  for (const auto& item : fs::directory_iterator(apps)) {
    if (item.path() != bundle) fail("written beside the bundle", item.path());
  }
  const fs::path inside = fs::canonical(bundle);
  std::error_code error;
  for (fs::recursive_directory_iterator it(bundle, error), end; !error && it != end;
       it.increment(error)) {
    if (!it->is_symlink()) continue;
    std::error_code unresolved;
    fs::path target = fs::weakly_canonical(it->path(), unresolved);
    if (unresolved) continue;  // a loop or a name too long: leads nowhere
    auto [mismatch, rest] =
        std::mismatch(inside.begin(), inside.end(), target.begin(), target.end());
    (void)rest;
    if (mismatch != inside.end()) fail("a link leads out of the bundle", it->path());
  }
  std::error_code ignored;
  fs::remove_all(apps, ignored);
  return 0;
}
