// The vectors of an input superfile, read back for a compaction build that re-adds them:
// every vector column of its vector region, one vector per local row, in row order.
//
// fp32 rows come back exactly. Rows of the quantised codecs (sq8_residual,
// sq8_fixed_residual, sq16, sq16_adaptive) come back decoded from their stored codes, so
// a merge that re-adds them quantises them once more; rabitq_only columns keep no rows
// to decode and cell-posting regions no codec to decode with: both are refused
// (VectorReadError) rather than dropped. The input must be opened over its whole bytes.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "superfile/error/build_error.h"
#include "utils/result.h"

namespace korvel::superfile::reader {
class SuperfileReader;
}

namespace korvel::superfile::builder {

struct InputVectorColumn {
  std::string name;           // from "krv.vec.columns"
  uint64_t dim = 0;
  std::vector<float> values;  // n_docs x dim, row-major by local row
};

// No columns when the input has no vector region.
Result<std::vector<InputVectorColumn>, error::BuildError> vectors_for_merge(const reader::SuperfileReader& reader);

}  // namespace korvel::superfile::builder
