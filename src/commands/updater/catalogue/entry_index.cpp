// SPDX-License-Identifier: MIT
#include "commands/updater/catalogue/entry_index.h"

#include <algorithm>

#include "base/json_reader.h"
#include "signing/sha256.h"

namespace tolmo::updater {

namespace {

// Turns an archive's JSON entry index into a list, all or nothing: one malformed element fails the
// whole parse. The fetch downloads the index a pin names, compares its length and SHA-256 with the
// pin, and only then hands the bytes to the parser. Its failures all come back as nullopt, so the
// result alone does not tell the cause.
constexpr std::size_t kSha256HexDigits = 64;

bool is_lower_hex_digest(const std::string& text) {
  return text.size() == kSha256HexDigits && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

}  // namespace

Result<std::vector<IndexedEntry>> parse_entry_index(std::string_view text) {
  const auto fail = [] { return Err(std::string(kUnreadableIndexText)); };
  Result<Json> read = read_json(text);
  if (!read || !read->is_object()) return fail();
  // The format must be the unsigned integer 1; the string "1" fails like a missing key.
  auto format = read->find("format");
  if (format == read->end() || !format->is_number_unsigned() || format->get<std::uint64_t>() != 1) {
    return fail();
  }
  auto entries = read->find("entries");
  if (entries == read->end() || !entries->is_array()) return fail();
  std::vector<IndexedEntry> index;
  index.reserve(entries->size());
  for (const Json& element : *entries) {
    if (!element.is_object()) return fail();
    auto name = element.find("name");
    auto size = element.find("size");
    auto crc = element.find("crc32");
    auto digest = element.find("sha256");
    // Each end() test precedes the dereference it guards. The crc32 range is checked while the
    // value is still 64 bits wide: 4294967296 would otherwise narrow to 0 and pass for a checksum.
    if (name == element.end() || !name->is_string() || size == element.end() ||
        !size->is_number_unsigned() || crc == element.end() || !crc->is_number_unsigned() ||
        crc->get<std::uint64_t>() > UINT32_MAX || digest == element.end() || !digest->is_string()) {
      return fail();
    }
    IndexedEntry entry{name->get<std::string>(), size->get<std::uint64_t>(),
                       static_cast<std::uint32_t>(crc->get<std::uint64_t>()),
                       digest->get<std::string>()};
    // Upper-case digits fail here, whereas the catalogue's reader converts them.
    if (!is_lower_hex_digest(entry.sha256)) return fail();
    index.push_back(std::move(entry));
  }
  return index;
}

std::optional<std::vector<IndexedEntry>> fetch_entry_index(
    platform::HttpClient& client, const std::string& content_url, const EntryIndexPin& pin,
    const platform::TransferLimits& limits, const std::stop_token& stop, std::uint64_t& fetched) {
  platform::HttpRequest request;
  request.url = content_url + pin.path;
  request.stop = stop;
  // The minimum is taken in 64 bits before the cast, so a huge pinned size cannot wrap to a small
  // one.
  Result<platform::HttpResponse> answer = client.send(
      request, limits,
      static_cast<std::size_t>(std::min<std::uint64_t>(pin.size, platform::kMaxBodyInMemoryBytes)));
  if (!answer) return std::nullopt;
  // Counted before the checks below, so a rejected body still adds its bytes.
  fetched += answer->body.size();
  if (answer->head.status < 200 || answer->head.status > 299) return std::nullopt;
  if (answer->body.size() != pin.size) return std::nullopt;
  signing::Sha256 digest;
  digest.update(answer->body);
  if (digest.hex_digest() != pin.sha256) return std::nullopt;
  Result<std::vector<IndexedEntry>> index = parse_entry_index(answer->body);
  if (!index) return std::nullopt;
  return std::move(*index);
}

}  // namespace tolmo::updater
