// Small helpers shared by the cluster-wise subsection merge and the fragment splice.
#pragma once
#include <cstdint>
#include <cstring>
#include <span>
#include <string>

#include "superfile/error/build_error.h"
#include "superfile/vector/rerank_codec.h"

namespace korvel::superfile::vector::ivf_merge::detail {

inline error::BuildError schema(std::string t) { return error::BuildError::vector_schema_mismatch(std::move(t)); }

// Codecs whose subsections can be merged cluster by cluster.
inline bool mergeable(RerankCodec c) {
  return c == RerankCodec::Sq8Residual || c == RerankCodec::Sq8FixedResidual || c == RerankCodec::Sq16 ||
         c == RerankCodec::Sq16Adaptive;
}
// Mergeable codecs that keep per-cluster ruler blocks.
inline bool with_blocks(RerankCodec c) { return mergeable(c) && c != RerankCodec::Sq16; }

}  // namespace korvel::superfile::vector::ivf_merge::detail
