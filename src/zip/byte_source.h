// SPDX-License-Identifier: MIT
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "base/result.h"

namespace tolmo::zip {

// Random-access bytes that a ZIP archive is read from: an open file, or a
// block of memory (the fuzz targets and tests). Reads are positional and
// const, so one source may serve several entry readers at once.
class ByteSource {
 public:
  virtual ~ByteSource() = default;

  virtual std::uint64_t size() const = 0;

  // Fills `out` from `offset`. Fails with "invalid Zip archive: Unexpected
  // end of file" when the source ends first, and with the system error text
  // when the read itself fails.
  virtual Result<void> read_exact(std::uint64_t offset, std::span<std::uint8_t> out) const = 0;
};

// A file opened for reading. Owns the descriptor and closes it.
class FileSource final : public ByteSource {
 public:
  // Takes ownership of `fd` (closed even when this fails). Fails with the
  // system error text when the file's size cannot be learnt.
  static Result<std::unique_ptr<FileSource>> adopt(int fd);
  ~FileSource() override;
  FileSource(const FileSource&) = delete;
  FileSource& operator=(const FileSource&) = delete;

  std::uint64_t size() const override { return m_size; }
  Result<void> read_exact(std::uint64_t offset, std::span<std::uint8_t> out) const override;

 private:
  FileSource(int fd, std::uint64_t size) : m_fd(fd), m_size(size) {}
  int m_fd;
  std::uint64_t m_size;
};

// Bytes in memory that outlive the source (not copied).
class MemorySource final : public ByteSource {
 public:
  explicit MemorySource(std::span<const std::uint8_t> bytes) : m_bytes(bytes) {}
  std::uint64_t size() const override { return m_bytes.size(); }
  Result<void> read_exact(std::uint64_t offset, std::span<std::uint8_t> out) const override;

 private:
  std::span<const std::uint8_t> m_bytes;
};

inline constexpr const char* kUnexpectedEndOfFile = "invalid Zip archive: Unexpected end of file";

}  // namespace tolmo::zip
