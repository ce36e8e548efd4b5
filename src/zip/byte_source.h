// SPDX-License-Identifier: MIT
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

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

// The end of a file of `size` bytes of which only those from `held_from` on
// are in memory (`bytes`, a range answer): offsets are the file's own. A read that
// reaches below `held_from` fails as one past the end would, and the lowest
// offset so asked for is kept, so that a caller can fetch from there and
// try again.
class TailSource final : public ByteSource {
 public:
  TailSource(std::uint64_t size, std::uint64_t held_from, std::vector<std::uint8_t> bytes)
      : m_size(size), m_held_from(held_from), m_bytes(std::move(bytes)) {}
  std::uint64_t size() const override { return m_size; }
  Result<void> read_exact(std::uint64_t offset, std::span<std::uint8_t> out) const override;
  std::uint64_t held_from() const { return m_held_from; }
  // The lowest offset a read wanted below held_from(); none: none did.
  std::optional<std::uint64_t> wanted_from() const { return m_wanted_from; }

 private:
  std::uint64_t m_size;
  std::uint64_t m_held_from;
  std::vector<std::uint8_t> m_bytes;
  mutable std::optional<std::uint64_t> m_wanted_from;
};

inline constexpr const char* kUnexpectedEndOfFile = "invalid Zip archive: Unexpected end of file";

}  // namespace tolmo::zip
