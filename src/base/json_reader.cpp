// SPDX-License-Identifier: MIT
#include "base/json_reader.h"

#include <deque>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

namespace tolmo {
namespace {

// Objects with more members than this find keys through a hash index; small
// ones (nearly all) are searched in place.
constexpr std::size_t kIndexFrom = 8;

// Builds the value from nlohmann's event stream, one container frame per
// open object or array. Members are gathered in plain vectors (cheap moves)
// and handed to the ordered object once, at its end, so no insert searches
// and no member is ever copied.
class ValueBuilder final : public nlohmann::json_sax<Json> {
 public:
  explicit ValueBuilder(const JsonReadOptions& options) : m_options(options) {}

  bool null() override { return add(Json(nullptr)); }
  bool boolean(bool value) override { return add(Json(value)); }
  bool number_integer(number_integer_t value) override { return add(Json(value)); }
  bool number_unsigned(number_unsigned_t value) override { return add(Json(value)); }
  bool number_float(number_float_t value, const string_t&) override { return add(Json(value)); }
  bool string(string_t& value) override { return add(Json(std::move(value))); }
  bool binary(binary_t&) override { return fail("binary values are not JSON"); }

  bool start_object(std::size_t) override { return open(true); }
  bool start_array(std::size_t) override { return open(false); }

  bool key(string_t& key) override {
    Frame& frame = m_frames.back();
    frame.duplicate_of = find(frame, key);
    if (frame.duplicate_of && m_options.refuse_duplicate &&
        m_options.refuse_duplicate(path_to_top(), key)) {
      return fail("duplicate key `" + key + "`");
    }
    frame.key = std::move(key);
    return true;
  }

  bool end_object() override {
    Frame frame = std::move(m_frames.back());
    m_frames.pop_back();
    Json object = Json::object();
    auto& members = static_cast<Json::object_t::Container&>(object.get_ref<Json::object_t&>());
    members.reserve(frame.members.size());
    for (auto& [key, value] : frame.members) members.emplace_back(std::move(key), std::move(value));
    return add(std::move(object));
  }

  bool end_array() override {
    Frame frame = std::move(m_frames.back());
    m_frames.pop_back();
    Json array = Json::array();
    array.get_ref<Json::array_t&>() = std::move(frame.elements);
    return add(std::move(array));
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    return fail(e.what());
  }

  Result<Json> result() && {
    if (m_error) return Err(std::move(*m_error));
    return std::move(m_top);
  }

 private:
  struct Frame {
    bool is_object = false;
    std::vector<Json> elements;
    std::vector<std::pair<std::string, Json>> members;
    std::unordered_map<std::string, std::size_t> index;  // from kIndexFrom members on
    std::string key;                                     // of the member being read
    std::optional<std::size_t> duplicate_of;             // its earlier place, if any
  };

  bool fail(std::string text) {
    if (!m_error) m_error = std::move(text);
    return false;
  }

  bool open(bool is_object) {
    if (m_frames.size() >= m_options.max_depth) {
      return fail("nesting deeper than " + std::to_string(m_options.max_depth) + " levels");
    }
    m_frames.emplace_back().is_object = is_object;
    return true;
  }

  static std::optional<std::size_t> find(const Frame& frame, const std::string& key) {
    if (!frame.index.empty()) {
      auto found = frame.index.find(key);
      if (found == frame.index.end()) return std::nullopt;
      return found->second;
    }
    for (std::size_t i = 0; i < frame.members.size(); ++i) {
      if (frame.members[i].first == key) return i;
    }
    return std::nullopt;
  }

  bool add(Json value) {
    if (m_frames.empty()) {
      m_top = std::move(value);
      return true;
    }
    Frame& frame = m_frames.back();
    if (!frame.is_object) {
      frame.elements.push_back(std::move(value));
      return true;
    }
    if (frame.duplicate_of) {
      frame.members[*frame.duplicate_of].second = std::move(value);
      return true;
    }
    if (!frame.index.empty()) frame.index.emplace(frame.key, frame.members.size());
    frame.members.emplace_back(std::move(frame.key), std::move(value));
    if (frame.members.size() == kIndexFrom) {
      for (std::size_t i = 0; i < frame.members.size(); ++i) {
        frame.index.emplace(frame.members[i].first, i);
      }
    }
    return true;
  }

  // The keys and indexes leading to the innermost open container.
  JsonPath path_to_top() const {
    JsonPath path;
    for (std::size_t i = 0; i + 1 < m_frames.size(); ++i) {
      const Frame& frame = m_frames[i];
      if (frame.is_object) {
        path.emplace_back(std::string_view(frame.key));
      } else {
        path.emplace_back(frame.elements.size());
      }
    }
    return path;
  }

  const JsonReadOptions& m_options;
  std::deque<Frame> m_frames;  // never moves a frame, unlike a vector
  Json m_top;
  std::optional<std::string> m_error;
};

}  // namespace

Result<Json> read_json(std::string_view text, const JsonReadOptions& options) {
  ValueBuilder builder(options);
  bool read = Json::sax_parse(text.begin(), text.end(), &builder);
  Result<Json> value = std::move(builder).result();
  if (!read && value) return Err("invalid JSON text");
  return value;
}

}  // namespace tolmo
