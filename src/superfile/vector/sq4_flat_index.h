// Sq4FlatIndex: the resident exhaustive alternative to the HNSW graph. Every row of a
// column is held as rotated 4-bit codes (optionally with a 4-bit residual plane) plus
// one inverse-norm factor; a query scores every row in parallel and keeps the best k.
// Built from the column's SQ16 plane; stored as "KRVDFL02" (read back to "KRVDFL01",
// layout in sq4_flat_index.cc). Immutable; any number of searches may share it.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "superfile/vector/node_scorer.h"
#include "superfile/vector/shared_bytes.h"
#include "utils/int128.h"

namespace korvel::superfile::vector {

class Sq4FlatIndex {
 public:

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
  // Recall at k against exact search on the reference SQ16 scorer over the same rows.
  double probe_recall(const Sq16Scorer& reference, uint64_t k, uint64_t n_queries, uint64_t seed) const;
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
  Sq4Scorer scorer_;
  std::vector<UInt128> ids_;
  std::string column_;
  std::optional<std::vector<float>> norms_;
  uint64_t dim_ = 0, n_ = 0;
};

}  // namespace korvel::superfile::vector
