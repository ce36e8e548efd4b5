// SPDX-License-Identifier: MIT
#include "commands/updater/version_history.h"

#include <algorithm>
#include <array>
#include <set>
#include <unordered_set>

#include "commands/updater/install_location.h"

namespace tolmo::updater {

namespace {

// Reads the catalogue of versions, works out which patches lead on from the installed one and
// reports whether an update is due. check_version() drives this: it reads the installed version,
// fetches and parses the catalogue, then asks version_status(), which relies on
// build_patch_chain(). Parsing is strict about the keys listed here, and any fault in the body
// gives the same decode error. A chain refers to entries inside the history it was built from, so
// that history must outlive it and stay unchanged.
constexpr std::array<std::string_view, 3> kHistoryKeys = {"latestVersion", "currentBase",
                                                          "versions"};
constexpr std::array<std::string_view, 3> kEntryKeys = {"version", "type", "previousVersion"};

// nlohmann's reader keeps the last of two equal keys silently; the catalogue
// refuses a listed key that occurs twice, so the parse watches the keys of
// the two record kinds as they stream past.
class DuplicateKeyWatch {
 public:
  // Keeps one frame for each object or array still open, so a key is judged by its innermost
  // container. The result is true throughout, because false would tell the parser to drop the
  // element.
  bool on_event(nlohmann::detail::parse_event_t event, const Json& parsed) {
    using Event = nlohmann::detail::parse_event_t;
    switch (event) {
      case Event::object_start:
        m_frames.push_back({next_object_kind(), {}, {}});
        break;
      case Event::array_start:
        m_frames.push_back({next_array_kind(), {}, {}});
        break;
      case Event::object_end:
      case Event::array_end:
        if (!m_frames.empty()) m_frames.pop_back();
        break;
      case Event::key: {
        // A key can only arrive inside an object, whose start has pushed a frame, so there is a
        // last frame to take.
        Frame& frame = m_frames.back();
        frame.last_key = parsed.get<std::string>();
        // insert() reports false for a name the frame already holds. Two "version" keys in one
        // entry set the flag; one in each of two entries does not, as each entry has its own
        // frame. Keys that are not listed may repeat.
        if (is_listed(frame.kind, frame.last_key) && !frame.keys.insert(frame.last_key).second) {
          m_duplicate = true;
        }
        break;
      }
      case Event::value:
        break;
    }
    return true;
  }

  bool found_duplicate() const { return m_duplicate; }

 private:
  enum class Kind { History, VersionsArray, Entry, Other };
  struct Frame {
    Kind kind;
    std::string last_key;
    std::set<std::string, std::less<>> keys;
  };

  // With nothing open around it, an object is the document itself; directly inside the versions
  // array it is an entry. Objects nested deeper are Other, so their keys are not watched.
  Kind next_object_kind() const {
    if (m_frames.empty()) return Kind::History;
    return m_frames.back().kind == Kind::VersionsArray ? Kind::Entry : Kind::Other;
  }
  Kind next_array_kind() const {
    // last_key still names the member whose value is starting now, which tells the "versions"
    // array at the top level from any other array.
    if (!m_frames.empty() && m_frames.back().kind == Kind::History &&
        m_frames.back().last_key == "versions") {
      return Kind::VersionsArray;
    }
    return Kind::Other;
  }
  static bool is_listed(Kind kind, std::string_view key) {
    auto contains = [&](const auto& keys) {
      return std::find(keys.begin(), keys.end(), key) != keys.end();
    };
    if (kind == Kind::History) return contains(kHistoryKeys);
    if (kind == Kind::Entry) return contains(kEntryKeys);
    return false;
  }

