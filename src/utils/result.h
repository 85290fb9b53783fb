// Errors are values: every fallible operation returns Result<T, E>, each layer with
// its own error type E that converts into the next layer's, ending in KorvelError.
#pragma once
#include <expected>
#include <utility>

namespace korvel {

template <class T, class E>
using Result = std::expected<T, E>;

using std::unexpected;

// Propagates the error of `expr` (a Result) out of the enclosing function, converted
// to the function's error type by the caller-supplied conversion (or implicitly).
#define KORVEL_TRY_ASSIGN(lhs, expr)                         \
  auto&& KORVEL_CONCAT_(_korvel_r_, __LINE__) = (expr);      \
  if (!KORVEL_CONCAT_(_korvel_r_, __LINE__))                 \
    return ::std::unexpected(std::move(KORVEL_CONCAT_(_korvel_r_, __LINE__)).error()); \
  lhs = std::move(*KORVEL_CONCAT_(_korvel_r_, __LINE__))

#define KORVEL_TRY(expr)                                               \
  do {                                                                 \
    auto&& _korvel_r = (expr);                                         \
    if (!_korvel_r) return ::std::unexpected(std::move(_korvel_r).error()); \
  } while (0)

#define KORVEL_CONCAT_INNER_(a, b) a##b
#define KORVEL_CONCAT_(a, b) KORVEL_CONCAT_INNER_(a, b)

}  // namespace korvel
