// SPDX-License-Identifier: MIT
#include "host/page_call.h"

namespace tolmo::host {

Result<PageCall> parse_page_call(std::string_view message) {
  Json json = Json::parse(message, nullptr, /*allow_exceptions=*/false);
  if (!json.is_object()) return Err("malformed page call");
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
