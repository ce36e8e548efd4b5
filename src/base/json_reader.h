// SPDX-License-Identifier: MIT
#pragma once

#include <cstddef>
#include <functional>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json.h"
#include "base/result.h"

namespace tolmo {

// The reader for every JSON text that comes from outside the program (page
// calls, service answers, records read back from the system).
//
// It builds the value in one pass, in time linear in the text (nlohmann's
// own reader inserts each key of an ordered object with a linear search),
// keeps object members in the order written, and refuses nesting deeper than
// a fixed bound as soon as it is met, before any deeper value is built: the
// values' copies and destructors recurse, so an unbounded depth would end
// the process on stack overflow.

// Containers nested inside each other, the outermost one included.
inline constexpr std::size_t kMaxJsonDepth = 128;

// Where a key was met: the member keys and element indexes that lead from the
// top value to the object holding it (empty for the top value itself).
using JsonPath = std::vector<std::variant<std::string_view, std::size_t>>;

struct JsonReadOptions {
  std::size_t max_depth = kMaxJsonDepth;
  // Asked for each key met a second time in one object; true refuses the
  // text. Without it (or when it answers false), the last value wins and
  // keeps the place of the first, as in nlohmann's and the page's readers.
  std::function<bool(const JsonPath& object, std::string_view key)> refuse_duplicate;
};

// One JSON value filling the whole text (blanks around it allowed). The
// error names the fault; callers answer with their own reader texts.
Result<Json> read_json(std::string_view text, const JsonReadOptions& options = {});

}  // namespace tolmo
