// SPDX-License-Identifier: MIT
#include "commands/updater/install/kept_entries.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <memory>
#include <string_view>

#include "base/file_io.h"
#include "base/output_file.h"
#include "zip/crc32.h"

namespace tolmo::updater {
namespace fs = std::filesystem;

namespace {

// Writes the index of staged files as text, reads it back, and checks a staged file against the
// entry it should hold. The text is a heading line, a validator line, then a line per entry: eight
// decimal numbers, each followed by a space, and the name. format_kept_index() and
// parse_kept_index() must agree on the order of the numbers, or fields come back swapped. An index
// that fails to read or parse gives an empty map, not an error or a partial result.
constexpr std::string_view kHeading = "tolmo-staged 1";
// An index is a line per entry: far below this for any archive.
constexpr std::uintmax_t kMaxIndexSize = 64 << 20;
constexpr std::size_t kReadBlock = 1 << 20;

// Takes a number and the one space after it off the front of `line`, which stays as it was on
// failure. The digits must reach right up to the space, so "12x ", "-1 " and a value past 64 bits
// all fail.
bool take_number(std::string_view& line, std::uint64_t& value) {
  const std::size_t end = line.find(' ');
  if (end == std::string_view::npos || end == 0) return false;
  auto [stop, ec] = std::from_chars(line.data(), line.data() + end, value);
  if (ec != std::errc() || stop != line.data() + end) return false;
  line.remove_prefix(end + 1);
  return true;
}

}  // namespace

std::string format_kept_index(const std::string& validator, const std::vector<KeptEntry>& entries) {
  std::string text = std::string(kHeading) + "\nvalidator " + validator + "\n";
  for (const KeptEntry& kept : entries) {
    const zip::ZipEntry& e = kept.entry;
    // The rest of such a name would be read as a line of its own, and could make the parser refuse
    // the whole index.
    if (e.name.find('\n') != std::string::npos) continue;
    for (std::uint64_t value : {e.local_header_offset, std::uint64_t{e.method},
                                std::uint64_t{e.flags}, std::uint64_t{e.crc32}, e.compressed_size,
                                e.uncompressed_size, e.data_offset, kept.number}) {
      text += std::to_string(value);
      text += ' ';
    }
    // The name goes last because it may hold spaces: the parser takes all that follows the eighth
    // number.
    text += e.name;
    text += '\n';
  }
  return text;
}

Result<void> write_kept_index(const platform::RootedFolder& folder, const std::string& validator,
                              const std::vector<KeptEntry>& entries) {
  const std::string text = format_kept_index(validator, entries);
  TRY_ASSIGN(OutputFile file, folder.replace_own_file(".index.tmp", kKeptIndexName));
  TRY(file.write(text));
  return file.commit();
}

std::unordered_map<std::uint64_t, KeptEntry> read_kept_index(const platform::RootedFolder& folder,
                                                             const std::string& validator) {
  Result<std::string> read =
      folder.read_file(kKeptIndexName, kMaxIndexSize, platform::LinkRule::none());
  if (!read) return {};
  return parse_kept_index(*read, validator);
}

std::unordered_map<std::uint64_t, KeptEntry> parse_kept_index(std::string_view text,
                                                              const std::string& validator) {
  std::unordered_map<std::uint64_t, KeptEntry> entries;
  auto take_line = [&text](std::string_view& line) {
    const std::size_t end = text.find('\n');
    // A last line without its line break stays in `text`, where the check after the loop finds it.
    if (end == std::string_view::npos) return false;
    line = text.substr(0, end);
    text.remove_prefix(end + 1);
    return true;
  };
  std::string_view line;
  if (!take_line(line) || line != kHeading) return entries;
  if (!take_line(line) || line != "validator " + validator) return entries;
  while (take_line(line)) {
    std::uint64_t values[8];
    for (std::uint64_t& value : values) {
      if (!take_number(line, value)) return {};
    }
    // The limits are those of the narrower fields below: a method of 65536 would otherwise be cast
    // to 0.
    if (line.empty() || values[1] > 0xFFFF || values[2] > 0xFFFF || values[3] > 0xFFFFFFFF) {
      return {};
    }
    KeptEntry kept;
    kept.entry.local_header_offset = values[0];
    kept.entry.method = static_cast<std::uint16_t>(values[1]);
    kept.entry.flags = static_cast<std::uint16_t>(values[2]);
    kept.entry.crc32 = static_cast<std::uint32_t>(values[3]);
    kept.entry.compressed_size = values[4];
    kept.entry.uncompressed_size = values[5];
    kept.entry.data_offset = values[6];
    kept.number = values[7];
    kept.entry.name = std::string(line);
    // When two lines give the same offset, the later one wins.
    entries.insert_or_assign(kept.entry.local_header_offset, std::move(kept));
  }
  // What is left is a line cut short, whose name may lack its end, so the whole index is dropped.
  if (!text.empty()) return {};
  return entries;
}

bool kept_file_matches(const platform::RootedFolder& folder, std::string_view name,
                       const zip::ZipEntry& entry) {
  Result<Descriptor> opened = folder.open_for_read(name, platform::LinkRule::none());
  if (!opened) return false;
  const int fd = opened->get();
  struct stat info {};
  // The size is compared first, so a file of the wrong length is refused without being read.
  bool matches = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) &&
                 static_cast<std::uint64_t>(info.st_size) == entry.uncompressed_size;
  std::uint32_t crc = 0;
  if (matches) {
    std::unique_ptr<std::uint8_t[]> block(new std::uint8_t[kReadBlock]);
    std::uint64_t done = 0;
    while (done < entry.uncompressed_size) {
      ssize_t n = ::pread(fd, block.get(), kReadBlock, static_cast<off_t>(done));
      if (n < 0 && errno == EINTR) continue;
      // Zero means the file ended before the size fstat() gave; without this the loop would not
      // end.
      if (n <= 0) {
        matches = false;
        break;
      }
      crc = zip::crc32_update(crc, {block.get(), static_cast<std::size_t>(n)});
      done += static_cast<std::uint64_t>(n);
    }
  }
  // An empty entry skips the loop with `crc` still 0, so it matches only when its CRC-32 is 0.
  return matches && crc == entry.crc32;
}

}  // namespace tolmo::updater
