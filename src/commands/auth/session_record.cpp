// SPDX-License-Identifier: MIT
#include "commands/auth/session_record.h"

#include <optional>

#include "base/json_kind.h"
#include "base/json_reader.h"

namespace tolmo::auth {
namespace {

// Nested values inside skipped members deeper than this are refused rather
// than followed: the record itself is flat.
constexpr int kMaxDepth = 128;

// The four blanks JSON allows; std::isspace would also take vertical tab and form feed.
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A single-pass reader over the record text. `m_pos` is the number of bytes
// consumed; faults are placed after the byte that revealed them.
class RecordReader {
 public:
  // Keeps only a view, so the text must outlive the reader; the session that read() returns owns
  // its strings.
  explicit RecordReader(std::string_view text) : m_text(text) {}

  // Walks the text once, front to back, so a reader serves for one call. The two known members may
  // come in any order, while others are checked for syntax and dropped.
  Result<SessionResult> read() {
    skip_blanks();
    if (at_end()) return fault("EOF while parsing a value");
    if (peek() != '{') {
      std::size_t start = m_pos;
      // The value is walked before its kind is named, so broken text such as `[1,` gives its
      // syntax fault and not a type fault.
      TRY(skip_value(0));
      return fault(invalid_type_text(value_at(start), "struct SessionResult"));
    }
    ++m_pos;
    std::optional<std::string> token;
    std::optional<std::string> username;
    skip_blanks();
    // The empty object is settled here because the loop below insists on a key; `{}` then fails
    // for its missing token.
    if (!at_end() && peek() == '}') {
      ++m_pos;
    } else {
      while (true) {
        skip_blanks();
        if (at_end()) return fault("EOF while parsing an object");
        if (peek() != '"') {
          // Stepping over the wrong byte makes the column count it: `{1}` faults at column 2.
          ++m_pos;
          return fault("key must be a string");
        }
        ++m_pos;
        TRY_ASSIGN(std::string key, read_string_body());
        skip_blanks();
        if (at_end()) return fault("EOF while parsing an object");
        if (peek() != ':') {
          ++m_pos;
          return fault("expected `:`");
        }
        ++m_pos;
        skip_blanks();
        if (key == "token" || key == "username") {
          auto& slot = key == "token" ? token : username;
          // Tested before the second value is read, so the fault stands at that value's start.
          // Repeated unknown keys pass.
          if (slot) return fault("duplicate field `" + key + "`");
          TRY_ASSIGN(slot, read_string_member());
        } else {
          // Depth 1, because the record's own braces count as level 0.
          TRY(skip_value(1));
        }
        skip_blanks();
        if (at_end()) return fault("EOF while parsing an object");
        char next = m_text[m_pos++];
        if (next == '}') break;
        if (next != ',') return fault("expected `,` or `}`");
        skip_blanks();
        // Without this look ahead the loop would meet the brace as a bad key. `{"a":1,}` faults at
        // column 8.
        if (!at_end() && peek() == '}') {
          ++m_pos;
          return fault("trailing comma");
        }
      }
    }
    // Absence is known only after the closing brace; when both are missing, token is the one
    // named.
    if (!token) return fault(missing_field_text("token"));
    if (!username) return fault(missing_field_text("username"));
    skip_blanks();
    if (!at_end()) {
      ++m_pos;
      return fault("trailing characters");
    }
    return SessionResult{std::move(*token), std::move(*username)};
  }

 private:
  bool at_end() const { return m_pos >= m_text.size(); }
  char peek() const { return m_text[m_pos]; }

  void skip_blanks() {
    while (!at_end() && is_blank(peek())) ++m_pos;
  }

  tl::unexpected<std::string> fault(const std::string& what) const {
    std::size_t line = 1;
    std::size_t line_start = 0;
    for (std::size_t i = 0; i < m_pos && i < m_text.size(); ++i) {
      if (m_text[i] == '\n') {
        ++line;
        line_start = i + 1;
      }
    }
    return Err(what + " at line " + std::to_string(line) + " column " +
               std::to_string(m_pos - line_start));
  }

  // A value already checked by skip_value(), for naming its kind.
  Json value_at(std::size_t start) const {
    // If read_json refuses the piece, a discarded value stands in, so that naming the kind still
    // yields a fault text.
    return read_json(m_text.substr(start, m_pos - start)).value_or(Json::value_t::discarded);
  }

  Result<std::string> read_string_member() {
    if (at_end()) return fault("EOF while parsing a value");
    if (peek() == '"') {
      ++m_pos;
      return read_string_body();
    }
    std::size_t start = m_pos;
    // Moving past the wrong value first puts the fault behind it: `{"token":12}` faults at column
    // 11. A malformed value returns its own syntax fault instead.
    TRY(skip_value(1));
    return fault(invalid_type_text(value_at(start), "a string"));
  }

