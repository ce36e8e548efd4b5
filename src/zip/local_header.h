// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>

#include "zip/byte_source.h"
#include "zip/zip_archive.h"

namespace tolmo::zip {

// Walks the local headers of an archive from its first byte, over a byte
// range that may still be growing (an archive being downloaded): local
// headers come before their data, so each entry can be found as soon as its
// header has arrived, long before the central directory at the end.
//
// What a local header says is only a claim: the central directory settles
// what each entry is. A walk ends at the first record that is not a local
// header (the central directory, or anything else), and at a header after
// which the next one cannot be found: sizes deferred to a data descriptor
// (flag bit 3), or saturated sizes without a ZIP64 field. Entries whose
// method or encryption a reader refuses are still walked past: their sizes
// say where the next header is.
//
// Thread safety: one walker, one thread at a time.
class LocalHeaderWalker {
 public:
  enum class Step {
    Entry,     // `out` holds the header at the cursor; the cursor is past its data
    NeedMore,  // the header at the cursor is not whole yet: see needed()
    End,       // nothing more to walk
  };

  // With the first `available` bytes of the archive readable from
  // `source`, takes the header at the cursor. `out` gets the header's name
  // (as ZipArchive turns names into text), method, flags, CRC-32, sizes,
  // its own offset and its data's. A read that fails ends the walk.
  Step next(const ByteSource& source, std::uint64_t available, ZipEntry& out);

  // Where the next header is expected.
  std::uint64_t cursor() const { return m_cursor; }
  // After NeedMore: the byte count the archive must reach for the header
  // at the cursor to be whole.
  std::uint64_t needed() const { return m_needed; }

 private:
  std::uint64_t m_cursor = 0;
  std::uint64_t m_needed = 0;
  bool m_ended = false;
};

}  // namespace tolmo::zip
