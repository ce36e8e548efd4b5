// SPDX-License-Identifier: MIT
#include "commands/updater/catalogue/version_history.h"

#include <algorithm>
#include <array>
#include <unordered_map>
#include <unordered_set>

#include "base/json_reader.h"
#include "commands/updater/catalogue/catalogue_signature.h"

namespace tolmo::updater {

namespace {

constexpr std::array<std::string_view, 3> kHistoryKeys = {"latestVersion", "currentBase",
                                                          "versions"};
constexpr std::array<std::string_view, 5> kEntryKeys = {"version", "type", "previousVersion",
                                                        "sha256", "size"};
constexpr std::size_t kSha256HexDigits = 64;

// The catalogue refuses a listed key of its two records that occurs twice;
// other keys may repeat (the last one wins).
bool is_refused_duplicate(const JsonPath& object, std::string_view key) {
  auto listed = [&](const auto& keys) {
    return std::find(keys.begin(), keys.end(), key) != keys.end();
  };
  if (object.empty()) return listed(kHistoryKeys);
  bool is_entry = object.size() == 2 && object[0] == JsonPath::value_type("versions") &&
                  std::holds_alternative<std::size_t>(object[1]);
  return is_entry && listed(kEntryKeys);
}

enum class Presence { Required, Optional };

// Reads member `key` of `object` as a string into `out`. Absent and optional
// leaves `out` as it is.
bool read_string(const Json& object, const char* key, Presence presence, std::string& out) {
  auto member = object.find(key);
  if (member == object.end()) return presence == Presence::Optional;
  if (!member->is_string()) return false;
  out = member->get<std::string>();
  return true;
}

// The optional `sha256` of an entry: 64 hex digits of either case, kept in
// lower case so that comparing with a computed digest is plain equality.
bool read_sha256(const Json& entry, std::optional<std::string>& out) {
  auto member = entry.find("sha256");
  if (member == entry.end()) return true;
  if (!member->is_string()) return false;
  std::string digest = member->get<std::string>();
  if (digest.size() != kSha256HexDigits) return false;
  for (char& c : digest) {
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  out = std::move(digest);
  return true;
}

// The optional `size` of an entry: a JSON integer from 0 to 2^64 - 1. The
// reader keeps such a number unsigned; a negative one, a fraction or an
// exponent form (1e3) is not a whole count of bytes here.
bool read_size(const Json& entry, std::optional<std::uint64_t>& out) {
  auto member = entry.find("size");
  if (member == entry.end()) return true;
  if (!member->is_number_unsigned()) return false;
  out = member->get<std::uint64_t>();
  return true;
}

// The optional "entryIndex" pin; one not of its form is left out.
std::optional<EntryIndexPin> read_entry_index_pin(const Json& entry) {
  auto member = entry.find("entryIndex");
  if (member == entry.end() || !member->is_object()) return std::nullopt;
  EntryIndexPin pin;
  std::optional<std::string> digest;
  std::optional<std::uint64_t> size;
  if (!read_string(*member, "path", Presence::Required, pin.path) ||
      !read_sha256(*member, digest) || !digest || !read_size(*member, size) || !size) {
    return std::nullopt;
  }
  const bool plain_path = pin.path.starts_with('/') && pin.path.find("..") == std::string::npos &&
                          std::none_of(pin.path.begin(), pin.path.end(), [](char c) {
                            return static_cast<unsigned char>(c) <= ' ' || c == '?' || c == '#' ||
                                   c == '\\' || c == 0x7f;
                          });
  if (!plain_path) return std::nullopt;
  pin.sha256 = std::move(*digest);
  pin.size = *size;
  return pin;
}

}  // namespace

Result<VersionHistory> parse_version_history(std::string_view body) {
  JsonReadOptions options;
  options.refuse_duplicate = is_refused_duplicate;
  auto read = read_json(body, options);
  const auto fail = [] { return Err(std::string(platform::kDecodeErrorText)); };
  if (!read || !read->is_object()) return fail();
  const Json& document = *read;

  VersionHistory history;
  if (!read_string(document, "latestVersion", Presence::Required, history.latest_version) ||
      !read_string(document, "currentBase", Presence::Required, history.current_base)) {
    return fail();
  }
  auto versions = document.find("versions");
  if (versions == document.end() || !versions->is_array()) return fail();
  history.versions.reserve(versions->size());
  for (const Json& element : *versions) {
    if (!element.is_object()) return fail();
    VersionEntry entry;
    if (!read_string(element, "version", Presence::Required, entry.version) ||
        !read_string(element, "type", Presence::Required, entry.type) ||
        !read_string(element, "previousVersion", Presence::Optional, entry.previous_version) ||
        !read_sha256(element, entry.sha256) || !read_size(element, entry.size)) {
      return fail();
    }
    entry.entry_index = read_entry_index_pin(element);
    history.versions.push_back(std::move(entry));
  }
  return history;
}

Result<VersionHistory> fetch_version_history(platform::HttpClient& client,
                                             const std::string& content_url,
                                             const platform::TransferLimits& limits,
                                             std::string_view content_pubkey,
                                             const std::filesystem::path& data_dir) {
  platform::HttpRequest request;
  request.url = content_url + "/version-history.json";
  TRY_ASSIGN(platform::HttpResponse response, client.send(request, limits));
  if (!content_pubkey.empty()) {
    const int status = response.head.status;
    if (status < 200 || status > 299) {
      return Err(platform::http_status_error_text(status, request.url));
    }
    TRY(verify_catalogue_signature(client, request.url, response.body, content_pubkey, limits,
                                   data_dir));
  }
  return parse_version_history(response.body);
}

std::vector<std::reference_wrapper<const VersionEntry>> build_patch_chain(
    std::string_view installed, const VersionHistory& history) {
  // The first entry for each previousVersion, found once: scanning the list
  // at every step made a long chain quadratic.
  std::unordered_map<std::string_view, const VersionEntry*> first_from;
  first_from.reserve(history.versions.size());
  for (const VersionEntry& entry : history.versions)
    first_from.emplace(entry.previous_version, &entry);

  std::vector<std::reference_wrapper<const VersionEntry>> chain;
  std::unordered_set<std::string_view> passed = {installed};
  std::string_view current = installed;
  for (;;) {
    auto found = first_from.find(current);
    if (found == first_from.end()) break;
    const VersionEntry* next = found->second;
    if (!passed.insert(next->version).second) break;
    chain.push_back(std::cref(*next));
    if (next->version == history.latest_version) break;
    current = next->version;
  }
  return chain;
}

std::string_view status_name(VersionStatus status) {
  switch (status) {
    case VersionStatus::NotInstalled:
      return "not_installed";
    case VersionStatus::UpToDate:
      return "up_to_date";
    case VersionStatus::UpdateAvailable:
      return "update_available";
  }
  return "up_to_date";
}

VersionStatus version_status(std::string_view installed, const VersionHistory& history) {
  if (installed.empty()) return VersionStatus::NotInstalled;
  if (installed == history.latest_version) return VersionStatus::UpToDate;
  if (!build_patch_chain(installed, history).empty()) return VersionStatus::UpdateAvailable;
  // std::string_view orders bytes as unsigned values, a proper prefix first.
  if (installed < std::string_view(history.current_base)) return VersionStatus::UpdateAvailable;
  return VersionStatus::UpToDate;
}

}  // namespace tolmo::updater
