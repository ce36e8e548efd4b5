// SPDX-License-Identifier: MIT
#include "zip/deflate64.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <string>

namespace tolmo::zip {

namespace {

// Inflates raw Deflate or Deflate64 as a resumable state machine. read() copies decoded bytes out
// of a ring buffer and, when none are pending, calls decode_some(), which runs the step for the
// current phase: block header, stored bytes or Huffman symbols. Those steps take bits from a
// 64-bit buffer that is refilled from input chunks. The ring is both the output queue and the
// history that matches copy from, so decoding pauses once enough output waits. Input that ends
// early is padded with zero bits, and using one of them is reported as truncation.
constexpr std::size_t kRingSize = std::size_t{1} << 18;  // 256 KiB
constexpr std::size_t kRingMask = kRingSize - 1;
constexpr std::size_t kHistory = 65536;       // largest Deflate64 distance
constexpr std::size_t kLongestMatch = 65538;  // 3 + 65535 (code 285 with 16 bits)
// Decode another symbol only while a whole match still fits without
// overwriting history or output not yet handed out.
constexpr std::size_t kPendingLimit = kRingSize - kHistory - kLongestMatch;

// Also the largest length that fits the low four bits of a table entry.
constexpr int kMaxCodeBits = 15;
constexpr int kLitLenSymbols = 288;  // 286 and 287 take part in the fixed code only
constexpr int kDistSymbols = 32;     // 30 and 31 exist in Deflate64 only
constexpr int kEndOfBlock = 256;

// Indexed by symbol - 257. Symbol 266 is index 9: base 13 plus one extra bit, so length 13 or 14.
// The last row holds for plain Deflate only; huffman_symbols() treats that code separately for
// Deflate64.
constexpr std::array<std::uint16_t, 29> kLengthBase = {3,  4,  5,  6,   7,   8,   9,   10,  11, 13,
                                                       15, 17, 19, 23,  27,  31,  35,  43,  51, 59,
                                                       67, 83, 99, 115, 131, 163, 195, 227, 258};
constexpr std::array<std::uint8_t, 29> kLengthExtra = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                                       2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
// Distance code 4 is base 5 plus one extra bit, so 5 or 6; code 31 reaches 49153 + 16383 = 65536,
// which is kHistory.
constexpr std::array<std::uint16_t, 32> kDistBase = {
    1,    2,    3,    4,    5,    7,     9,     13,    17,    25,   33,
    49,   65,   97,   129,  193,  257,   385,   513,   769,   1025, 1537,
    2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577, 32769, 49153};
constexpr std::array<std::uint8_t, 32> kDistExtra = {0,  0,  0,  0,  1,  1,  2,  2,  3,  3, 4,
                                                     4,  5,  5,  6,  6,  7,  7,  8,  8,  9, 9,
                                                     10, 10, 11, 11, 12, 12, 13, 13, 14, 14};
// Order in which code-length code lengths are sent (RFC 1951, 3.2.7).
constexpr std::array<std::uint8_t, 19> kCodeLengthOrder = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                                           11, 4,  12, 3, 13, 2, 14, 1, 15};

// A canonical Huffman code as one flat table indexed by the next `bits` input
// bits (least significant first): entry = symbol << 4 | code length, 0 for a
// bit pattern that is no code.
struct HuffmanTable {
  std::vector<std::uint16_t> entries;
  // Index width: the longest code length in use, so a table is no larger than its code needs.
  int bits = 0;

  // False for an over-subscribed set of lengths. Incomplete codes are
  // accepted; their unused patterns decode as errors.
  bool build(const std::uint8_t* lengths, int count) {
    // Each length must be at most 15, as it indexes this array; 0 marks a symbol without a code.
    std::array<int, kMaxCodeBits + 1> per_length{};
    for (int i = 0; i < count; ++i) ++per_length[lengths[i]];
    per_length[0] = 0;
    // Counts the codes still free at each length, doubling with each added bit. Lengths 1, 1, 1
    // give 2 - 3 = -1: more codes than one bit can tell apart.
    int left = 1;
    bits = 0;
    for (int len = 1; len <= kMaxCodeBits; ++len) {
      left <<= 1;
      left -= per_length[len];
      if (left < 0) return false;
      if (per_length[len] != 0) bits = len;
    }
    if (bits == 0) bits = 1;  // no codes at all: every pattern is an error
    entries.assign(std::size_t{1} << bits, 0);
    std::array<int, kMaxCodeBits + 2> next{};
    // First code of each length (RFC 1951, 3.2.2).
    int code = 0;
    // Lengths 2, 1, 3, 3 give first codes 0, 2 and 6 for one, two and three bits; the symbols then
    // take 10, 0, 110 and 111 in binary.
    for (int len = 1; len <= kMaxCodeBits; ++len) {
      code = (code + (len > 1 ? per_length[len - 1] : 0)) << 1;
      next[len] = code;
    }
    for (int symbol = 0; symbol < count; ++symbol) {
      int len = lengths[symbol];
      if (len == 0) continue;
      int value = next[len]++;
      int reversed = 0;
      // Codes arrive with their top bit first, but the bit buffer is read from its lowest bit, so
      // the index needs the code mirrored.
      for (int b = 0; b < len; ++b) reversed |= ((value >> b) & 1) << (len - 1 - b);
      auto entry = static_cast<std::uint16_t>(symbol << 4 | len);
      // A code shorter than the index width fills each slot whose low `len` bits match it. With a
      // width of 3, code 10 mirrors to 01 and fills slots 1 and 5, whatever the bit after it is.
      for (std::size_t k = static_cast<std::size_t>(reversed); k < entries.size();
           k += std::size_t{1} << len) {
        entries[k] = entry;
      }
    }
    return true;
  }
};

enum class Phase { BlockHeader, Stored, Huffman, Done };

}  // namespace

