// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "commands/updater/catalogue/download_plan.h"
#include "commands/updater/catalogue/entry_index.h"
#include "commands/updater/catalogue/version_history.h"
#include "commands/updater/context/download_context.h"
#include "commands/updater/plan/remote_archive.h"
#include "commands/updater/plan/update_target.h"

namespace tolmo::updater {

// The update by entries: for the archives a run's plan names (download_plan.h,
// unchanged), what to fetch so that the install directory ends as applying
// them one after another would leave it, fetching every file's newest
// version once and only where the disk does not already hold it.
//
// make_entry_plan() reads each archive's central directory by range
// (remote_archive.h) and the manifest.txt entries by range, works out the
// target (update_target.h), and compares it with the disk: a file whose
// size and CRC-32 equal its target entry's (and, under a content key, its
// SHA-256 the entry index's) is kept, after reading it whole; so is one a
// stopped run left staged (entry_run_dir()) that passes the same checks,
// to be put in place as it is. The rest is
// fetched per archive as single ranges, each entry's local header and data,
// neighbours less than kMergeGap apart joined into one request; an archive
// whose ranges come to more than kWholeShare of its entries' bytes (all but
// its directory) is taken whole.
//
// The plan is not made, and the run goes archive by archive as before, when
// any archive's directory or manifest is not served by range or not
// readable, when under a content key an archive has no entry index that
// verifies against its pin and describes its directory, or when the plan is
// one archive taken whole (a first install: the streamed download serves
// it best).
//
// Blocking; reads the install directory and changes nothing.

inline constexpr std::uint64_t kMergeGap = 256 * 1024;
inline constexpr double kWholeShare = 0.9;

struct PlanArchive {
  DownloadStep step;
  ArchiveKind kind = ArchiveKind::Patch;
  RemoteDirectory remote = {};
  std::vector<std::uint64_t> starts = {};               // local header offsets, sorted
  std::optional<std::vector<IndexedEntry>> index = {};  // verified against its pin
  std::optional<std::string> manifest = {};             // the manifest.txt it writes
};

// One request's bytes and the entries (indices into the directory) in them.
struct FetchSpan {
  std::uint64_t first = 0;
  std::uint64_t last = 0;  // inclusive
  std::vector<std::size_t> entries;
};

struct ArchiveFetch {
  bool whole = false;
  std::vector<FetchSpan> spans;
  std::uint64_t bytes = 0;  // of the spans, or of the archive when whole
};

struct EntryPlan {
  std::vector<PlanArchive> archives;
  UpdateTarget target;
  std::vector<char> kept;  // per target.files: the disk holds it already
  // Per target.files: a run that stopped before its apply staged it, and
  // it checks out against its entry (entry_file_name()); not fetched.
  std::vector<char> staged;
  std::vector<ArchiveFetch> fetches;  // per archive
  std::uint64_t planning_bytes = 0;   // directories and manifests
  std::uint64_t download = 0;         // planning bytes and fetches
  std::uint64_t write = 0;            // sizes of the files to write
  std::size_t touched = 0;            // archives anything is fetched from
};

// What a run would cost: for plan_update.
struct UpdateCost {
  std::uint64_t download = 0;
  std::uint64_t write = 0;
  std::size_t archives = 0;
  Json to_json() const;
};

// Where a run stages what it fetches, inside the staging directory, and
// the name an entry's staged content has there. A run that ended before
// its apply leaves the folder behind, with the entries it staged whole.
std::filesystem::path entry_run_dir(const std::filesystem::path& install_dir);
std::string entry_file_name(const PlanArchive& archive, std::size_t entry);

// The plan; none when the run goes archive by archive (above). Fails with
// the client's or the host's texts where a request fails outright, and
// with platform::kTransferStoppedText once `context.stop` is asked (every
// request carries it).
Result<std::optional<EntryPlan>> make_entry_plan(const DownloadContext& context,
                                                 const std::filesystem::path& install_dir,
                                                 const std::vector<DownloadStep>& steps,
                                                 const VersionHistory& history);

}  // namespace tolmo::updater