  // After the opening quote: the decoded text up to the closing quote.
  Result<std::string> read_string_body() {
    std::string out;
    while (true) {
      if (at_end()) return fault("EOF while parsing a string");
      char c = m_text[m_pos++];
      if (c == '"') return out;
      // Where char is signed, bytes from 0x80 up would be negative and look like control
      // characters without the cast. They are copied as they stand, with no UTF-8 check.
      if (static_cast<unsigned char>(c) < 0x20) {
        return fault("control character (\\u0000-\\u001F) found while parsing a string");
      }
      if (c != '\\') {
        out.push_back(c);
        continue;
      }
      if (at_end()) return fault("EOF while parsing a string");
      char escape = m_text[m_pos++];
      switch (escape) {
        case '"':
        case '\\':
        case '/':
          out.push_back(escape);
          break;
        case 'b':
          out.push_back('\b');
          break;
        case 'f':
          out.push_back('\f');
          break;
        case 'n':
          out.push_back('\n');
          break;
        case 'r':
          out.push_back('\r');
          break;
        case 't':
          out.push_back('\t');
          break;
        case 'u': {
          TRY_ASSIGN(std::uint32_t unit, read_hex4());
          std::uint32_t code_point = unit;
          // A low half cannot begin a pair, so it is refused before anything is appended.
          if (unit >= 0xDC00 && unit <= 0xDFFF)
            return fault("lone leading surrogate in hex escape");
          if (unit >= 0xD800 && unit <= 0xDBFF) {
            // substr stops at the end of the text, so a cut-off pair compares unequal instead of
            // reading beyond it.
            if (m_text.substr(m_pos, 2) != "\\u") return fault("unexpected end of hex escape");
            m_pos += 2;
            TRY_ASSIGN(std::uint32_t low, read_hex4());
            if (low < 0xDC00 || low > 0xDFFF) return fault("lone leading surrogate in hex escape");
            code_point = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
          }
          append_utf8(out, code_point);
          break;
        }
        default:
          return fault("invalid escape");
      }
    }
  }

  // Exactly four digits of either case, so the value is at most 0xFFFF. `00e9` runs through 0, 0,
  // 14 to 233.
  Result<std::uint32_t> read_hex4() {
    std::uint32_t value = 0;
    for (int i = 0; i < 4; ++i) {
      if (at_end()) return fault("EOF while parsing a string");
      char c = m_text[m_pos++];
      int digit = is_digit(c)              ? c - '0'
                  : (c >= 'a' && c <= 'f') ? c - 'a' + 10
                  : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                           : -1;
      if (digit < 0) return fault("invalid escape");
      value = value * 16 + static_cast<std::uint32_t>(digit);
    }
    return value;
  }

  static void append_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }

  // Checks one JSON value of any kind and moves past it.
  Result<void> skip_value(int depth) {
    if (at_end()) return fault("EOF while parsing a value");
    char c = peek();
    if (c == '"') {
      ++m_pos;
      // The string is decoded only to check it; the result is dropped.
      TRY(read_string_body());
      return {};
    }
    if (c == '{' || c == '[') {
      // Bounds the recursion between skip_value and skip_container, so deeply nested input cannot
      // exhaust the stack. A member's value starts at depth 1 and may therefore nest 127
      // containers.
      if (depth >= kMaxDepth) {
        ++m_pos;
        return fault("recursion limit exceeded");
      }
      return skip_container(depth);
    }
    if (c == '-' || is_digit(c)) return skip_number();
    for (std::string_view word : {"true", "false", "null"}) {
      // The first letters differ, so at most one word is tried. What follows the word is left to
      // the caller: in `truex` the `x` fails there as a wrong separator.
      if (word[0] != c) continue;
      for (char expected : word) {
        if (at_end()) return fault("EOF while parsing a value");
        if (m_text[m_pos++] != expected) return fault("expected ident");
      }
      return {};
    }
    ++m_pos;
    return fault("expected value");
  }

  // Called with m_pos on the opening bracket. Objects and lists share the loop, and `close`
  // decides whether a key and colon must precede each value.
  Result<void> skip_container(int depth) {
    char close = m_text[m_pos++] == '{' ? '}' : ']';
    const char* eof = close == '}' ? "EOF while parsing an object" : "EOF while parsing a list";
    skip_blanks();
    if (!at_end() && peek() == close) {
      ++m_pos;
      return {};
    }
    while (true) {
      skip_blanks();
      if (close == '}') {
        if (at_end()) return fault(eof);
        if (m_text[m_pos++] != '"') return fault("key must be a string");
        TRY(read_string_body());
        skip_blanks();
        if (at_end()) return fault(eof);
        if (m_text[m_pos++] != ':') return fault("expected `:`");
        skip_blanks();
      }
      TRY(skip_value(depth + 1));
      skip_blanks();
      if (at_end()) return fault(eof);
      char next = m_text[m_pos++];
      if (next == close) return {};
      if (next != ',') return fault(close == '}' ? "expected `,` or `}`" : "expected `,` or `]`");
      skip_blanks();
      if (!at_end() && peek() == close) {
        ++m_pos;
        return fault("trailing comma");
      }
    }
  }

  // -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
  Result<void> skip_number() {
    if (peek() == '-') ++m_pos;
    if (at_end()) return fault("EOF while parsing a value");
    if (!is_digit(peek())) {
      ++m_pos;
      return fault("invalid number");
    }
    // A leading zero ends the integer part. In a member written `01` the `1` is left over and the
    // caller refuses it as a wrong separator.
    if (m_text[m_pos++] != '0') {
      while (!at_end() && is_digit(peek())) ++m_pos;
    }
    if (!at_end() && peek() == '.') {
      ++m_pos;
      if (at_end() || !is_digit(peek())) return fault("invalid number");
      while (!at_end() && is_digit(peek())) ++m_pos;
    }
    if (!at_end() && (peek() == 'e' || peek() == 'E')) {
      ++m_pos;
      if (!at_end() && (peek() == '+' || peek() == '-')) ++m_pos;
      if (at_end() || !is_digit(peek())) return fault("invalid number");
      while (!at_end() && is_digit(peek())) ++m_pos;
    }
    return {};
  }

  std::string_view m_text;
  std::size_t m_pos = 0;
};

}  // namespace

std::string write_session_record(const SessionResult& session) {
  // With `replace`, bytes that are not valid UTF-8 are written as U+FFFD, where the default
  // handler would throw.
  return to_json(session).dump(-1, ' ', false, Json::error_handler_t::replace);
}

Result<SessionResult> read_session_record(std::string_view text) {
  return RecordReader(text).read();
}

}  // namespace tolmo::auth