struct Inflater::State {
  Variant variant;
  Input input;
  std::string corrupt_text;
  std::string truncated_text;

  // Input bits, least significant first.
  std::span<const std::uint8_t> chunk;
  std::size_t chunk_pos = 0;
  bool input_ended = false;
  std::uint64_t bit_buffer = 0;
  int bit_count = 0;
  int padding_bits = 0;  // zero bits added past the end of the input
  // Once set it stays set, so callers may decode a little further before they check it.
  bool overrun = false;  // a padding bit was consumed

  std::vector<std::uint8_t> ring = std::vector<std::uint8_t>(kRingSize);
  // Both counters only grow and are masked to index the ring. Their difference is the pending
  // output, and `written` also bounds how far back a match may reach.
  std::uint64_t written = 0;    // bytes decoded so far
  std::uint64_t delivered = 0;  // bytes handed to the caller so far

  Phase phase = Phase::BlockHeader;
  bool final_block = false;
  std::uint32_t stored_left = 0;
  HuffmanTable litlen;
  HuffmanTable dist;

  // Called only when the current chunk is used up, since fetching the next one may overwrite the
  // bytes the old span points at.
  Result<void> pull_chunk() {
    TRY_ASSIGN(chunk, input());
    chunk_pos = 0;
    if (chunk.empty()) input_ended = true;
    return {};
  }

  // Makes at least `n` (<= 56) bits available, padding with zeros past the
  // end of the input; consuming padding sets `overrun`.
  Result<void> need(int n) {
    while (bit_count < n) {
      if (chunk_pos < chunk.size()) {
        bit_buffer |= std::uint64_t{chunk[chunk_pos++]} << bit_count;
        bit_count += 8;
      } else if (!input_ended) {
        TRY(pull_chunk());
      } else {
        bit_count += 8;
        // The buffer's upper bits are already zero, so counting them is enough. A decode near the
        // end may look at more bits than the last code has, so padding alone is no error.
        padding_bits += 8;
      }
    }
    return {};
  }

  std::uint32_t peek(int n) const {
    return static_cast<std::uint32_t>(bit_buffer & ((std::uint64_t{1} << n) - 1));
  }

  void drop(int n) {
    bit_buffer >>= n;
    bit_count -= n;
    // Padding sits above the real bits, so fewer bits left than were padded means some padding was
    // used.
    if (bit_count < padding_bits) overrun = true;
  }

  Result<std::uint32_t> bits(int n) {
    if (n == 0) return 0u;
    TRY(need(n));
    std::uint32_t value = peek(n);
    drop(n);
    return value;
  }

  Result<int> decode(const HuffmanTable& table) {
    // Asks for the full index width, but drops only the bits of the code found; the rest stay for
    // the next read.
    TRY(need(table.bits));
    std::uint16_t entry = table.entries[peek(table.bits)];
    int len = entry & 15;
    if (len == 0) return Err(corrupt_text);
    drop(len);
    return entry >> 4;
  }

  Result<void> fixed_tables() {
    std::array<std::uint8_t, kLitLenSymbols> lengths{};
    std::fill(lengths.begin(), lengths.begin() + 144, 8);
    std::fill(lengths.begin() + 144, lengths.begin() + 256, 9);
    std::fill(lengths.begin() + 256, lengths.begin() + 280, 7);
    std::fill(lengths.begin() + 280, lengths.end(), 8);
    // The results can be ignored: these fixed lengths fill the code space exactly, as do 32
    // distance codes of 5 bits.
    litlen.build(lengths.data(), kLitLenSymbols);
    std::array<std::uint8_t, kDistSymbols> dist_lengths{};
    dist_lengths.fill(5);
    dist.build(dist_lengths.data(), kDistSymbols);
    return {};
  }

