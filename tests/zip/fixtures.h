// SPDX-License-Identifier: MIT
// Test support: the fixtures that tests/zip/make_fixtures.py makes with real
// tools, once per build tree, and a small ZIP writer for archives that must
// be exact (hostile names, modes, ZIP64 with sparse entries).
#pragma once

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include <zlib.h>

namespace tolmo::testing {

inline std::string read_file_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The fixture directory, made on first use. Test processes run in parallel
// under CTest, so the first one makes it under a lock and stamps it with the
// script's text; the others wait and reuse it.
inline std::filesystem::path zip_fixtures_dir() {
  namespace fs = std::filesystem;
  static const fs::path dir = [] {
    fs::path script = fs::path(TOLMO_SOURCE_DIR) / "tests/zip/make_fixtures.py";
    fs::path base = fs::path(TOLMO_BINARY_DIR) / "tests/zip-fixtures";
    fs::create_directories(base);
    int lock = ::open((base / "lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (lock < 0 || ::flock(lock, LOCK_EX) != 0) throw std::runtime_error("fixture lock");
    fs::path out = base / "out";
    std::string stamp = read_file_bytes(script);
    if (!fs::exists(out / "stamp") || read_file_bytes(out / "stamp") != stamp) {
      std::string command = "python3 '" + script.string() + "' '" + out.string() + "'";
      if (std::system(command.c_str()) != 0) throw std::runtime_error("make_fixtures.py failed");
      std::ofstream(out / "stamp", std::ios::binary) << stamp;
    }
    ::flock(lock, LOCK_UN);
    ::close(lock);
    return out;
  }();
  return dir;
}

// A fresh, empty scratch directory for one test, removed by its destructor.
class ScratchDir {
 public:
  ScratchDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tolmo-zip-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
    m_path = pattern;
  }
  ~ScratchDir() {
    std::error_code ignored;
    std::filesystem::remove_all(m_path, ignored);
  }
  const std::filesystem::path& path() const { return m_path; }

 private:
  std::filesystem::path m_path;
};

// Writes ZIP archives record by record. Stored entries only (plus any
// method with ready-made data), optionally with ZIP64 fields, and entries of
// zeros written sparsely (a hole), so a 4 GiB entry costs no disk or time.
class TestZipWriter {
 public:
  struct Entry {
    std::string name;
    std::string data;  // the stored bytes
    std::uint16_t method = 0;
    std::uint16_t flags = 0;
    std::uint32_t unix_mode = 0100644;
    std::uint64_t sparse_zeros = 0;  // zero bytes (a hole) before `data`
    std::uint32_t crc = 0;           // computed unless `crc_override`
    bool crc_override = false;
    std::uint64_t uncompressed_size = UINT64_MAX;  // defaults to the stored size
  };

  explicit TestZipWriter(const std::filesystem::path& path) {
    m_file = std::fopen(path.c_str(), "wb");
    if (m_file == nullptr) throw std::runtime_error("cannot create " + path.string());
  }
  ~TestZipWriter() {
    if (m_file != nullptr) std::fclose(m_file);
  }

  void add(const std::string& name, const std::string& data) {
    Entry entry;
    entry.name = name;
    entry.data = data;
    add(entry);
  }

  void add(Entry entry) {
    std::uint64_t stored = entry.sparse_zeros + entry.data.size();
    std::uint32_t crc = entry.crc;
    if (!entry.crc_override) {
      crc = crc32_combine64(
          zeros_crc(entry.sparse_zeros),
          static_cast<std::uint32_t>(
              crc32_z(0, reinterpret_cast<const Bytef*>(entry.data.data()), entry.data.size())),
          static_cast<z_off64_t>(entry.data.size()));
    }
    std::uint64_t size = entry.uncompressed_size == UINT64_MAX ? stored : entry.uncompressed_size;
    std::uint64_t offset = m_offset;
    bool big = stored >= 0xFFFFFFFF || size >= 0xFFFFFFFF;
    // Local header: ZIP64 sizes in its extra field when they do not fit.
    std::string local;
    put32(local, 0x04034b50);
    put16(local, 45);
    put16(local, entry.flags);
    put16(local, entry.method);
    put32(local, 0x00210000);  // time, date
    put32(local, crc);
    put32(local, big ? 0xFFFFFFFF : static_cast<std::uint32_t>(stored));
    put32(local, big ? 0xFFFFFFFF : static_cast<std::uint32_t>(size));
    put16(local, static_cast<std::uint16_t>(entry.name.size()));
    put16(local, big ? 20 : 0);
    local += entry.name;
    if (big) {
      put16(local, 1);
      put16(local, 16);
      put64(local, size);
      put64(local, stored);
    }
    write(local);
    if (entry.sparse_zeros > 0) {
      if (fseeko(m_file, static_cast<off_t>(entry.sparse_zeros), SEEK_CUR) != 0) {
        throw std::runtime_error("seek");
      }
      m_offset += entry.sparse_zeros;
    }
    write(entry.data);

    // Central record: ZIP64 extra with only the saturated fields, in order.
    std::string extra;
    std::uint32_t size32 = static_cast<std::uint32_t>(size);
    std::uint32_t stored32 = static_cast<std::uint32_t>(stored);
    std::uint32_t offset32 = static_cast<std::uint32_t>(offset);
    if (size >= 0xFFFFFFFF) {
      put64(extra, size);
      size32 = 0xFFFFFFFF;
    }
    if (stored >= 0xFFFFFFFF) {
      put64(extra, stored);
      stored32 = 0xFFFFFFFF;
    }
    if (offset >= 0xFFFFFFFF) {
      put64(extra, offset);
      offset32 = 0xFFFFFFFF;
    }
    std::string record;
    put32(record, 0x02014b50);
    put16(record, 0x031E);  // made by Unix
    put16(record, 45);
    put16(record, entry.flags);
    put16(record, entry.method);
    put32(record, 0x00210000);
    put32(record, crc);
    put32(record, stored32);
    put32(record, size32);
    put16(record, static_cast<std::uint16_t>(entry.name.size()));
    put16(record, static_cast<std::uint16_t>(extra.empty() ? 0 : extra.size() + 4));
    put16(record, 0);  // comment
    put16(record, 0);  // disk
    put16(record, 0);  // internal attributes
    put32(record, entry.unix_mode << 16);
    put32(record, offset32);
    record += entry.name;
    if (!extra.empty()) {
      put16(record, 1);
      put16(record, static_cast<std::uint16_t>(extra.size()));
      record += extra;
    }
    m_central += record;
    ++m_count;
  }

  // Writes the directory and the end records (ZIP64 ones when needed or
  // asked for) and closes the file.
  void finish(const std::string& comment = "", bool force_zip64 = false) {
    std::uint64_t cd_offset = m_offset;
    write(m_central);
    std::uint64_t cd_size = m_central.size();
    bool zip64 = force_zip64 || m_count >= 0xFFFF || cd_offset >= 0xFFFFFFFF;
    std::string end;
    if (zip64) {
      std::uint64_t end64 = m_offset;
      put32(end, 0x06064b50);
      put64(end, 44);
      put16(end, 45);
      put16(end, 45);
      put32(end, 0);
      put32(end, 0);
      put64(end, m_count);
      put64(end, m_count);
      put64(end, cd_size);
      put64(end, cd_offset);
      put32(end, 0x07064b50);
      put32(end, 0);
      put64(end, end64);
      put32(end, 1);
    }
    put32(end, 0x06054b50);
    put16(end, 0);
    put16(end, 0);
    std::uint16_t count16 = zip64 ? 0xFFFF : static_cast<std::uint16_t>(m_count);
    put16(end, count16);
    put16(end, count16);
    put32(end, zip64 ? 0xFFFFFFFF : static_cast<std::uint32_t>(cd_size));
    put32(end, zip64 ? 0xFFFFFFFF : static_cast<std::uint32_t>(cd_offset));
    put16(end, static_cast<std::uint16_t>(comment.size()));
    end += comment;
    write(end);
    std::fclose(m_file);
    m_file = nullptr;
  }

  // CRC-32 of `n` zero bytes, by doubling.
  static std::uint32_t zeros_crc(std::uint64_t n) {
    std::uint32_t result = 0;
    static const unsigned char zero = 0;
    std::uint32_t block = static_cast<std::uint32_t>(crc32_z(0, &zero, 1));  // 2^0 zeros
    std::uint64_t block_size = 1;
    while (n > 0) {
      if (n & 1) result = crc32_combine64(result, block, static_cast<z_off64_t>(block_size));
      block = crc32_combine64(block, block, static_cast<z_off64_t>(block_size));
      block_size <<= 1;
      n >>= 1;
    }
    return result;
  }

 private:
  static void put16(std::string& s, std::uint16_t v) {
    s += static_cast<char>(v & 0xFF);
    s += static_cast<char>(v >> 8);
  }
  static void put32(std::string& s, std::uint32_t v) {
    put16(s, static_cast<std::uint16_t>(v));
    put16(s, static_cast<std::uint16_t>(v >> 16));
  }
  static void put64(std::string& s, std::uint64_t v) {
    put32(s, static_cast<std::uint32_t>(v));
    put32(s, static_cast<std::uint32_t>(v >> 32));
  }
  void write(const std::string& bytes) {
    if (!bytes.empty() && std::fwrite(bytes.data(), 1, bytes.size(), m_file) != bytes.size()) {
      throw std::runtime_error("write");
    }
    m_offset += bytes.size();
  }

  std::FILE* m_file = nullptr;
  std::uint64_t m_offset = 0;
  std::string m_central;
  std::uint64_t m_count = 0;
};

// An entry holding `content` as raw Deflate at zlib's `level` (0 makes
// stored blocks only), with its CRC-32 and size.
inline TestZipWriter::Entry deflated_entry(const std::string& name, const std::string& content,
                                           int level = 6) {
  z_stream stream{};
  if (deflateInit2(&stream, level, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("deflateInit2");
  }
  std::string out(deflateBound(&stream, content.size()), '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(content.data()));
  stream.avail_in = static_cast<uInt>(content.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  if (deflate(&stream, Z_FINISH) != Z_STREAM_END) throw std::runtime_error("deflate");
  out.resize(stream.total_out);
  deflateEnd(&stream);
  TestZipWriter::Entry entry;
  entry.name = name;
  entry.data = std::move(out);
  entry.method = 8;
  entry.crc_override = true;
  entry.crc = static_cast<std::uint32_t>(
      crc32_z(0, reinterpret_cast<const Bytef*>(content.data()), content.size()));
  entry.uncompressed_size = content.size();
  return entry;
}

}  // namespace tolmo::testing
