// SPDX-License-Identifier: MIT
#include "commands/updater/install/extract_archive.h"

#include <fcntl.h>

#include <algorithm>
#include <memory>
#include <thread>
#include <utility>

#include "base/system_error.h"
#include "commands/updater/install/entry_settling.h"

namespace tolmo::updater {
namespace fs = std::filesystem;

namespace {

// Opens the archive and reads its directory, settles the entries against the game folder, then
// applies them. The path overload only opens the file and hands over its descriptor. A step that
// fails returns its error at once, so nothing after it runs.
constexpr unsigned kMaxWorkers = 4;

}  // namespace

Result<void> extract_archive(const fs::path& archive, const fs::path& install_dir,
                             const ExtractProgress& progress, const ExtractOptions& options) {
  int fd = ::open(archive.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Err(last_system_error_text());
  return extract_archive(Descriptor(fd), install_dir, progress, options);
}

Result<void> extract_archive(Descriptor archive, const fs::path& install_dir,
                             const ExtractProgress& progress, const ExtractOptions& options) {
  TRY_ASSIGN(std::unique_ptr<zip::FileSource> source, zip::FileSource::adopt(archive.release()));
  TRY_ASSIGN(zip::ZipArchive zip, zip::ZipArchive::open(std::move(source)));
  // Filled before settling, so a refused archive still leaves its directory with the caller.
  if (options.directory) *options.directory = zip.entries();
  const FreeSpaceReading& reading =
      options.free_space ? options.free_space : FreeSpaceReading(read_free_space);
  TRY_ASSIGN(GameFolder game, GameFolder::open(install_dir));
  TRY_ASSIGN(SettledEntries settled,
             settle_entries(zip, install_dir, game, options.staged, reading));
  // hardware_concurrency() may return 0 when the count is unknown, which becomes 1 here; 16 cores
  // give 4.
  unsigned workers = std::clamp(std::thread::hardware_concurrency(), 1u, kMaxWorkers);
  // With 0 workers the calling thread prepares each entry only after the one before is in place.
  if (settled.one_at_a_time) workers = 0;
  return apply_entries(zip, game, std::move(settled), workers, options.start_writeback, progress);
}

}  // namespace tolmo::updater
