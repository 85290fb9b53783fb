// Sq4FlatIndex: the resident exhaustive alternative to the HNSW graph. Every row of a
// column is held as rotated 4-bit codes (optionally with a 4-bit residual plane) plus
// one inverse-norm factor; a query scores every row's codes in parallel and keeps the
// best k. With a residual plane the scan keeps a shortlist of the best
// residual_shortlist(k) and only those rows are scored again with codes and residual.
// Built from the column's SQ16 plane; stored as "KRVDFL02" (read back to "KRVDFL01",
// layout in sq4_flat_index.cc). Immutable; any number of searches may share it.
#pragma once
#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "superfile/vector/node_scorer.h"
#include "superfile/vector/shared_bytes.h"
#include "utils/int128.h"

namespace korvel::superfile::vector {

// The recall gate's measurement: stored rows serve as queries, each query's own row left
// out of its exact neighbours and of the index's answer. A query that is not a table
// row meets the neighbours such a row meets; a near-copy of a row instead finds that row
// far ahead of the rest and hides how 4-bit codes reorder the close neighbours.
struct HeldOutProbe {
  std::vector<uint32_t> rows;                 // the query rows
  std::vector<std::vector<float>> queries;    // each row decoded from the reference
  std::vector<std::vector<uint32_t>> truths;  // its exact k nearest other rows, nearest first
  uint64_t k = 0;

  // min(rows, n_queries) rows spread over the reference by a golden-ratio stride.
  static HeldOutProbe sample(const Sq16Scorer& reference, uint64_t k, uint64_t n_queries);
};

class Sq4FlatIndex {
 public:
  // The rows a residual index rescores for a result of k: the 4-bit codes alone rank
  // the true neighbours within a few times k.
  static uint64_t residual_shortlist(uint64_t k) { return std::max<uint64_t>(4 * k, 64); }

  // Builds from n = ids.size() SQ16 rows of dim values (fixed range).
  static VResult<Sq4FlatIndex> from_sq16_plane(std::span<const uint8_t> sq16_plane, std::vector<UInt128> ids,
                                               std::string_view column, uint64_t dim, bool residual, uint64_t seed);
  // Version 02 bytes. An index without norms (read from version 01) is refused rather
  // than written in the old layout.
  VResult<std::vector<uint8_t>> encode() const;
  // An index from version 01 or 02 bytes; none when they are not a valid flat index.
  static std::optional<Sq4FlatIndex> decode(const SharedBytes& bytes);
  // At most k (row, score) pairs, best first. The query holds dim values.
  VResult<std::vector<std::pair<uint32_t, float>>> search(std::span<const float> query, uint64_t k) const;
  // Recall at the probe's k of this index's answers (each query's own row left out)
  // against the probe's exact neighbours; 0 when nothing is expected.
  double held_out_recall(const HeldOutProbe& probe) const;
  // Bytes held by the planes, rulers and norms.
  uint64_t resident_bytes() const;

  const Sq4Scorer& scorer() const { return scorer_; }
  const std::vector<UInt128>& ids() const { return ids_; }
  const std::string& column() const { return column_; }
  const std::optional<std::vector<float>>& norms() const { return norms_; }
  uint64_t dim() const { return dim_; }
  uint64_t n() const { return n_; }

 private:
  Sq4FlatIndex(Sq4Scorer s) : scorer_(std::move(s)) {}
  // The best k rows of every row's score under `p`, from the code plane alone.
  std::vector<std::pair<uint32_t, float>> scan_codes(const Sq4Kernel& p, uint64_t k) const;
  Sq4Scorer scorer_;
  std::vector<UInt128> ids_;
  std::string column_;
  std::optional<std::vector<float>> norms_;
  uint64_t dim_ = 0, n_ = 0;
};

}  // namespace korvel::superfile::vector
