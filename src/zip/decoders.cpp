// SPDX-License-Identifier: MIT
#include "zip/decoders.h"

#include <bzlib.h>
#include <lzma.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstring>

#include "zip/deflate64.h"
#include "zip/methods.h"

namespace tolmo::zip {

namespace {

// Compressed bytes are read in chunks of this size (smaller entries: their
// size). glibc's allocator serves these from the heap after the first one.
constexpr std::size_t kInputChunk = 256 * 1024;

// The ZIP LZMA header (APPNOTE 5.8.8): version (2 bytes), size of the
// properties (2 bytes, 5 for LZMA1), then the properties.
constexpr std::size_t kLzmaHeaderSize = 4;
constexpr std::size_t kLzmaPropertiesSize = 5;
// The largest LZMA/XZ window we allocate (7-Zip's -mx9 uses 64 MiB; this
// leaves room for -md up to 1 GiB). Larger ones are refused rather than
// letting an archive claim gigabytes of memory.
constexpr std::uint64_t kMaxDictionary = std::uint64_t{1} << 30;
constexpr const char* kDictionaryTooLarge = "unsupported Zip archive: LZMA dictionary too large";

std::string corrupt(const char* method) {
  return std::string("invalid Zip archive: Corrupt ") + method + " data";
}
std::string truncated(const char* method) {
  return std::string("invalid Zip archive: Unexpected end of ") + method + " data";
}

// Method 0: the bytes themselves.
class StoredDecoder final : public Decoder {
 public:
  explicit StoredDecoder(std::unique_ptr<CompressedInput> input) : m_input(std::move(input)) {}

  Result<std::size_t> read(std::span<std::uint8_t> out) override {
    std::size_t done = 0;
    while (done < out.size()) {
      if (m_pos == m_chunk.size()) {
        TRY_ASSIGN(m_chunk, m_input->next());
        m_pos = 0;
        if (m_chunk.empty()) break;
      }
      std::size_t n = std::min(out.size() - done, m_chunk.size() - m_pos);
      std::memcpy(out.data() + done, m_chunk.data() + m_pos, n);
      done += n;
      m_pos += n;
    }
    return done;
  }

 private:
  std::unique_ptr<CompressedInput> m_input;
  std::span<const std::uint8_t> m_chunk;
  std::size_t m_pos = 0;
};

// Method 8 through zlib (raw Deflate, 32 KiB window).
class DeflateDecoder final : public Decoder {
 public:
  explicit DeflateDecoder(std::unique_ptr<CompressedInput> input) : m_input(std::move(input)) {}
  ~DeflateDecoder() override {
    if (m_initialised) inflateEnd(&m_stream);
  }

  Result<void> init() {
    if (inflateInit2(&m_stream, -MAX_WBITS) != Z_OK) return Err("Out of memory");
    m_initialised = true;
    return {};
  }

  Result<std::size_t> read(std::span<std::uint8_t> out) override {
    if (m_ended || out.empty()) return 0;
    m_stream.next_out = out.data();
    m_stream.avail_out = static_cast<uInt>(std::min<std::size_t>(out.size(), UINT_MAX));
    while (m_stream.avail_out > 0) {
      if (m_stream.avail_in == 0 && !m_input_ended) {
        TRY_ASSIGN(auto chunk, m_input->next());
        if (chunk.empty()) m_input_ended = true;
        m_stream.next_in = const_cast<Bytef*>(chunk.data());
        m_stream.avail_in = static_cast<uInt>(chunk.size());
      }
      int status = inflate(&m_stream, Z_NO_FLUSH);
      if (status == Z_STREAM_END) {
        m_ended = true;
        break;
      }
      if (status == Z_BUF_ERROR && m_stream.avail_in == 0 && m_input_ended) {
        return Err(truncated("Deflate"));
      }
      if (status != Z_OK && status != Z_BUF_ERROR) return Err(corrupt("Deflate"));
    }
    return out.size() - m_stream.avail_out;
  }

 private:
  std::unique_ptr<CompressedInput> m_input;
  z_stream m_stream{};
  bool m_initialised = false;
  bool m_input_ended = false;
  bool m_ended = false;
};

// Method 9 through our own inflater.
class Deflate64Decoder final : public Decoder {
 public:
  explicit Deflate64Decoder(std::unique_ptr<CompressedInput> input)
      : m_input(std::move(input)),
        m_inflater(Inflater::Variant::Deflate64, [this] { return m_input->next(); }) {}

