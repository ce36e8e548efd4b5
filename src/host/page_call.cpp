// SPDX-License-Identifier: MIT
#include "host/page_call.h"

#include "base/json_reader.h"

namespace tolmo::host {

Result<PageCall> parse_page_call(std::string_view message, std::size_t max_bytes) {
  if (message.size() > max_bytes) return Err("page call too large");
  auto read = read_json(message);
  if (!read || !read->is_object()) return Err("malformed page call");
  Json& json = *read;
  auto cmd = json.find("cmd");
  if (cmd == json.end() || !cmd->is_string()) return Err("malformed page call");
  PageCall call{cmd->get<std::string>(), Json::object()};
  auto bytes = json.find("bytes");
  if (bytes != json.end() && bytes->is_boolean() && bytes->get<bool>()) {
    call.payload = bridge::BytesPayload{};
  } else if (auto payload = json.find("payload"); payload != json.end()) {
    call.payload = std::move(*payload);
  }
  return call;
}

std::string page_answer(const Result<Json>& outcome) {
  Json line = outcome ? Json{{"ok", *outcome}} : Json{{"error", outcome.error()}};
  return line.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace tolmo::host
