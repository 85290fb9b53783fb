// One total order for vector scores, shared by every ranking of the table-level vector
// search: numbers by value, every NaN (whatever its sign) after every number, NaNs tied
// with each other. A comparator that called NaN equal to everything would not be a
// strict weak order, which sorts, heaps and selections must not be given.
#pragma once
#include <cmath>

namespace korvel::supertable::query::vector {

// True when distance `a` ranks before distance `b` (smaller first, NaN last).
inline bool distance_before(float a, float b) {
  if (std::isnan(a)) return false;
  return std::isnan(b) || a < b;
}

// True when estimate `a` ranks before estimate `b` (larger first, NaN last).
inline bool estimate_before(float a, float b) {
  if (std::isnan(a)) return false;
  return std::isnan(b) || a > b;
}

}  // namespace korvel::supertable::query::vector