  Result<std::size_t> read(std::span<std::uint8_t> out) override { return m_inflater.read(out); }

 private:
  std::unique_ptr<CompressedInput> m_input;
  Inflater m_inflater;
};

// Method 12 through libbz2. Concatenated bzip2 streams (as parallel
// compressors write them) are decoded one after the other.
class Bzip2Decoder final : public Decoder {
 public:
  explicit Bzip2Decoder(std::unique_ptr<CompressedInput> input) : m_input(std::move(input)) {}
  ~Bzip2Decoder() override {
    if (m_initialised) BZ2_bzDecompressEnd(&m_stream);
  }

  Result<void> init() {
    if (BZ2_bzDecompressInit(&m_stream, 0, 0) != BZ_OK) return Err("Out of memory");
    m_initialised = true;
    return {};
  }

  Result<std::size_t> read(std::span<std::uint8_t> out) override {
    if (m_ended || out.empty()) return 0;
    m_stream.next_out = reinterpret_cast<char*>(out.data());
    m_stream.avail_out = static_cast<unsigned>(std::min<std::size_t>(out.size(), UINT_MAX));
    while (m_stream.avail_out > 0) {
      if (m_stream.avail_in == 0 && !m_input_ended) TRY(refill());
      if (m_stream.avail_in == 0 && m_input_ended && !m_in_stream) {
        m_ended = true;
        break;
      }
      m_in_stream = true;
      int status = BZ2_bzDecompress(&m_stream);
      if (status == BZ_STREAM_END) {
        m_in_stream = false;
        // Another stream may follow.
        BZ2_bzDecompressEnd(&m_stream);
        char* next_in = m_stream.next_in;
        unsigned avail_in = m_stream.avail_in;
        char* next_out = m_stream.next_out;
        unsigned avail_out = m_stream.avail_out;
        m_stream = bz_stream{};
        m_initialised = false;
        TRY(init());
        m_stream.next_in = next_in;
        m_stream.avail_in = avail_in;
        m_stream.next_out = next_out;
        m_stream.avail_out = avail_out;
        continue;
      }
      if (status != BZ_OK) return Err(corrupt("bzip2"));
      if (m_stream.avail_in == 0 && m_input_ended && m_stream.avail_out > 0) {
        return Err(truncated("bzip2"));
      }
    }
    return out.size() - m_stream.avail_out;
  }

 private:
  Result<void> refill() {
    TRY_ASSIGN(auto chunk, m_input->next());
    if (chunk.empty()) m_input_ended = true;
    m_stream.next_in = const_cast<char*>(reinterpret_cast<const char*>(chunk.data()));
    m_stream.avail_in = static_cast<unsigned>(chunk.size());
    return {};
  }

  std::unique_ptr<CompressedInput> m_input;
  bz_stream m_stream{};
  bool m_initialised = false;
  bool m_input_ended = false;
  bool m_in_stream = false;
  bool m_ended = false;
};

// Methods 14 (LZMA with the ZIP LZMA header) and 95 (XZ) through liblzma.
class LzmaDecoder final : public Decoder {
 public:
  LzmaDecoder(std::unique_ptr<CompressedInput> input, const char* name)
      : m_input(std::move(input)), m_name(name) {}
  ~LzmaDecoder() override { lzma_end(&m_stream); }

  Result<void> init_xz() {
    if (lzma_stream_decoder(&m_stream, kMaxDictionary + (64 << 20), 0) != LZMA_OK) {
      return Err("Out of memory");
    }
    return {};
  }

