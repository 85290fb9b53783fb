// HnswIndex: the resident graph index of one vector column of a hidden vector index:
// an HNSW graph over every row, the rows' SQ16 codes (the rerank plane) and optionally a
// coarser walk plane (SQ8 bytes or rotated 4-bit codes). A search walks the graph on the
// walk plane and reranks the walk's best candidates on SQ16. The graph section bytes
// ("KRVDDG05"/"KRVDDG06", read back to "KRVDDG02") are laid out in hnsw_index.cc.
// Decoded planes are zero-copy slices of the loaded buffer; the index is read-only and
// searched by any number of threads at once.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "superfile/vector/hnsw.h"
#include "superfile/vector/node_scorer.h"
#include "superfile/vector/shared_bytes.h"
#include "utils/int128.h"

namespace korvel::superfile::vector {

// Scores the SQ8 walk plane (the high byte of each SQ16 code) with integer dots.
class Sq8WalkScorer {
 public:
  struct Prepared {
    std::vector<int8_t> q8;
    int32_t bias = 0;  // 128 × Σ q8
    Sq8DotFn dot = nullptr;
  };
  Sq8WalkScorer(const uint8_t* plane, uint64_t dim, uint64_t n) : plane_(plane), dim_(dim), n_(n) {}
  uint64_t node_count() const { return n_; }
  uint64_t query_len() const { return dim_; }
  Prepared prepare(std::span<const float> q) const;
  Prepared prepare_node(uint32_t i) const;
  float score(const Prepared& p, uint32_t i) const;
  void prefetch(uint32_t i) const { prefetch_bytes(plane_ + uint64_t(i) * dim_, dim_); }

 private:
  const uint8_t* plane_;
  uint64_t dim_, n_;
};

struct HnswIndex {
  Sq16Scorer rerank;
  Hnsw graph;
  std::vector<UInt128> ids;
  std::vector<std::pair<uint32_t, uint32_t>> ef_by_k;
  std::string column;
  SharedBytes sq8_plane;  // n × dim bytes, empty when none
  std::optional<Sq4Scorer> sq4;
  uint64_t dim = 0;
  uint32_t ef = 0;
  uint8_t walk_kind = 0;

  // Walk on the SQ8 plane, rerank on SQ16. At most k results, ascending. The walk uses
  // `scratch`, else the calling thread's own.
  VResult<std::vector<std::pair<uint32_t, float>>> search_sq8_refine(std::span<const float> query, uint64_t k,
                                                                     uint64_t ef, uint64_t refine_k,
                                                                     SearchScratch* scratch = nullptr) const;
  // Walk on the given 4-bit scorer (the index's own), rerank on SQ16.
  VResult<std::vector<std::pair<uint32_t, float>>> search_walk_refine(const Sq4Scorer& walk,
                                                                      std::span<const float> query, uint64_t k,
                                                                      uint64_t ef, uint64_t refine_k,
                                                                      SearchScratch* scratch = nullptr) const;
};

// The number of walk candidates and the walk's beam of a walk-then-refine search.
// Never fewer than k candidates (so a graph of at least k rows answers k rows).
uint64_t walk_candidates(uint64_t k, uint64_t ef, uint64_t refine_k);

// Output byte i is input byte 2i + 1 (the high byte of each little-endian u16).
std::vector<uint8_t> derive_sq8_plane(std::span<const uint8_t> sq16);

// What the writer of a graph section is given.
struct HnswSectionInput {
  std::span<const uint8_t> sq16;  // exactly 2 × n × dim bytes
  std::span<const UInt128> ids;      // n stable ids
  const Hnsw* graph = nullptr;    // node_count n
  uint64_t dim = 0;
  uint32_t ef = 0;
  std::vector<std::pair<uint32_t, uint32_t>> ef_by_k;  // at most 65,535 pairs
  std::string column;
  uint8_t walk_kind = 0;           // 0 none, 1 SQ8, 2 SQ4, 3 SQ4 + residual
  const Sq4Scorer* sq4 = nullptr;  // kinds 2 and 3
  uint8_t metric = 2;              // version 06: 1 L2Sq, 2 NegDot
  std::optional<std::pair<std::vector<float>, std::vector<float>>> adaptive;  // (scale, offset): version 06
  std::vector<float> norms;  // version 06 with L2Sq: n values
};

// Encodes a graph section; refuses inconsistent parts before writing anything.
VResult<std::vector<uint8_t>> encode_hnsw(const HnswSectionInput& in);
// Decodes a section with a walk-plane preference (0 none, 1 SQ8, 2 SQ4, 3 SQ4 with
// residual, 4 the stored kind); none for any malformed input.
std::optional<HnswIndex> decode_hnsw(const SharedBytes& bytes, uint8_t preference);

}  // namespace korvel::superfile::vector
