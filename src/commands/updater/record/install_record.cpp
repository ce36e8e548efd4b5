// SPDX-License-Identifier: MIT
#include "commands/updater/record/install_record.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <utility>

#include "base/file_io.h"
#include "base/json.h"
#include "base/output_file.h"
#include "commands/updater/catalogue/download_plan.h"
#include "commands/updater/install/entry_names.h"
#include "commands/updater/install/install_files.h"
#include "platform/rooted_folder.h"
#include "zip/zip_archive.h"

namespace tolmo::updater {
namespace fs = std::filesystem;

namespace {

// Converts the install record between its in-memory form and JSON, and folds each newly applied
// archive into it. Applying reads the old record, lays the archive's entries over it by path,
// drops what the manifest rule no longer keeps, renumbers the archives still in use and replaces
// the file. The parser accepts only what the writer's layout allows, including path order and
// archive indices within range, so code that holds a parsed record can index and subtract without
// checking again. Reading, changing and writing are separate steps with no lock here, so the
// caller must keep other writers out throughout.
constexpr int kFormat = 1;

// These words are what parse_install_record accepts, so the two must change together.
std::string_view kind_name(ArchiveKind kind) {
  return kind == ArchiveKind::Base ? "base" : "patch";
}

Json record_json(const InstallRecord& record) {
  Json archives = Json::array();
  for (const RecordedArchive& archive : record.archives) {
    archives.push_back(Json{{"version", archive.version}, {"kind", kind_name(archive.kind)}});
  }
  Json files = Json::array();
  for (const RecordedFile& file : record.files) {
    // Rows carry no field names: the position is the meaning, and parse_install_record reads the
    // same ten in the same order.
    files.push_back(Json::array({file.path, file.size, file.crc32, file.archive, file.entry_index,
                                 file.local_header_offset, file.data_offset, file.compressed_size,
                                 file.method, file.flags}));
  }
  Json json = Json::object();
  json["format"] = kFormat;
  json["complete"] = record.complete;
  json["archives"] = std::move(archives);
  json["files"] = std::move(files);
  return json;
}

// Refuses a number that does not fit instead of cutting it down: 70000 for a 16-bit field fails,
// where a plain cast would give 4464. Negative numbers, fractions and other JSON types fail too,
// and `out` is left untouched on failure.
template <typename T>
bool take_unsigned(const Json& value, T& out) {
  if (!value.is_number_unsigned()) return false;
  auto number = value.get<std::uint64_t>();
  if (number > std::numeric_limits<T>::max()) return false;
  out = static_cast<T>(number);
  return true;
}

}  // namespace

fs::path install_record_file(const fs::path& install_dir) {
  return install_dir / kInstallRecordName;
}

std::string recorded_path_of_entry(std::string_view name) {
  if (is_skipped_entry_name(name) || name.empty() || name.back() == '/') return {};
  std::string out;
  std::size_t start = 0;
  // The bound includes name.size() so that the last part is handled like the others; after it,
  // start is one past the size and the loop ends. For "./a//b" the parts are ".", "a", "" and "b",
  // which leaves "a/b".
  while (start <= name.size()) {
    std::size_t end = name.find('/', start);
    if (end == std::string_view::npos) end = name.size();
    std::string_view part = name.substr(start, end - start);
    if (!part.empty() && part != ".") {
      if (!out.empty()) out.push_back('/');
      out.append(part);
    }
    start = end + 1;
  }
  return out;
}

Result<InstallRecord> parse_install_record(std::string_view text) {
  // With exceptions turned off, malformed text gives a discarded value, which the object test
  // below refuses.
  Json json = Json::parse(text, nullptr, false);
  auto bad = [] { return Result<InstallRecord>(Err(kUnreadableRecordText)); };
  if (!json.is_object()) return bad();
  auto format = json.find("format");
  auto complete = json.find("complete");
  auto archives = json.find("archives");
  auto files = json.find("files");
  if (format == json.end() || *format != kFormat || complete == json.end() ||
      !complete->is_boolean() || archives == json.end() || !archives->is_array() ||
      files == json.end() || !files->is_array()) {
    return bad();
  }
  InstallRecord record;
  record.complete = complete->get<bool>();
  for (const Json& archive : *archives) {
    if (!archive.is_object()) return bad();
    auto version = archive.find("version");
    auto kind = archive.find("kind");
    // An archive's version names files in the staging folder and its URL,
    // as a catalogue's does: held to the same rule.
    if (version == archive.end() || !version->is_string() || kind == archive.end() ||
        (*kind != "base" && *kind != "patch") ||
        !check_version_file_name(version->get_ref<const std::string&>())) {
      return bad();
    }
    record.archives.push_back(
        {version->get<std::string>(), *kind == "base" ? ArchiveKind::Base : ArchiveKind::Patch});
  }
  record.files.reserve(files->size());
  for (const Json& row : *files) {
    // The length is tested before any column is read, so the indices up to 9 below are within the
    // row.
    if (!row.is_array() || row.size() != 10 || !row[0].is_string()) return bad();
    RecordedFile file;
    file.path = row[0].get<std::string>();
    // The path must already be in recorded form: "a//b" is refused, since it would be a second
    // spelling of "a/b" that the duplicate test below could not see.
    if (!platform::is_plain_relative_path(file.path) ||
        recorded_path_of_entry(file.path) != file.path) {
      return bad();
    }
    if (!take_unsigned(row[1], file.size) || !take_unsigned(row[2], file.crc32) ||
        !take_unsigned(row[3], file.archive) || !take_unsigned(row[4], file.entry_index) ||
        !take_unsigned(row[5], file.local_header_offset) ||
        !take_unsigned(row[6], file.data_offset) || !take_unsigned(row[7], file.compressed_size) ||
        !take_unsigned(row[8], file.method) || !take_unsigned(row[9], file.flags)) {
      return bad();
    }
    // A local header is 30 bytes and a name and an extra field of at most
    // 65535 bytes each; data that ends past 2^64 is in no archive.
    if (file.archive >= record.archives.size() || file.data_offset < file.local_header_offset ||
        file.data_offset - file.local_header_offset > 30 + 2 * 65535 ||
        file.compressed_size > UINT64_MAX - file.data_offset ||
        (!record.files.empty() && record.files.back().path >= file.path)) {
      // The offsets are compared before they are subtracted, so the difference cannot wrap. Equal
      // offsets pass, as they mark a file whose data offset is not known. Paths must rise
      // strictly, so a repeated "a/b" fails just as "a/a" after "a/b" does.
      return bad();
    }
    record.files.push_back(std::move(file));
  }
  return record;
}

Result<std::optional<InstallRecord>> read_install_record(const fs::path& install_dir) {
  TRY_ASSIGN(platform::RootedFolder root, platform::RootedFolder::open(install_dir));
  TRY_ASSIGN(std::optional<struct stat> info,
             root.status(kInstallRecordName, platform::LinkRule::none()));
  // A missing record is a success with no value, which callers can tell from a damaged one, an
  // error.
  if (!info) return std::optional<InstallRecord>();
  // Anything but a regular file (a link, a FIFO, a device) is never read.
  TRY_ASSIGN(std::string text,
             root.read_file(kInstallRecordName, kInstallRecordLimit, platform::LinkRule::none()));
  TRY_ASSIGN(InstallRecord record, parse_install_record(text));
  return std::optional<InstallRecord>(std::move(record));
}

Result<void> write_install_record(const fs::path& install_dir, const InstallRecord& record) {
  TRY_ASSIGN(platform::RootedFolder root, platform::RootedFolder::open(install_dir));
  // The temporary's name is fixed, so two writers in one install directory would meet on the same
  // file.
  TRY_ASSIGN(OutputFile file,
             root.replace_own_file(std::string(kInstallRecordName) + ".tmp", kInstallRecordName));
  TRY(file.write(record_json(record).dump()));
  // Synced before the commit, so the rename does not put an incomplete document in the old
  // record's place.
  TRY(file.sync());
  return file.commit();
}

Result<void> record_applied_archive(const fs::path& install_dir,
                                    const std::vector<zip::ZipEntry>& directory,
                                    std::string_view version, ArchiveKind kind) {
  // Stays empty and incomplete both when there is no record and when reading it fails.
  InstallRecord record;
  if (Result<std::optional<InstallRecord>> read = read_install_record(install_dir); read && *read) {
    record = std::move(**read);
  }
  // Set here but never cleared: a patch over a complete record leaves it complete, and a patch
  // that begins a record leaves it incomplete.
  if (kind == ArchiveKind::Base) record.complete = true;

  // Archives no file points at any more are dropped, so the list stays as
  // short as the versions that still matter.
  std::map<std::string, RecordedFile> files;
  // The key is copied from file.path before the row is moved from, because std::pair builds its
  // first member before its second.
  for (RecordedFile& file : record.files) files.emplace(file.path, std::move(file));
  std::vector<RecordedArchive> archives = std::move(record.archives);
  // The new archive's index in the old numbering: with two archives listed it is 2. It is appended
  // even if the same version is there already; the renumbering below drops the older one once no
  // kept file points at it.
  const std::size_t applied = archives.size();
  archives.push_back({std::string(version), kind});
  // `i` counts folders and skipped names too, because restore_from_archive uses it as an index
  // into the whole central directory.
  for (std::size_t i = 0; i < directory.size(); ++i) {
    const zip::ZipEntry& entry = directory[i];
    std::string path = recorded_path_of_entry(entry.name);
    if (path.empty()) continue;
    RecordedFile file{.path = path,
                      .size = entry.uncompressed_size,
                      .crc32 = entry.crc32,
                      .archive = applied,
                      .entry_index = i,
                      .local_header_offset = entry.local_header_offset,
                      .data_offset = entry.data_offset,
                      .compressed_size = entry.compressed_size,
                      .method = entry.method,
                      .flags = entry.flags};
    // Replaces the row an earlier archive left for this path, and also an earlier entry of the
    // same path in this directory, so the last one stands.
    files.insert_or_assign(std::move(path), std::move(file));
  }

  // A failure here returns before anything is written, so the record on disk stays as it was.
  TRY_ASSIGN(KeptFiles kept, read_kept_files(install_dir));
  // SIZE_MAX marks an archive that no kept file has pointed at yet.
  std::vector<std::size_t> renumbered(archives.size(), SIZE_MAX);
  record.archives.clear();
  record.files.clear();
  for (auto& [path, file] : files) {
    if (!kept(path)) continue;
    // Archives are numbered by first use in path order, not by when they were applied. If the kept
    // files point at 2, 0, 2, archive 2 becomes 0 and archive 0 becomes 1, while archive 1 is left
    // out.
    std::size_t& index = renumbered[file.archive];
    if (index == SIZE_MAX) {
      index = record.archives.size();
      record.archives.push_back(archives[file.archive]);
    }
    file.archive = index;
    // The map yields paths in rising order, which gives the sorted, duplicate-free list the parser
    // insists on.
    record.files.push_back(std::move(file));
  }
  return write_install_record(install_dir, record);
}

}  // namespace tolmo::updater
