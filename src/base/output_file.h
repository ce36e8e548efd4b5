// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>

#include "base/descriptor.h"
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
// A file is named either by paths, or (the forms taking a SharedDescriptor)
// by single names within folders open as descriptors, so that nothing on
// the way to the folder is looked up again (platform/rooted_folder.h
// reaches such folders). No form opens through a symbolic link at the
// file's own name: temporary files are created exclusively, and a fixed
// temporary name or an in-place file first removes whatever is there (a
// link as a link).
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

  // The path itself, made afresh (whatever was there removed first);
  // commit() then only closes it.
  static Result<OutputFile> create_in_place(const std::filesystem::path& path);

  // As create(), create_at() and create_in_place(), for names (one
  // component each) in the folder open at `folder`. An empty target_name
  // leaves the target to commit_to().
  static Result<OutputFile> create_in(SharedDescriptor folder, std::string target_name,
                                      std::string_view tag);
  static Result<OutputFile> create_at_in(SharedDescriptor folder, std::string target_name,
                                         std::string temporary_name);
  static Result<OutputFile> create_in_place_in(SharedDescriptor folder, std::string name);

  // A temporary an earlier writer wrote whole and closed at the path
  // `temporary`, taken up again for `target`: closed, so that commit()
  // only renames it; destroyed uncommitted, it is removed as any other.
  static OutputFile adopt_closed(const std::filesystem::path& target,
                                 const std::filesystem::path& temporary);
  // The same for a temporary named `temporary_name` in the folder open at
  // `folder`, its target left to commit_to().
  static OutputFile adopt_closed_in(SharedDescriptor folder, std::string temporary_name);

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
  // Closes the file unless closed, and renames it over `name` in the folder
  // open at `folder`, whatever target it was made for. Not for a file in
  // place.
  Result<void> commit_to(const SharedDescriptor& folder, const std::string& name);
  // Closes the file unless closed and leaves its temporary where it is,
  // for a later writer to adopt_closed(); the file is done with.
  void keep();

 private:
  // A name: a path when `folder` is null, else one component in it.
  struct Name {
    SharedDescriptor folder;
    std::string name;
    int folder_fd() const;
  };
  OutputFile(int fd, Name temporary, Name target, bool in_place);
  static Result<OutputFile> create_exclusive(SharedDescriptor folder, std::string target,
                                             std::string_view tag);
  static Result<OutputFile> create_replacing(Name temporary, Name target, bool in_place);
  void discard();

  int m_fd = -1;
  Name m_temporary;  // empty in place, and once committed or moved from
  Name m_target;     // where commit() renames it; empty in place or when not yet known
  bool m_in_place = false;
};

}  // namespace tolmo