  Result<void> dynamic_tables() {
    TRY_ASSIGN(std::uint32_t hlit, bits(5));
    TRY_ASSIGN(std::uint32_t hdist, bits(5));
    TRY_ASSIGN(std::uint32_t hclen, bits(4));
    int litlen_count = static_cast<int>(hlit) + 257;
    int dist_count = static_cast<int>(hdist) + 1;
    int max_dist = variant == Variant::Deflate64 ? 32 : 30;
    if (litlen_count > 286 || dist_count > max_dist) return Err(corrupt_text);

    std::array<std::uint8_t, 19> code_lengths{};
    // Lengths that are not sent stay 0, so their symbols get no code.
    for (std::uint32_t i = 0; i < hclen + 4; ++i) {
      TRY_ASSIGN(std::uint32_t len, bits(3));
      code_lengths[kCodeLengthOrder[i]] = static_cast<std::uint8_t>(len);
    }
    HuffmanTable code_length_code;
    if (!code_length_code.build(code_lengths.data(), 19)) return Err(corrupt_text);

    // Literal and distance lengths form one sequence, and a repeat may run across the boundary, so
    // both are decoded here before being split.
    std::array<std::uint8_t, 286 + 32> lengths{};
    int total = litlen_count + dist_count;
    int i = 0;
    while (i < total) {
      TRY_ASSIGN(int symbol, decode(code_length_code));
      if (symbol < 16) {
        lengths[i++] = static_cast<std::uint8_t>(symbol);
        continue;
      }
      std::uint8_t value = 0;
      std::uint32_t repeat = 0;
      if (symbol == 16) {
        // Symbol 16 repeats the previous length, so it cannot come first.
        if (i == 0) return Err(corrupt_text);
        value = lengths[i - 1];
        TRY_ASSIGN(std::uint32_t extra, bits(2));
        repeat = 3 + extra;
      } else if (symbol == 17) {
        TRY_ASSIGN(std::uint32_t extra, bits(3));
        repeat = 3 + extra;
      } else {
        TRY_ASSIGN(std::uint32_t extra, bits(7));
        repeat = 11 + extra;
      }
      // Checked before the fill, which would otherwise run past the declared counts and possibly
      // past the array.
      if (i + static_cast<int>(repeat) > total) return Err(corrupt_text);
      std::fill_n(lengths.begin() + i, repeat, value);
      i += static_cast<int>(repeat);
    }
    // Checked before the tables are judged, so that lengths made from padding count as truncated
    // input, not as corrupt.
    if (overrun) return Err(truncated_text);
    // A block without an end-of-block code could never end.
    if (lengths[kEndOfBlock] == 0) return Err(corrupt_text);
    if (!litlen.build(lengths.data(), litlen_count)) return Err(corrupt_text);
    if (!dist.build(lengths.data() + litlen_count, dist_count)) return Err(corrupt_text);
    return {};
  }

  Result<void> block_header() {
    TRY_ASSIGN(std::uint32_t header, bits(3));
    // The lowest bit marks the last block and the upper two give the type: 5 is a final block with
    // dynamic tables.
    final_block = (header & 1) != 0;
    switch (header >> 1) {
      case 0: {
        // Input enters the buffer in whole bytes, so the remainder is what is left of a partly
        // read byte: 5 bits after a header that began one.
        drop(bit_count % 8);  // stored blocks start on a byte boundary
        TRY_ASSIGN(std::uint32_t len, bits(16));
        TRY_ASSIGN(std::uint32_t nlen, bits(16));
        if ((len ^ 0xFFFF) != nlen) return Err(corrupt_text);
        stored_left = len;
        phase = Phase::Stored;
        return {};
      }
      case 1:
        TRY(fixed_tables());
        phase = Phase::Huffman;
        return {};
      case 2:
        TRY(dynamic_tables());
        phase = Phase::Huffman;
        return {};
      default:
        return Err(corrupt_text);
    }
  }

  void end_block() { phase = final_block ? Phase::Done : Phase::BlockHeader; }

