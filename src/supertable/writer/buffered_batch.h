// BufferedBatch: one appended batch waiting for its commit. The record batch holds the
// id column (Decimal128(38, 0), no nulls) first, then the scalar and text columns;
// each declared vector column travels beside it as one contiguous row-major run of f32
// (rows x dim values), in declaration order. Immutable once buffered and shared by the
// shard builds that read it.
#pragma once
#include <arrow/type_fwd.h>

#include <cstdint>
#include <memory>
#include <vector>

namespace korvel::supertable::writer {

struct BufferedBatch {
  std::shared_ptr<arrow::RecordBatch> batch;  // id column first
  uint64_t n_rows = 0;
  // One run per declared vector column, in declaration order.
  std::vector<std::shared_ptr<const std::vector<float>>> vectors;
};

}  // namespace korvel::supertable::writer
