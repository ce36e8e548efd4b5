// SPDX-License-Identifier: MIT
// Our inflater on arbitrary bytes, as Deflate64 (no crash) and as plain
// Deflate against zlib: whenever zlib decodes a whole stream, we must
// decode it too, to the same bytes.
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "zip/deflate64.h"

namespace {

constexpr std::size_t kOutputCap = 256 << 10;

// Whole output (up to the cap) and whether the stream ended well.
std::pair<std::string, bool> ours(tolmo::zip::Inflater::Variant variant, const std::uint8_t* data,
                                  std::size_t size) {
  bool given = false;
  tolmo::zip::Inflater inflater(variant, [&]() -> tolmo::Result<std::span<const std::uint8_t>> {
    if (given) return std::span<const std::uint8_t>();
    given = true;
    return std::span(data, size);
  });
  std::string out;
  std::vector<std::uint8_t> buffer(8192);
  while (out.size() < kOutputCap) {
    auto n = inflater.read(buffer);
    if (!n) return {out, false};
    if (*n == 0) return {out, true};
    out.append(reinterpret_cast<const char*>(buffer.data()), *n);
  }
  return {out, false};
}

std::pair<std::string, bool> zlib(const std::uint8_t* data, std::size_t size) {
  z_stream stream{};
  if (inflateInit2(&stream, -MAX_WBITS) != Z_OK) std::abort();
  std::string out(kOutputCap, '\0');
  stream.next_in = const_cast<Bytef*>(data);
  stream.avail_in = static_cast<uInt>(size);
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  int status = inflate(&stream, Z_FINISH);
  out.resize(stream.total_out);
  inflateEnd(&stream);
  return {out, status == Z_STREAM_END};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)ours(tolmo::zip::Inflater::Variant::Deflate64, data, size);
  auto [reference, reference_ok] = zlib(data, size);
  if (!reference_ok || reference.size() >= kOutputCap) return 0;
  auto [mine, mine_ok] = ours(tolmo::zip::Inflater::Variant::Deflate, data, size);
  if (!mine_ok || mine != reference) std::abort();
  return 0;
}
