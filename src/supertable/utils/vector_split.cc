/*
 * Turns an appended Arrow batch into the pieces that ingest stores and measures. split_vectors
 * validates the configured vector columns one after another, takes each out as a flat float array
 * and projects the remaining columns into a scalar batch; the first failing column ends the call
 * with its error. with_id_column puts row ids in front of a batch, and the byte counters only read
 * buffer sizes. The functions share no state.
 */
#include "supertable/utils/vector_split.h"

#include <arrow/api.h>
#include <arrow/util/decimal.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <optional>
#include <utility>

#include "runtime_metrics/ingest.h"
#include "utils/int128.h"

namespace korvel::supertable::vector_split {

namespace {
using error::BuildError;
constexpr size_t kReportedNulls = 5;

// The divisor maps an element index to its row: 1 for the list array itself, the dimension for
// flattened values. With dimension 4, nulls at values 5, 6 and 9 give rows 1 and 2.
std::vector<uint64_t> first_null_rows(const arrow::Array& a, uint64_t divisor) {
  std::vector<uint64_t> out;
  for (int64_t i = 0; i < a.length() && out.size() < kReportedNulls; ++i) {
    if (!a.IsNull(i)) continue;
    const uint64_t row = static_cast<uint64_t>(i) / divisor;
    // Indices ascend, so repeats of a row are adjacent and comparing with the last entry is enough
    // to drop them.
    if (out.empty() || out.back() != row) out.push_back(row);
  }
  return out;
}

// The first non-finite value of `values` (rows of `dim` values), as (row, value); none
// when every value is finite. One pass over the buffer: each block is tested as a whole
// (all exponent bits set is NaN or an infinity), and only a block that fails is walked.
std::optional<std::pair<uint64_t, float>> first_non_finite(const arrow::FloatArray& values, uint64_t dim) {
  constexpr uint32_t kExponent = 0x7f800000u;
  constexpr size_t kBlock = 256;
  // raw_values() already includes the slice offset, so p[0] is the first visible value.
  const float* p = values.raw_values();
  const size_t n = static_cast<size_t>(values.length());
  for (size_t start = 0; start < n; start += kBlock) {
    const size_t end = std::min(n, start + kBlock);
    bool bad = false;
    // The loop has no early exit, which lets it be vectorised. 1.0f is 0x3f800000 and passes;
    // infinity is 0x7f800000 and matches the mask.
    for (size_t i = start; i < end; ++i) bad |= (std::bit_cast<uint32_t>(p[i]) & kExponent) == kExponent;
    if (!bad) continue;
    for (size_t i = start; i < end; ++i)
      if (!std::isfinite(p[i])) return std::make_pair(static_cast<uint64_t>(i) / dim, p[i]);
  }
  return std::nullopt;
}
}  // namespace

Result<SplitBatch, BuildError> split_vectors(const std::shared_ptr<arrow::RecordBatch>& batch,
                                             const manifest::ManifestSnapshot& snapshot) {
  SplitBatch out;
  std::vector<int> vector_columns;
  for (const auto& cfg : snapshot.vector_configs()) {
    // GetFieldIndex returns -1 for an absent name and also for a name that occurs more than once,
    // so both are reported as a missing column.
    const int idx = batch->schema()->GetFieldIndex(cfg.column);
    if (idx < 0) return unexpected(BuildError::make(BuildError::Kind::VectorColumnMissing, cfg.column));
    const auto& col = batch->column(idx);
    if (col->type_id() != arrow::Type::FIXED_SIZE_LIST)
      return unexpected(BuildError::vector_column_type(cfg.column, cfg.dim, col->type()->ToString()));
    const auto& list = static_cast<const arrow::FixedSizeListArray&>(*col);
    const auto size = static_cast<uint64_t>(list.value_length());
    if (size != cfg.dim) return unexpected(BuildError::vector_dim_mismatch(cfg.column, cfg.dim, size));
    // Null rows are refused before the values are read, because the slots beneath a null list hold
    // unspecified data.
    if (list.null_count() > 0) return unexpected(BuildError::null_vectors(cfg.column, first_null_rows(list, 1)));
    if (list.value_type()->id() != arrow::Type::FLOAT)
      return unexpected(BuildError::vector_column_type(cfg.column, cfg.dim, col->type()->ToString()));
    // values() is the whole child array and ignores the list's own offset, so a sliced batch needs
    // its window cut out. Offset 10, dimension 4 and 3 rows give Slice(40, 12).
    auto values = list.values()->Slice(list.offset() * list.value_length(), list.length() * list.value_length());
    if (values->null_count() > 0)
      return unexpected(BuildError::null_vectors(cfg.column, first_null_rows(*values, size)));
    // The static cast relies on the FLOAT check above.
    auto floats = std::static_pointer_cast<arrow::FloatArray>(values);
    // A NaN or an infinity would be stored and served: a NaN distance can rank its row first.
    if (auto bad = first_non_finite(*floats, size))
      return unexpected(BuildError::non_finite_vector(cfg.column, bad->first, bad->second));
    out.vectors.push_back(std::move(floats));
    vector_columns.push_back(idx);
  }
  std::vector<int> keep;
  for (int i = 0; i < batch->num_columns(); ++i)
    if (std::find(vector_columns.begin(), vector_columns.end(), i) == vector_columns.end()) keep.push_back(i);
  auto projected = batch->SelectColumns(keep);
  if (!projected.ok())
    return unexpected(BuildError::make(BuildError::Kind::Store, "invariant: projection: " + projected.status().ToString()));
  out.scalar = std::move(*projected);
  return out;
}

std::shared_ptr<arrow::RecordBatch> with_id_column(const std::shared_ptr<arrow::RecordBatch>& batch,
                                                   const std::vector<UInt128>& ids, const std::string& id_column) {
  auto field = schema::TableSchema::id_field(id_column);
  arrow::Decimal128Builder builder(field->type());
  (void)builder.Reserve(static_cast<int64_t>(ids.size()));
  for (UInt128 id : ids) {
    builder.UnsafeAppend(arrow::Decimal128(static_cast<int64_t>(static_cast<uint64_t>(id >> 64)),
                                           static_cast<uint64_t>(id)));
  }
  std::shared_ptr<arrow::Array> id_array;
  (void)builder.Finish(&id_array);
  std::vector<std::shared_ptr<arrow::Field>> fields{field};
  std::vector<std::shared_ptr<arrow::Array>> columns{id_array};
  for (int i = 0; i < batch->num_columns(); ++i) {
    fields.push_back(batch->schema()->field(i));
    columns.push_back(batch->column(i));
  }
  // Make does not compare column lengths, so the caller must pass exactly one id per row, in row
  // order.
  return arrow::RecordBatch::Make(arrow::schema(std::move(fields)), batch->num_rows(), std::move(columns));
}

ByteLegs ingested_byte_legs(const arrow::RecordBatch& scalar_batch, uint64_t vector_values,
                            const options::SupertableOptions& options) {
  ByteLegs legs;
  for (int i = 0; i < scalar_batch.num_columns(); ++i)
    legs.scalar += runtime_metrics::ingest::visible_array_bytes(*scalar_batch.column(i));
  legs.vector = 4 * vector_values;
  // These columns are already part of the scalar sum, so adding text to scalar would count them
  // twice.
  for (const auto& fts : options.fts_columns) {
    auto col = scalar_batch.GetColumnByName(fts.name);
    if (col) legs.text += runtime_metrics::ingest::visible_array_bytes(*col);
  }
  return legs;
}

// Sums capacities, not visible lengths: a ten-row slice of a large batch counts in full the
// buffers it holds. Arrow may leave a validity buffer null when a column has no nulls, hence the
// test.
uint64_t memory_bytes(const arrow::RecordBatch& batch) {
  uint64_t total = 0;
  for (const auto& col : batch.columns())
    for (const auto& buf : col->data()->buffers)
      if (buf) total += static_cast<uint64_t>(buf->capacity());
  return total;
}

}  // namespace korvel::supertable::vector_split
