// SPDX-License-Identifier: MIT
#pragma once

#include <string>
#include <utility>

#include <tl/expected.hpp>

namespace tolmo {

// The outcome of any operation that can fail. The error is the one
// human-readable text that reaches the page unchanged, so callers pass it on
// as it is instead of adding context.
template <class T>
using Result = tl::expected<T, std::string>;

inline tl::unexpected<std::string> Err(std::string text) {
  return tl::unexpected<std::string>(std::move(text));
}

}  // namespace tolmo

// Early exits: `TRY(expr)` returns the error of a failed Result<void>-like
// expression; `TRY_ASSIGN(var, expr)` binds the value or returns the error.
#define TOLMO_CONCAT_INNER(a, b) a##b
#define TOLMO_CONCAT(a, b) TOLMO_CONCAT_INNER(a, b)
#define TRY(expr)                                                                    \
  do {                                                                               \
    auto&& tolmo_try_result = (expr);                                                \
    if (!tolmo_try_result) return ::tolmo::Err(std::move(tolmo_try_result).error()); \
  } while (false)
#define TRY_ASSIGN_IMPL(tmp, var, expr)                  \
  auto tmp = (expr);                                     \
  if (!tmp) return ::tolmo::Err(std::move(tmp).error()); \
  var = std::move(*tmp)
#define TRY_ASSIGN(var, expr) TRY_ASSIGN_IMPL(TOLMO_CONCAT(tolmo_try_, __LINE__), var, expr)
