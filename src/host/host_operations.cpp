// SPDX-License-Identifier: MIT
#include "host/host_operations.h"

#include <glib.h>

#include "base/json_kind.h"
#include "base/utf8.h"

namespace tolmo::host {
namespace {

// Reads one member of a host operation's arguments.
Result<Json> member(const bridge::CallPayload& payload, const char* key) {
  // A payload that holds raw bytes instead of JSON makes get_if return null, so such a call fails
  // with the same missing-field text as an object without the key. The is_object() test has to
  // come before contains() and at().
  const Json* object = std::get_if<Json>(&payload);
  if (object == nullptr || !object->is_object() || !object->contains(key)) {
    return Err(missing_field_text(key));
  }
  return object->at(key);
}

Result<std::uint32_t> number_member(const bridge::CallPayload& payload, const char* key) {
  TRY_ASSIGN(Json value, member(payload, key));
  // The value is compared as 64 bits before it is narrowed: 4294967295 passes, while 4294967296 is
  // refused instead of wrapping to 0. Negative numbers and fractions such as 1.5 fail the unsigned
  // test.
  if (!value.is_number_unsigned() || value.get<std::uint64_t>() > UINT32_MAX) {
    return Err(invalid_type_text(value, "u32"));
  }
  return value.get<std::uint32_t>();
}

Result<std::string> string_member(const bridge::CallPayload& payload, const char* key) {
  TRY_ASSIGN(Json value, member(payload, key));
  if (!value.is_string()) return Err(invalid_type_text(value, "a string"));
  return value.get<std::string>();
}

// Whether `url` is UTF-8 free of control characters (C0, DEL, C1), format
// characters (bidirectional overrides, zero-width marks, ...) and the line
// and paragraph separators. A handler may take any of them for the end of
// the address, or show the address other than it will be read. Text that is
// not UTF-8 cannot be judged and fails too.
bool is_plain_address_text(std::string_view url) {
  // Validation has to come first, because g_utf8_get_char() and g_utf8_next_char() are defined
  // only for valid UTF-8. It also refuses a NUL byte inside the text.
  if (!g_utf8_validate_len(url.data(), url.size(), nullptr)) return false;
  const char* end = url.data() + url.size();
  for (const char* at = url.data(); at < end; at = g_utf8_next_char(at)) {
    switch (g_unichar_type(g_utf8_get_char(at))) {
      case G_UNICODE_CONTROL:
      case G_UNICODE_FORMAT:
      case G_UNICODE_LINE_SEPARATOR:
      case G_UNICODE_PARAGRAPH_SEPARATOR:
        return false;
      default:
        break;
    }
  }
  return true;
}

}  // namespace

// The identity and the event hub are kept by reference, so both must outlive this object; the
// hooks are moved in and owned.
HostOperations::HostOperations(const HostIdentity& identity, bridge::EventHub& events,
                               HostOperationHooks hooks)
    : m_identity(identity), m_events(events), m_hooks(std::move(hooks)) {}

void HostOperations::call(const std::string& name, const bridge::CallPayload& payload,
                          Reply reply) {
  // Callers must have checked is_host_operation() first: substr() throws when the name is shorter
  // than the prefix. "plugin:app|name" leaves "app|name".
  std::string operation = name.substr(std::string_view("plugin:").size());
  // The two opening operations carry their address under different keys. A null key also marks
  // each operation that is answered before call() returns.
  const char* key = operation == "shell|open"        ? "path"
                    : operation == "opener|open_url" ? "url"
                                                     : nullptr;
  // An opening operation that is not permitted goes this way too, so that answer_at_once() words
  // the refusal.
  if (key == nullptr || !m_identity.permitted_operations.contains(operation)) {
    reply(answer_at_once(name, payload));
    return;
  }
  auto url = address_to_open(payload, key);
  if (!url) {
    reply(Err(url.error()));
    return;
  }
  // The reply moves into the callback and must not be used here afterwards. The page gets its
  // answer when the hook calls back, null standing for success.
  m_hooks.open_url(*url, [reply = std::move(reply)](Result<void> started) {
    reply(started ? Result<Json>(Json(nullptr)) : Err(started.error()));
  });
}

Result<Json> HostOperations::answer_at_once(const std::string& name,
                                            const bridge::CallPayload& payload) {
  std::string operation = name.substr(std::string_view("plugin:").size());
  // Permission is tested before the name is looked up, so an unknown operation is normally "not
  // allowed"; "not found" is left for names that are permitted but have no branch below.
  if (!m_identity.permitted_operations.contains(operation)) {
    return Err("Command " + shorten_for_text(name) + " not allowed by ACL");
  }
  if (operation == "app|version") return Json(m_identity.version);
  if (operation == "app|name") return Json(m_identity.name);
  if (operation == "app|identifier") return Json(m_identity.identifier);
  if (operation == "event|listen") {
    // Both arguments are read and the name is checked before listen() runs, so a refused call
    // registers nothing.
    TRY_ASSIGN(std::string event, string_member(payload, "event"));
    TRY_ASSIGN(std::uint32_t handler, number_member(payload, "handler"));
    if (!bridge::is_valid_event_name(event)) {
      return Err("Event name must include only alphanumeric characters, `-`, `/`, `:` and `_`.");
    }
    return Json(m_events.listen(std::move(event), handler));
  }
  if (operation == "event|unlisten") {
    TRY_ASSIGN(std::string event, string_member(payload, "event"));
    TRY_ASSIGN(std::uint32_t id, number_member(payload, "eventId"));
    m_events.unlisten(event, id);
    return Json(nullptr);
  }
  if (operation == "resources|close") {
    TRY_ASSIGN(std::uint32_t rid, number_member(payload, "rid"));
    // erase() returns 0 for a number never given out or already closed, so closing twice is an
    // error. Only the table's reference is dropped; an object still held elsewhere lives on.
    if (m_resources.erase(rid) == 0)
      return Err("resource id " + std::to_string(rid) + " is invalid");
    return Json(nullptr);
  }
  if (operation == "process|restart") {
    m_hooks.request_exit(kRestartExitStatus);
    return Json(nullptr);
  }
  return Err("Command " + shorten_for_text(name) + " not found");
}

std::uint32_t HostOperations::add_resource(std::shared_ptr<void> resource) {
  // Numbers start at 1 and are not handed back when a resource closes.
  std::uint32_t id = m_next_resource_id++;
  m_resources.emplace(id, std::move(resource));
  return id;
}

// The number counter is deliberately left alone: a number kept from the old page then fails to
// resolve instead of naming an object of the new one.
void HostOperations::forget_page() {
  m_events.unlisten_all();
  m_resources.clear();
}

// The caller gets a share of the object, which stays alive even if the page closes the number
// meanwhile. Null means the number is unknown.
std::shared_ptr<void> HostOperations::resource(std::uint32_t id) const {
  auto found = m_resources.find(id);
  return found == m_resources.end() ? nullptr : found->second;
}

Result<std::string> HostOperations::address_to_open(const bridge::CallPayload& payload,
                                                    const char* key) const {
  TRY_ASSIGN(std::string url, string_member(payload, key));
  bool allowed = false;
  for (const auto& scheme : m_identity.open_url_schemes) {
    // The address must have something after its scheme prefix.
    if (url.size() > scheme.size() && url.starts_with(scheme)) allowed = true;
  }
  if (!allowed || !is_plain_address_text(url))
    return Err("Not allowed to open url " + shorten_for_text(url));
  return url;
}

}  // namespace tolmo::host
