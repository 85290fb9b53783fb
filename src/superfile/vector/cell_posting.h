// The cell-posting blob: the vector region of a superfile of the cell_posting layout.
// No IVF index: every row of the one vector column as SQ8-residual codes against one
// shared per-dimension ruler, in the order the rows were added. No checksum; the
// blob does not say which residual codec (divisor 16 or 256) encoded it, so a decoder
// takes the codec from the column's configuration.
//
//   0   23  "korvel.cell_posting.v1" and a line feed
//   23  4   dim (u32)
//   27  1   metric id (0 l2sq, 1 cosine, 2 negdot)
//   28  4   n (u32)
//   32  4d  scales (f32), then 4d offsets (f32)
//   32 + 8d           n rows of d primary codes (u8) then d residuals (i8)
//   32 + 8d + 2dn     n row ids (u32)
//   32 + 8d + 2dn + 4n  n squared norms (f32), only when the metric is not negdot and n > 0
#pragma once
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "superfile/vector/build_records.h"
#include "superfile/vector/ivf_subsection.h"

namespace korvel::superfile::vector {

inline constexpr char kCellPostingMagic[] = "korvel.cell_posting.v1\n";  // 23 bytes

// The blob of one column's rows, or an error text.
Result<std::vector<uint8_t>, std::string> encode_blob(Metric metric, uint64_t dim, std::span<const uint32_t> row_ids,
                                                      std::span<const float> values, RerankCodec codec);

// A decoded blob (for tests and readers; `divisor` comes from the column's codec).
struct CellPostingView {
  uint32_t dim = 0;
  Metric metric = Metric::L2Sq;
  uint32_t n = 0;
  std::vector<float> scale, offset;
  std::span<const uint8_t> rows;  // 2·dim bytes per row
  std::vector<uint32_t> row_ids;
  std::vector<float> norms;       // empty when absent
};
Result<CellPostingView, error::ReadError> parse_cell_posting_blob(std::span<const uint8_t> bytes);

// Collects the rows of a cell_posting superfile.
class CellPostingBuilder {
 public:
  BResult<void> register_column(VectorConfig config);
  BResult<void> add(uint32_t column_id, std::span<const float> vector);
  // The blob (empty with no columns).
  BResult<std::vector<uint8_t>> finish() &&;

 private:
  struct Column {
    VectorConfig config;
    std::vector<uint32_t> row_ids;
    std::vector<float> values;
    uint32_t next_row = 0;
  };
  std::vector<Column> columns_;
};

}  // namespace korvel::superfile::vector
