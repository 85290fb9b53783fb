// A range of local row ids of a vector region, [first, last): the rows a bounded
// materialisation keeps. The default range holds every row.
#pragma once
#include <cstdint>

namespace korvel::superfile::vector {

struct LocalRowRange {
  uint64_t first = 0;
  uint64_t last = UINT64_MAX;
  bool holds(uint64_t id) const { return first <= id && id < last; }
};

}  // namespace korvel::superfile::vector
