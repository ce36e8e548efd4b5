// SPDX-License-Identifier: MIT
#include "commands/updater/catalogue/catalogue_timestamps.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <ctime>
#include <utility>
#include <vector>

#include "base/file_io.h"
#include "base/json.h"
#include "base/json_reader.h"
#include "base/output_file.h"
#include "signing/minisign.h"

namespace tolmo::updater {
namespace fs = std::filesystem;

namespace {

struct Record {
  std::string key;
  std::string url;
  std::uint64_t timestamp = 0;
};

// Holds a flock() on the data folder while the records are read, compared
// and written, so that two checks cannot both read the old records and the
// one with the older catalogue write last. Where the folder cannot be
// opened or locked, the records are still kept, only without the turn.
class FolderTurn {
 public:
  explicit FolderTurn(const fs::path& folder)
      : m_fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    if (m_fd < 0) return;
    while (::flock(m_fd, LOCK_EX) != 0 && errno == EINTR) {
    }
  }
  ~FolderTurn() {
    if (m_fd >= 0) ::close(m_fd);  // drops the flock()
  }
  FolderTurn(const FolderTurn&) = delete;
  FolderTurn& operator=(const FolderTurn&) = delete;

 private:
  int m_fd;
};

// The records in the file; an unreadable or malformed file holds none, and
// a malformed record is left out (see the header).
std::vector<Record> read_records(const fs::path& file) {
  std::vector<Record> records;
  auto text = read_file(file);
  if (!text) return records;
  auto document = read_json(*text);
  if (!document || !document->is_object()) return records;
  auto list = document->find("catalogues");
  if (list == document->end() || !list->is_array()) return records;
  for (const Json& item : *list) {
    if (!item.is_object()) continue;
    auto key = item.find("key");
    auto url = item.find("url");
    auto timestamp = item.find("timestamp");
    if (key == item.end() || !key->is_string() || url == item.end() || !url->is_string() ||
        timestamp == item.end() || !timestamp->is_number_unsigned()) {
      continue;
    }
    records.push_back(
        {key->get<std::string>(), url->get<std::string>(), timestamp->get<std::uint64_t>()});
  }
  return records;
}

Result<void> write_records(const fs::path& file, const std::vector<Record>& records) {
  Json list = Json::array();
  for (const Record& record : records) {
    list.push_back({{"key", record.key}, {"url", record.url}, {"timestamp", record.timestamp}});
  }
  Json document = {{"catalogues", std::move(list)}};
  TRY_ASSIGN(OutputFile output, OutputFile::create(file, "catalogue-timestamps"));
  TRY(output.write(document.dump(2) + "\n"));
  TRY(output.sync());
  return output.commit();
}

// "2027-01-03T01:01:26Z", or the seconds themselves beyond what the
// calendar functions take.
std::string time_text(std::uint64_t seconds) {
  constexpr std::uint64_t kYear9999 = 253402300799;
  std::tm parts{};
  auto time = static_cast<std::time_t>(seconds);
  char text[32];
  if (seconds > kYear9999 || ::gmtime_r(&time, &parts) == nullptr ||
      std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts) == 0) {
    return "timestamp " + std::to_string(seconds);
  }
  return text;
}

}  // namespace

std::optional<std::uint64_t> signed_timestamp(const std::string& trusted_comment) {
  auto field = signing::trusted_comment_field(trusted_comment, "timestamp");
  if (!field || field->empty()) return std::nullopt;
  std::uint64_t value = 0;
  const char* end = field->data() + field->size();
  auto [stop, error] = std::from_chars(field->data(), end, value);
  // from_chars takes digits only (no sign, no blank): all of them must count.
  if (error != std::errc() || stop != end) return std::nullopt;
  return value;
}

Result<void> accept_catalogue_timestamp(const fs::path& data_dir, std::string_view key_id,
                                        std::string_view url, std::uint64_t timestamp) {
  const std::time_t clock = std::time(nullptr);
  const std::uint64_t now = clock > 0 ? static_cast<std::uint64_t>(clock) : 0;
  if (timestamp > now && timestamp - now > kMaxSignedAheadSeconds) {
    return Err("The version catalogue at " + std::string(url) + " is signed " +
               time_text(timestamp) + ", more than a day ahead of this computer's clock (" +
               time_text(now) + "); check the date and time of this computer");
  }
  if (data_dir.empty()) return {};
  // A folder that cannot be made shows as a failed write below.
  (void)make_directories(data_dir);
  FolderTurn turn(data_dir);
  const fs::path file = data_dir / kCatalogueTimestampsFile;
  std::vector<Record> records = read_records(file);
  for (auto record = records.begin(); record != records.end(); ++record) {
    if (record->key != key_id || record->url != url) continue;
    if (timestamp < record->timestamp) {
      return Err("The version catalogue at " + std::string(url) +
                 " is older than one already accepted (signed " + time_text(timestamp) +
                 ", the accepted one " + time_text(record->timestamp) + ")");
    }
    // The same catalogue read again: nothing to write.
    if (timestamp == record->timestamp) return {};
    records.erase(record);
    break;
  }
  records.push_back({std::string(key_id), std::string(url), timestamp});
  if (records.size() > kMaxCatalogueRecords) {
    records.erase(records.begin(), records.end() - kMaxCatalogueRecords);
  }
  // A failed write keeps the catalogue (see the header).
  (void)write_records(file, records);
  return {};
}

}  // namespace tolmo::updater
