// The vector columns of an input superfile as a compaction build sees them: their names,
// dimensions and codecs, and the full-precision vectors of fp32 columns read back
// through the input's vector reader (one per local row, in row order) for re-adding.
//
// Quantised columns are not decoded here: a build merges their subsections instead
// (ivf_merge). A region the build cannot read (the cell-posting layout, a multi-cell
// region, vectors short of the rows) is refused with VectorReadError, never dropped.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "superfile/error/build_error.h"
#include "superfile/vector/rerank_codec.h"
#include "utils/result.h"

namespace korvel::superfile::reader {
class SuperfileReader;
}

namespace korvel::superfile::builder {

struct InputVectorColumn {
  std::string name;  // as the region records it
  uint64_t dim = 0;
  vector::RerankCodec codec = vector::RerankCodec::Fp32;
  std::vector<float> values;  // n_docs x dim, row-major by local row (when read)
};

// The input's vector columns in region order, values not read; none without a vector
// region.
Result<std::vector<InputVectorColumn>, error::BuildError> input_vector_columns(const reader::SuperfileReader& reader);
// The fp32 vectors of one column, n_docs x dim; VectorReadError for any other codec or
// a failed read.
Result<std::vector<float>, error::BuildError> read_vectors_for_merge(const reader::SuperfileReader& reader,
                                                                     const InputVectorColumn& column);
// Every column with its values read (all must be fp32).
Result<std::vector<InputVectorColumn>, error::BuildError> vectors_for_merge(const reader::SuperfileReader& reader);

}  // namespace korvel::superfile::builder
