// SPDX-License-Identifier: MIT
#include "selfupdate/manifest.h"

#include <utility>

#include "base/json.h"
#include "base/json_reader.h"
#include "selfupdate/semver.h"

namespace tolmo::selfupdate {
namespace {

// Turns the text of an update manifest into an UpdateManifest for a single platform, and names the
// platform key of this build. Parsing stops at the first problem and returns its text, so a caller
// gets either a filled struct or an error. The two string helpers hold the rule on missing
// members: the optional one yields none, and the required one builds on it and turns none into an
// error. Neither the signature nor the scheme of the address is checked here; both are passed on
// as strings.
Result<std::optional<std::string>> optional_string(const Json& object, const char* key) {
  auto found = object.find(key);
  // An explicit null counts as absent, so "notes": null reads like a manifest without notes.
  if (found == object.end() || found->is_null()) return std::optional<std::string>();
  if (!found->is_string())
    return Err(std::string("the update manifest's \"") + key + "\" is not a string");
  return std::optional<std::string>(found->get<std::string>());
}

Result<std::string> required_string(const Json& object, const char* key, const std::string& where) {
  TRY_ASSIGN(auto value, optional_string(object, key));
  if (!value) return Err(where + " has no \"" + key + "\"");
  return *value;
}

}  // namespace

// The key is put together once, in a function-local static, because the returned view must point
// at a string that outlives the call.
std::string_view this_platform_key() {
#if defined(__APPLE__)
  constexpr std::string_view os = "darwin";
#elif defined(_WIN32)
  constexpr std::string_view os = "windows";
#else
  constexpr std::string_view os = "linux";
#endif
#if defined(__x86_64__) || defined(_M_X64)
  static const std::string key = std::string(os) + "-x86_64";
#elif defined(__aarch64__)
  static const std::string key = std::string(os) + "-aarch64";
#else
  static const std::string key = std::string(os) + "-unknown";
#endif
  return key;
}

Result<UpdateManifest> parse_update_manifest(std::string_view text, std::string_view platform_key) {
  auto read = read_json(text);
  if (!read) return Err("the update manifest is not valid JSON");
  Json json = std::move(*read);
  if (!json.is_object()) return Err("the update manifest is not a JSON object");

  UpdateManifest manifest;
  TRY_ASSIGN(manifest.version, required_string(json, "version", "the update manifest"));
  // Only validates: the parsed numbers are dropped and the text is kept as it came.
  TRY(parse_semantic_version(manifest.version));
  TRY_ASSIGN(manifest.notes, optional_string(json, "notes"));
  TRY_ASSIGN(manifest.pub_date, optional_string(json, "pub_date"));

  auto platforms = json.find("platforms");
  // The mere presence of "platforms" picks the form: once it is there, a missing entry is an error
  // and a top-level "url" is not consulted.
  if (platforms != json.end()) {
    if (!platforms->is_object()) return Err("the update manifest's \"platforms\" is not an object");
    auto entry = platforms->find(std::string(platform_key));
    if (entry == platforms->end()) {
      return Err("the update manifest has no entry for " + std::string(platform_key));
    }
    if (!entry->is_object()) {
      return Err("the update manifest's entry for " + std::string(platform_key) +
                 " is not an object");
    }
    std::string where = "the update manifest's entry for " + std::string(platform_key);
    TRY_ASSIGN(manifest.url, required_string(*entry, "url", where));
    TRY_ASSIGN(manifest.signature, required_string(*entry, "signature", where));
  } else {
    TRY_ASSIGN(manifest.url, required_string(json, "url", "the update manifest"));
    TRY_ASSIGN(manifest.signature, required_string(json, "signature", "the update manifest"));
  }
  return manifest;
}

}  // namespace tolmo::selfupdate