  // `end_marker`: general purpose bit 1, set when the stream ends with an
  // end marker. Without it the stream ends at the declared size, and we stop
  // there as other readers do, without asking the decoder for more: a
  // decoder that looks for a marker after the last byte may want input that
  // such streams do not have.
  Result<void> init_lzma(std::uint64_t uncompressed_size, bool end_marker) {
    std::array<std::uint8_t, kLzmaHeaderSize + kLzmaPropertiesSize> header{};
    std::size_t have = 0;
    while (have < header.size()) {
      if (m_stream.avail_in == 0) {
        TRY(refill());
        if (m_input_ended) return Err(truncated(m_name));
      }
      std::size_t n = std::min(header.size() - have, m_stream.avail_in);
      std::memcpy(header.data() + have, m_stream.next_in, n);
      m_stream.next_in += n;
      m_stream.avail_in -= n;
      have += n;
    }
    std::size_t properties_size = header[2] | header[3] << 8;
    if (properties_size != kLzmaPropertiesSize) return Err(corrupt(m_name));
    lzma_filter filters[2] = {};
#ifdef LZMA_FILTER_LZMA1EXT
    // The size is known from the directory; with bit 1 set, the end marker
    // may follow it and nowhere else.
    filters[0].id = LZMA_FILTER_LZMA1EXT;
#else
    filters[0].id = LZMA_FILTER_LZMA1;
#endif
    filters[1].id = LZMA_VLI_UNKNOWN;
    if (lzma_properties_decode(&filters[0], nullptr, header.data() + kLzmaHeaderSize,
                               kLzmaPropertiesSize) != LZMA_OK) {
      return Err(corrupt(m_name));
    }
    auto* options = static_cast<lzma_options_lzma*>(filters[0].options);
    // No match reaches further back than the entry is long, so a smaller
    // window decodes the same and saves memory for every small entry.
    options->dict_size = static_cast<std::uint32_t>(std::min<std::uint64_t>(
        options->dict_size, std::max<std::uint64_t>(uncompressed_size, LZMA_DICT_SIZE_MIN)));
    if (options->dict_size > kMaxDictionary) {
      free(options);
      return Err(kDictionaryTooLarge);
    }
#ifdef LZMA_FILTER_LZMA1EXT
    options->ext_flags = end_marker ? LZMA_LZMA1EXT_ALLOW_EOPM : 0;
    lzma_set_ext_size(*options, uncompressed_size);
    if (!end_marker) m_size_limit = uncompressed_size;
#else
    m_size_limit = uncompressed_size;
#endif
    lzma_ret status = lzma_raw_decoder(&m_stream, filters);
    free(options);  // lzma_properties_decode allocated it with the default allocator
    if (status != LZMA_OK) return Err(corrupt(m_name));
    return {};
  }

  Result<std::size_t> read(std::span<std::uint8_t> out) override {
    if (m_ended || out.empty()) return 0;
    if (m_stream.total_out >= m_size_limit) {
      m_ended = true;
      return 0;
    }
    m_stream.next_out = out.data();
    // Never past a size limit, so the decoder is not asked for what the
    // stream may not hold.
    m_stream.avail_out = static_cast<std::size_t>(
        std::min<std::uint64_t>(out.size(), m_size_limit - m_stream.total_out));
    std::size_t asked = m_stream.avail_out;
    while (m_stream.avail_out > 0) {
      if (m_stream.avail_in == 0 && !m_input_ended) TRY(refill());
      std::uint64_t in_before = m_stream.total_in;
      std::uint64_t out_before = m_stream.total_out;
      lzma_ret status = lzma_code(&m_stream, LZMA_RUN);
      // Whatever the decoder makes of the input after it: the checksum
      // judges the content.
      if (m_stream.total_out >= m_size_limit) {
        m_ended = true;
        break;
      }
      if (status == LZMA_STREAM_END) {
        m_ended = true;
        break;
      }
      if (status == LZMA_MEMLIMIT_ERROR) return Err(kDictionaryTooLarge);
      if (status != LZMA_OK && status != LZMA_BUF_ERROR) return Err(corrupt(m_name));
      bool stuck = m_stream.total_in == in_before && m_stream.total_out == out_before;
      if (stuck && m_stream.avail_in == 0 && m_input_ended) return Err(truncated(m_name));
    }
    return asked - m_stream.avail_out;
  }

 private:
  Result<void> refill() {
    TRY_ASSIGN(auto chunk, m_input->next());
    if (chunk.empty()) m_input_ended = true;
    m_stream.next_in = chunk.data();
    m_stream.avail_in = chunk.size();
    return {};
  }

