// SPDX-License-Identifier: MIT
#include "zip/deflate64.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <random>
#include <string>

namespace tolmo::zip {
namespace {

// Round-trips test data through zlib and Inflater: deflate_raw packs it as raw Deflate, with
// negative window bits so that zlib writes no header or trailer, and inflate_with decodes it for
// comparison. inflate_with feeds input in pieces through a callback and drains output through a
// buffer of chosen size, so the decoder must stop and resume in mid-stream. Hand-built bit streams
// cover what zlib does not write: the long Deflate64 match and corrupt blocks.
std::string deflate_raw(const std::string& data, int level, int strategy = Z_DEFAULT_STRATEGY) {
  z_stream stream{};
  EXPECT_EQ(deflateInit2(&stream, level, Z_DEFLATED, -MAX_WBITS, 8, strategy), Z_OK);
  std::string out(deflateBound(&stream, data.size()), '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&stream, Z_FINISH), Z_STREAM_END);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

// Feeds `compressed` in chunks of `chunk` bytes and reads through a buffer
// of `out_size` bytes.
Result<std::string> inflate_with(Inflater::Variant variant, const std::string& compressed,
                                 std::size_t chunk, std::size_t out_size) {
  std::size_t pos = 0;
  // Once pos reaches the end, n is 0 and the empty span marks the end of input. pos is captured by
  // reference and must outlive inflater. Ten bytes with a chunk of 4 arrive as 4, 4, 2, then 0.
  Inflater inflater(variant, [&]() -> Result<std::span<const std::uint8_t>> {
    std::size_t n = std::min(chunk, compressed.size() - pos);
    auto span = std::span(reinterpret_cast<const std::uint8_t*>(compressed.data()) + pos, n);
    pos += n;
    return span;
  });
  std::string out;
  std::vector<std::uint8_t> buffer(out_size);
  for (;;) {
    TRY_ASSIGN(std::size_t n, inflater.read(buffer));
    if (n == 0) break;
    out.append(reinterpret_cast<const char*>(buffer.data()), n);
  }
  return out;
}

// Mixes repeated words with bursts of 300 random bytes, about one append in 50, so both matches
// and literals occur. A given seed yields the same data on every run.
std::string sample(std::size_t size, unsigned seed) {
  std::mt19937 rng(seed);
  std::string words[] = {"tolmo ", "archive ", "entry ", "window ", "\n", "game ", "patch "};
  std::string out;
  while (out.size() < size) {
    if (rng() % 50 == 0) {
      for (int i = 0; i < 300; ++i) out += static_cast<char>(rng());
    } else {
      out += words[rng() % 7];
    }
  }
  out.resize(size);
  return out;
}

TEST(Inflater, DecodesWhatZlibWritesAtEveryLevelAndStrategy) {
  std::string data = sample(300000, 7) + std::string(70000, 'z') + sample(1000, 8);
  for (int level : {0, 1, 6, 9}) {
    for (int strategy : {Z_DEFAULT_STRATEGY, Z_FIXED, Z_HUFFMAN_ONLY, Z_RLE}) {
      std::string packed = deflate_raw(data, level, strategy);
      // A chunk of 1 MiB exceeds the packed size, so all input comes in one span, while the 371000
      // bytes of output still need at least four reads.
      for (auto [chunk, out] :
           {std::pair<std::size_t, std::size_t>{1, 7}, {4096, 8192}, {1 << 20, 100000}}) {
        auto result = inflate_with(Inflater::Variant::Deflate, packed, chunk, out);
        ASSERT_TRUE(result) << result.error() << " level " << level << " strategy " << strategy;
        EXPECT_TRUE(*result == data) << "level " << level << " strategy " << strategy;
      }
    }
  }
}

TEST(Inflater, DecodesEmptyAndTinyStreams) {
  for (std::string data : {std::string(), std::string("a"), std::string(258, 'x')}) {
    auto result = inflate_with(Inflater::Variant::Deflate, deflate_raw(data, 9), 3, 5);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(*result, data);
  }
}

TEST(Inflater, Deflate64LengthCode285CarriesSixteenExtraBits) {
  // A fixed-Huffman block: literal 'a', then length code 285 with extra bits
  // 1000 (length 1003) at distance 1, then end of block. Fixed codes: 'a' =
  // 0x61 -> 8 bits 0x30+0x61=0x91; 285 -> 8 bits 0xC0+5=0xC5; distance code
  // 0 -> 5 bits 00000; 256 -> 7 bits 0000000.
  std::vector<std::pair<std::uint32_t, int>> fields;  // value, bit count (MSB-first codes reversed)
  std::string bits;
  auto put = [&](std::uint32_t value, int count) {  // least significant bit first
    for (int i = 0; i < count; ++i) bits += ((value >> i) & 1) ? '1' : '0';
  };
  auto put_code = [&](std::uint32_t code, int count) {  // Huffman codes go MSB first
    for (int i = count - 1; i >= 0; --i) bits += ((code >> i) & 1) ? '1' : '0';
  };
  put(1, 1);  // final
  put(1, 2);  // fixed
  put_code(0x91, 8);
  put_code(0xC5, 8);
  // Extra bits are a plain number, least significant bit first, unlike the codes around them. The
  // base length is 3, so 3 + 1000 = 1003.
  put(1000, 16);
  put_code(0, 5);
  put_code(0, 7);
  // The fields add up to 47 bits, which round up to 6 bytes with one zero bit of padding. Bit i
  // goes to byte i / 8, filled from the least significant end.
  std::string packed((bits.size() + 7) / 8, '\0');
  for (std::size_t i = 0; i < bits.size(); ++i) {
    if (bits[i] == '1') packed[i / 8] = static_cast<char>(packed[i / 8] | (1 << (i % 8)));
  }
  auto result = inflate_with(Inflater::Variant::Deflate64, packed, 2, 64);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(*result, std::string(1004, 'a'));
  // In plain Deflate the same bits mean length 258 followed by garbage.
  auto plain = inflate_with(Inflater::Variant::Deflate, packed, 2, 64);
  EXPECT_TRUE(!plain || *plain != std::string(1004, 'a'));
}

TEST(Inflater, RejectsTruncatedAndCorruptStreams) {
  std::string data = sample(100000, 3);
  std::string packed = deflate_raw(data, 6);
  auto truncated =
      inflate_with(Inflater::Variant::Deflate64, packed.substr(0, packed.size() / 2), 100, 8192);
  ASSERT_FALSE(truncated);
  EXPECT_EQ(truncated.error(), "invalid Zip archive: Unexpected end of Deflate64 data");
  auto reserved = inflate_with(Inflater::Variant::Deflate64, std::string("\x07", 1), 1, 10);
  ASSERT_FALSE(reserved);  // block type 3
  EXPECT_EQ(reserved.error(), "invalid Zip archive: Corrupt Deflate64 data");
  // Bit by bit: final 1, fixed type 10, then 0000001, which is code 257 (length 3), then 00000,
  // which is distance 1. Nothing has been written yet, so the distance reaches before the start.
  auto far = inflate_with(Inflater::Variant::Deflate, std::string("\x03\x02", 2), 1, 10);
  EXPECT_FALSE(far);  // a match before any output
}

}  // namespace
}  // namespace tolmo::zip
