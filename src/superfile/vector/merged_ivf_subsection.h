// MergedIvfSubsection: one finished IVF cell subsection held in memory with the facts
// the region writers need, as the cell builds and the merge of existing subsections
// produce it.
#pragma once
#include <cstdint>
#include <vector>

#include "superfile/vector/rerank_codec.h"

namespace korvel::superfile::vector {

struct MergedIvfSubsection {
  std::vector<uint8_t> bytes;      // the subsection, trailing checksum included
  uint64_t n_clusters = 0;
  uint64_t centroids_offset = 56;  // start of the centroid mean
  uint64_t codec_meta_off = 0;     // 0 when the block is empty
  uint64_t codec_meta_len = 0;
  uint32_t n_docs = 0;             // rows
  RerankCodec codec = RerankCodec::Sq8Residual;

  uint64_t length() const { return bytes.size(); }
};

}  // namespace korvel::superfile::vector
