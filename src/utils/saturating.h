// Unsigned arithmetic that stops at the type's largest value instead of wrapping: for
// sizes, counts and budgets where an overflow must read as "too much", never as small.
#pragma once
#include <concepts>
#include <limits>
#include <type_traits>

namespace korvel::utils {

// a + b, or the largest value of T when the sum does not fit. The second operand takes
// the first's type, so mixed widths convert to the caller's.
template <std::unsigned_integral T>
constexpr T saturating_add(T a, std::type_identity_t<T> b) {
  T r;
  return __builtin_add_overflow(a, b, &r) ? std::numeric_limits<T>::max() : r;
}

// a * b, or the largest value of T when the product does not fit.
template <std::unsigned_integral T>
constexpr T saturating_mul(T a, std::type_identity_t<T> b) {
  T r;
  return __builtin_mul_overflow(a, b, &r) ? std::numeric_limits<T>::max() : r;
}

// a - b, or 0 when b is larger.
template <std::unsigned_integral T>
constexpr T saturating_sub(T a, std::type_identity_t<T> b) {
  return a > b ? a - b : 0;
}

}  // namespace korvel::utils
