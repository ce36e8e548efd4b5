// SPDX-License-Identifier: MIT
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "base/result.h"

namespace tolmo::zip {

// Our own inflater for Deflate64 ("Enhanced Deflate", ZIP method 9), which no
// packaged library decodes as a stream. Deflate64 is Deflate (RFC 1951) with
// three changes: a 64 KiB window, length code 285 carrying 16 extra bits
// (lengths 3 to 65,538) instead of meaning 258, and distance codes 30 and 31
// (distances 32,769 to 65,536, 14 extra bits). The same code decodes plain
// Deflate when asked to (the fuzz target compares it with zlib that way).
//
// Output goes through a 256 KiB ring that holds the 64 KiB history plus room
// for the longest match, so a symbol is always decoded whole.
class Inflater {
 public:
  enum class Variant { Deflate, Deflate64 };
  // Returns the next chunk of compressed input, or an empty span at its end.
  using Input = std::function<Result<std::span<const std::uint8_t>>()>;

  Inflater(Variant variant, Input input);
  ~Inflater();
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;

  // Fills `out` as far as the stream allows; 0 only at the end of the last
  // block. Fails with "invalid Zip archive: Corrupt Deflate64 data" (or
  // "... Deflate data") or "invalid Zip archive: Unexpected end of Deflate64
  // data".
  Result<std::size_t> read(std::span<std::uint8_t> out);

 private:
  struct State;
  std::unique_ptr<State> m;
};

}  // namespace tolmo::zip