  std::vector<Frame> m_frames;
  bool m_duplicate = false;
};

enum class Presence { Required, Optional };

// Reads member `key` of `object` as a string into `out`. Absent and optional
// leaves `out` as it is.
bool read_string(const Json& object, const char* key, Presence presence, std::string& out) {
  auto member = object.find(key);
  if (member == object.end()) return presence == Presence::Optional;
  // A null is present but not a string, so "previousVersion": null fails although the member may
  // be left out.
  if (!member->is_string()) return false;
  out = member->get<std::string>();
  return true;
}

}  // namespace

Result<VersionHistory> parse_version_history(std::string_view body) {
  DuplicateKeyWatch watch;
  Json document = Json::parse(
      body.begin(), body.end(),
      [&](int, nlohmann::detail::parse_event_t event, Json& parsed) {
        return watch.on_event(event, parsed);
      },
      /*allow_exceptions=*/false);
  const auto fail = [] { return Err(std::string(platform::kDecodeErrorText)); };
  // With exceptions off, malformed text comes back as a discarded value. The duplicate flag is
  // read only here, after the parser has gone through the whole body.
  if (document.is_discarded() || watch.found_duplicate() || !document.is_object()) return fail();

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
        !read_string(element, "previousVersion", Presence::Optional, entry.previous_version)) {
      return fail();
    }
    history.versions.push_back(std::move(entry));
  }
  return history;
}

Result<VersionHistory> fetch_version_history(platform::HttpClient& client,
                                             const std::string& content_url,
                                             const platform::TransferLimits& limits) {
  platform::HttpRequest request;
  request.url = content_url + "/version-history.json";
  TRY_ASSIGN(platform::HttpResponse response, client.send(request, limits));
  return parse_version_history(response.body);
}

// Follows previous_version links from `installed`, taking the first entry that matches at each
// step. With 1.1 after 1.0, 1.2 after 1.1 and 1.2 as the latest, starting at 1.0 gives 1.1 and
// 1.2. When no entry follows, the chain ends as far as it got, which may be empty or short of the
// latest version.
std::vector<std::reference_wrapper<const VersionEntry>> build_patch_chain(
    std::string_view installed, const VersionHistory& history) {
  std::vector<std::reference_wrapper<const VersionEntry>> chain;
  std::unordered_set<std::string_view> passed = {installed};
  std::string_view current = installed;
  for (;;) {
    auto next = std::find_if(history.versions.begin(), history.versions.end(),
                             [&](const VersionEntry& e) { return e.previous_version == current; });
    if (next == history.versions.end()) break;
    // Stops at a version already passed, without which a loop in the catalogue would never end. If
    // B follows A and A follows B, starting at A gives only B.
    if (!passed.insert(next->version).second) break;
    chain.push_back(std::cref(*next));
    // The latest version ends the chain even when another entry names it as its previous version.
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
  // Reached only by a value outside the cases above, which then reads as up to date.
  return "up_to_date";
}

VersionStatus version_status(std::string_view installed, const VersionHistory& history) {
  // This must come first: an entry without a previousVersion holds an empty one, which
  // build_patch_chain() would match to an empty installed version.
  if (installed.empty()) return VersionStatus::NotInstalled;
  // Tested before the chain, so an entry that follows the latest version does not count as an
  // update.
  if (installed == history.latest_version) return VersionStatus::UpToDate;
  if (!build_patch_chain(installed, history).empty()) return VersionStatus::UpdateAvailable;
  // std::string_view orders bytes as unsigned values, a proper prefix first.
  if (installed < std::string_view(history.current_base)) return VersionStatus::UpdateAvailable;
  return VersionStatus::UpToDate;
}

Result<Json> check_version(platform::HttpClient& client, const std::string& content_url,
                           const std::string& install_dir, const platform::TransferLimits& limits) {
  std::string installed = read_installed_version(install_dir);
  // The catalogue is fetched even when nothing is installed, since the answer names the latest
  // version in that case too; a failed fetch therefore fails the command whatever is installed.
  TRY_ASSIGN(VersionHistory history, fetch_version_history(client, content_url, limits));
  Json result = Json::object();
  result["status"] = status_name(version_status(installed, history));
  result["local_version"] = installed;
  result["latest_version"] = history.latest_version;
  return result;
}

}  // namespace tolmo::updater
