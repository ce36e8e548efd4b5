// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>

namespace tolmo::updater {

// Follows an archive file while the download writes it, so that its entries
// can be decoded as their bytes arrive. The download calls it on its own
// thread; an implementation that works elsewhere hands the news over.
//
// The file grows from byte 0; what lies below the last `grown` count is
// written and stays as it is until `restarted`. A download that continues a
// partial file from an earlier try reports the bytes it keeps first.
class ArchiveWatcher {
 public:
  virtual ~ArchiveWatcher() = default;

  // The file now holds its first `bytes` bytes: written, and readable
  // through any descriptor of the file. Never less than the last count.
  virtual void grown(std::uint64_t bytes) = 0;

  // The file was emptied and is written again from byte 0 (a host that
  // ignored a range, an archive that changed, a continuation the digest
  // proved wrong): every byte read from it before is void.
  virtual void restarted() = 0;
};

}  // namespace tolmo::updater
