// SPDX-License-Identifier: MIT
#include "host/page_call.h"

#include "base/json_reader.h"

#include <algorithm>

namespace tolmo::host {

// Checks what arrives from the page and words what goes back: whether an address belongs to the
// page's origin, how a call message becomes a PageCall, and how a Result becomes one line of JSON.
bool is_page_address(std::string_view url) {
  if (!url.starts_with(kPageOrigin)) return false;
  std::string_view rest = url.substr(kPageOrigin.size());
  return rest.empty() || rest[0] == '/' || rest[0] == '?' || rest[0] == '#';
}

bool is_valid_page_name(std::string_view name) {
  return !name.empty() && name.size() <= 64 && std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  });
}

Result<PageCall> parse_page_call(std::string_view message, std::size_t max_bytes) {
  if (message.size() > max_bytes) return Err("page call too large");
  auto read = read_json(message);
  if (!read || !read->is_object()) return Err("malformed page call");
  Json& json = *read;
  auto cmd = json.find("cmd");
  if (cmd == json.end() || !cmd->is_string()) return Err("malformed page call");
  // The payload starts as an empty object, which stays when the message has neither "bytes": true
  // nor a "payload".
  PageCall call{cmd->get<std::string>(), Json::object(), {}};
  auto bytes = json.find("bytes");
  // The message carries only the flag, so the payload is left as an empty BytesPayload here. A
  // true flag wins over a "payload" member.
  if (bytes != json.end() && bytes->is_boolean() && bytes->get<bool>()) {
    call.payload = bridge::BytesPayload{};
  } else if (auto payload = json.find("payload"); payload != json.end()) {
    call.payload = std::move(*payload);
  }
  auto page = json.find("page");
  if (page != json.end() && page->is_string() &&
      is_valid_page_name(page->get_ref<std::string&>())) {
    call.page = std::move(page->get_ref<std::string&>());
  }
  return call;
}

std::string page_answer(const Result<Json>& outcome) {
  Json line = outcome ? Json{{"ok", *outcome}} : Json{{"error", outcome.error()}};
  return line.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace tolmo::host