  std::unique_ptr<CompressedInput> m_input;
  const char* m_name;
  lzma_stream m_stream = LZMA_STREAM_INIT;
  bool m_input_ended = false;
  bool m_ended = false;
  // Where the stream ends when it has no end marker.
  std::uint64_t m_size_limit = UINT64_MAX;
};

// Method 93 through libzstd; one or more frames.
class ZstdDecoder final : public Decoder {
 public:
  explicit ZstdDecoder(std::unique_ptr<CompressedInput> input)
      : m_input(std::move(input)), m_stream(ZSTD_createDStream()) {}
  ~ZstdDecoder() override { ZSTD_freeDStream(m_stream); }

  Result<void> init() {
    if (m_stream == nullptr) return Err("Out of memory");
    return {};
  }

  Result<std::size_t> read(std::span<std::uint8_t> out) override {
    if (m_ended || out.empty()) return 0;
    ZSTD_outBuffer output{out.data(), out.size(), 0};
    while (output.pos < output.size) {
      if (m_in.pos == m_in.size && !m_input_ended) {
        TRY_ASSIGN(auto chunk, m_input->next());
        if (chunk.empty()) m_input_ended = true;
        m_in = ZSTD_inBuffer{chunk.data(), chunk.size(), 0};
      }
      if (m_in.pos == m_in.size && m_input_ended) {
        // All input used: the stream ends well only between frames.
        if (m_frame_open) {
          std::size_t before = output.pos;
          std::size_t status = ZSTD_decompressStream(m_stream, &output, &m_in);
          if (ZSTD_isError(status)) return Err(corrupt("Zstandard"));
          m_frame_open = status != 0;
          if (output.pos > before) continue;
          if (m_frame_open) return Err(truncated("Zstandard"));
        }
        m_ended = true;
        break;
      }
      std::size_t status = ZSTD_decompressStream(m_stream, &output, &m_in);
      if (ZSTD_isError(status)) return Err(corrupt("Zstandard"));
      m_frame_open = status != 0;
    }
    return output.pos;
  }

 private:
  std::unique_ptr<CompressedInput> m_input;
  ZSTD_DStream* m_stream;
  ZSTD_inBuffer m_in{nullptr, 0, 0};
  bool m_input_ended = false;
  bool m_frame_open = false;
  bool m_ended = false;
};

}  // namespace

CompressedInput::CompressedInput(std::shared_ptr<const ByteSource> source, std::uint64_t offset,
                                 std::uint64_t length)
    : m_source(std::move(source)),
      m_offset(offset),
      m_remaining(length),
      m_buffer(static_cast<std::size_t>(std::min<std::uint64_t>(length, kInputChunk))) {}

Result<std::span<const std::uint8_t>> CompressedInput::next() {
  std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(m_remaining, m_buffer.size()));
  if (n == 0) return std::span<const std::uint8_t>();
  TRY(m_source->read_exact(m_offset, std::span(m_buffer.data(), n)));
  m_offset += n;
  m_remaining -= n;
  return std::span<const std::uint8_t>(m_buffer.data(), n);
}

Result<std::unique_ptr<Decoder>> make_decoder(std::uint16_t method,
                                              std::unique_ptr<CompressedInput> input,
                                              std::uint64_t uncompressed_size,
                                              bool lzma_end_marker) {
  switch (static_cast<Method>(method)) {
    case Method::Stored:
      return std::make_unique<StoredDecoder>(std::move(input));
    case Method::Deflate: {
      auto decoder = std::make_unique<DeflateDecoder>(std::move(input));
      TRY(decoder->init());
      return decoder;
    }
    case Method::Deflate64:
      return std::make_unique<Deflate64Decoder>(std::move(input));
    case Method::Bzip2: {
      auto decoder = std::make_unique<Bzip2Decoder>(std::move(input));
      TRY(decoder->init());
      return decoder;
    }
    case Method::Lzma: {
      auto decoder = std::make_unique<LzmaDecoder>(std::move(input), "LZMA");
      TRY(decoder->init_lzma(uncompressed_size, lzma_end_marker));
      return decoder;
    }
    case Method::Xz: {
      auto decoder = std::make_unique<LzmaDecoder>(std::move(input), "XZ");
      TRY(decoder->init_xz());
      return decoder;
    }
    case Method::Zstd: {
      auto decoder = std::make_unique<ZstdDecoder>(std::move(input));
      TRY(decoder->init());
      return decoder;
    }
  }
  return Err(kMethodNotSupported);
}

}  // namespace tolmo::zip
