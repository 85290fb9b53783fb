// The reading side of the resident index builds: how many rows one vector column holds
// over a hidden-index snapshot, and those rows (or an evenly strided sample of them)
// gathered into one plane with the stable id of every row visited.
//
// Blocking; reads one shard at a time and holds only that shard's rows meanwhile.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "superfile/vector/distance.h"
#include "superfile/vector/node_scorer.h"
#include "superfile/vector/rerank_codec_ops.h"
#include "supertable/manifest/manifest_snapshot.h"
#include "supertable/table_error.h"
#include "utils/int128.h"

namespace korvel::supertable::table {
class SupertableInner;
}

namespace korvel::supertable::stamp {

// Rows of one column, row-major in gathering order: the stored SQ16 codes (2 x dim
// bytes a row) or, for sq16_adaptive columns, the rows decoded to dim floats.
struct GatheredPlane {
  std::variant<std::vector<uint8_t>, std::vector<float>> rows_data;

  bool is_fp32() const { return std::holds_alternative<std::vector<float>>(rows_data); }
  uint64_t rows(uint64_t dim) const;
  // Codes: the fixed SQ16 ruler scored by NegDot, whatever `metric` says. Floats: a
  // ruler fitted to them under `metric`.
  Result<superfile::vector::Sq16Scorer, error::BuildError> into_scorer(uint64_t dim, uint64_t rows,
                                                                       superfile::vector::Metric metric) &&;
  // The code bytes; only for a Codes plane (the flat build's).
  std::vector<uint8_t> expect_codes() &&;
};

struct GatheredRows {
  std::vector<UInt128> ids;  // one per row visited, strided or not
  GatheredPlane plane;    // one per row kept
};

// The snapshot's superfiles. A cell-partitioned table lists every one in its flat list
// (its state blob holds them, so no part is read), also in a state derived for a
// commit that has not written that blob yet.
Result<manifest::EntryList, error::BuildError> resident_entries(const manifest::ManifestSnapshot& snapshot);

// The rows of `column` the snapshot's shards hold: a region's total, or cell by cell
// without the cells the list marks superseded for that shard.
Result<uint64_t, error::BuildError> count_hnsw_rows(const table::SupertableInner& hidden,
                                                    const manifest::ManifestSnapshot& snapshot,
                                                    const std::string& column);

// Every live row of `column` (superseded cells and deleted rows left out, each stable id
// once), in shard then cell order. With a stride s only the rows whose running index is
// a multiple of s enter the plane (s = 0 keeps the first); every id enters the id list.
// `adaptive` decodes sq16_adaptive rows to floats. None when no row was found.
Result<std::optional<GatheredRows>, error::BuildError> gather_sq16_rows(
    const table::SupertableInner& hidden, std::optional<uint64_t> stride, const manifest::ManifestSnapshot& snapshot,
    const std::string& column, uint64_t dim, uint64_t expected_rows, bool adaptive);

// Decodes an sq16_adaptive row into out.size() floats: code x scale + offset, rounded
// after each step (no fused multiply-add). The row and its ruler must hold out.size()
// entries.
void decode_adaptive_row_into(const superfile::vector::EncodedCellRow& row, std::span<float> out);

}  // namespace korvel::supertable::stamp