  Result<void> stored_bytes() {
    std::size_t room = kPendingLimit - static_cast<std::size_t>(written - delivered);
    std::size_t want = std::min<std::size_t>(stored_left, room);
    std::size_t done = 0;
    // Whole bytes still in the bit buffer come first.
    while (done < want && bit_count >= 8) {
      ring[(written++) & kRingMask] = static_cast<std::uint8_t>(bit_buffer);
      drop(8);
      ++done;
    }
    // The buffer was byte-aligned, so it is empty by now if more is wanted, and copying straight
    // from the chunk keeps the order.
    while (done < want) {
      if (chunk_pos == chunk.size()) {
        if (input_ended) return Err(truncated_text);
        TRY(pull_chunk());
        continue;
      }
      // The last limit splits a copy at the ring's end: 10 bytes at position 262140 go as 4, then
      // 6 from the start.
      std::size_t n = std::min({want - done, chunk.size() - chunk_pos,
                                kRingSize - static_cast<std::size_t>(written & kRingMask)});
      std::memcpy(ring.data() + (written & kRingMask), chunk.data() + chunk_pos, n);
      chunk_pos += n;
      written += n;
      done += n;
    }
    stored_left -= static_cast<std::uint32_t>(done);
    // An empty stored block also ends here, without output, and decode_some() moves on to the next
    // header.
    if (stored_left == 0) end_block();
    return {};
  }

  Result<void> huffman_symbols() {
    while (written - delivered < kPendingLimit) {
      TRY_ASSIGN(int symbol, decode(litlen));
      if (symbol < 256) {
        ring[(written++) & kRingMask] = static_cast<std::uint8_t>(symbol);
        continue;
      }
      if (symbol == kEndOfBlock) {
        end_block();
        return {};
      }
      int code = symbol - 257;
      // Symbols 286 and 287 have codes in the fixed table but stand for no length.
      if (code >= 29) return Err(corrupt_text);
      std::uint32_t length;
      // In Deflate64 this code carries 16 extra bits over a base of 3; in Deflate it means exactly
      // 258.
      if (code == 28 && variant == Variant::Deflate64) {
        TRY_ASSIGN(std::uint32_t extra, bits(16));
        length = 3 + extra;
      } else {
        TRY_ASSIGN(std::uint32_t extra, bits(kLengthExtra[code]));
        length = kLengthBase[code] + extra;
      }
      TRY_ASSIGN(int dist_code, decode(dist));
      if (dist_code >= (variant == Variant::Deflate64 ? 32 : 30)) return Err(corrupt_text);
      TRY_ASSIGN(std::uint32_t dist_extra, bits(kDistExtra[dist_code]));
      std::uint64_t distance = kDistBase[dist_code] + dist_extra;
      // A match cannot start before the first decoded byte; the ring there holds only its initial
      // zeros.
      if (distance > written) return Err(corrupt_text);
      std::uint64_t from = written - distance;
      // Goes byte by byte because source and target may overlap: after "ab", distance 2 and length
      // 5 append "ababa", reading bytes this loop has just written.
      for (std::uint32_t k = 0; k < length; ++k) {
        ring[(written + k) & kRingMask] = ring[(from + k) & kRingMask];
      }
      written += length;
      if (overrun) return Err(truncated_text);
    }
    return {};
  }

  // Decodes until there is output to hand out or the stream has ended.
  Result<void> decode_some() {
    // Blocks may yield nothing, so this goes on until a step produces output. Steps therefore
    // start with no output pending.
    while (phase != Phase::Done && written == delivered) {
      switch (phase) {
        case Phase::BlockHeader:
          TRY(block_header());
          break;
        case Phase::Stored:
          TRY(stored_bytes());
          break;
        case Phase::Huffman:
          TRY(huffman_symbols());
          break;
        case Phase::Done:
          break;
      }
      // Catches padding used by literals, headers or stored bytes, which those steps do not check
      // themselves.
      if (overrun) return Err(truncated_text);
    }
    return {};
  }
};

Inflater::Inflater(Variant variant, Input input) : m(std::make_unique<State>()) {
  m->variant = variant;
  m->input = std::move(input);
  const char* name = variant == Variant::Deflate64 ? "Deflate64" : "Deflate";
  m->corrupt_text = std::string("invalid Zip archive: Corrupt ") + name + " data";
  m->truncated_text = std::string("invalid Zip archive: Unexpected end of ") + name + " data";
}

// Defined here because State must be complete where its owner deletes it.
Inflater::~Inflater() = default;

Result<std::size_t> Inflater::read(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    if (m->written == m->delivered) {
      if (m->phase == Phase::Done) break;
      TRY(m->decode_some());
      continue;
    }
    std::size_t at = static_cast<std::size_t>(m->delivered & kRingMask);
    // Stops at the ring's end; the loop takes the wrapped part next. Fewer bytes than asked for
    // are returned only once the stream is done.
    std::size_t n = std::min(
        {out.size() - done, static_cast<std::size_t>(m->written - m->delivered), kRingSize - at});
    std::memcpy(out.data() + done, m->ring.data() + at, n);
    done += n;
    m->delivered += n;
  }
  return done;
}

}  // namespace tolmo::zip
