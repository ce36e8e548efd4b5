// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>

#include "base/result.h"

namespace tolmo {

// A file being written. Most are written under a temporary name in their
// target's folder and put in place by commit(), which renames the file over
// the target once its whole content is written. Until then the target is
// untouched; such a file destroyed without a commit removes its temporary
// file. So a failed or killed writer never leaves a truncated file at the
// target, and an existing symbolic link at the target is replaced, never
// followed. A file created in place (create_in_place) is written at its path
// directly, and what was written stays however the writer ends.
//
// Writes reach the kernel in pieces of at most 64 KiB (see the .cpp).
//
// Fails with the system error text of the failed call. One thread at a time.
class OutputFile {
 public:
  // A fresh temporary name beside the target: "." + tag + "-<pid>-<n>.tmp",
  // created exclusively, so writers in several threads or processes never
  // share one.
  static Result<OutputFile> create(const std::filesystem::path& target, std::string_view tag);
  // The given temporary path, replacing whatever a killed writer left there;
  // for a target only one writer at a time can have (under a lock).
  static Result<OutputFile> create_at(const std::filesystem::path& target,
                                      const std::filesystem::path& temporary);

  // The path itself, emptied first; commit() then only closes it.
  static Result<OutputFile> create_in_place(const std::filesystem::path& path);

  OutputFile(OutputFile&& other) noexcept;
  OutputFile& operator=(OutputFile&& other) noexcept;
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  ~OutputFile();

  Result<void> write(std::span<const std::uint8_t> bytes);
  Result<void> write(std::string_view bytes) {
    return write(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  }
  // Asks the kernel to start writing what was written so far to disk, without
  // waiting for it; a hint whose failure shows, if at all, in a later sync.
  void start_writeback();
  // fsync: the content is on disk before commit() names it.
  Result<void> sync();
  // Closes the file, checking that the kernel took the writes; commit() then
  // only renames. A closed output file holds no descriptor.
  Result<void> close();
  // Closes the file unless closed, and renames it over the target.
  Result<void> commit();

 private:
  OutputFile(int fd, std::filesystem::path temporary, std::filesystem::path target);
  void discard();

  int m_fd = -1;
  std::filesystem::path m_temporary;  // none in place; empty once committed or moved from
  std::filesystem::path m_target;     // where commit() renames it; empty in place
};

}  // namespace tolmo
