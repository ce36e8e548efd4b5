// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>
#include <span>

#include "base/result.h"
#include "zip/byte_source.h"

namespace tolmo::updater {

// Where a reader of the growing archive waits for its bytes: until the
// archive of `generation` holds its first `end` bytes. Fails when that
// generation is void (the archive was restarted) or when the archive is
// complete short of `end` (zip::kUnexpectedEndOfFile).
class ArchiveArrival {
 public:
  virtual Result<void> wait_for(std::uint64_t generation, std::uint64_t end) = 0;

 protected:
  ~ArchiveArrival() = default;
};

// The archive file of one generation, read with pread while the download
// writes it: a read waits (through `arrival`) until its bytes are written.
// Owns the descriptor. Reads may come from several threads at once.
class GrowingArchive final : public zip::ByteSource {
 public:
  GrowingArchive(ArchiveArrival& arrival, int fd, std::uint64_t generation);
  ~GrowingArchive() override;
  GrowingArchive(const GrowingArchive&) = delete;
  GrowingArchive& operator=(const GrowingArchive&) = delete;

  std::uint64_t size() const override { return UINT64_MAX; }
  Result<void> read_exact(std::uint64_t offset, std::span<std::uint8_t> out) const override;

  // The bytes written so far, read without waiting.
  const zip::ByteSource& written() const { return m_written; }

 private:
  class Written final : public zip::ByteSource {
   public:
    explicit Written(const GrowingArchive& file) : m_file(file) {}
    std::uint64_t size() const override { return UINT64_MAX; }
    Result<void> read_exact(std::uint64_t offset, std::span<std::uint8_t> out) const override {
      return m_file.read_written(offset, out);
    }

   private:
    const GrowingArchive& m_file;
  };

  Result<void> read_written(std::uint64_t offset, std::span<std::uint8_t> out) const;

  ArchiveArrival& m_arrival;
  int m_fd;
  std::uint64_t m_generation;
  Written m_written;
};

}  // namespace tolmo::updater
