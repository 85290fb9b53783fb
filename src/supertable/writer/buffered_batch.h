// BufferedBatch: one appended batch waiting for its commit. The record batch holds the
// id column (Decimal128(38, 0), no nulls) first, then the scalar and text columns;
// each declared vector column travels beside it as one contiguous row-major run of f32
// (rows x dim values), in declaration order. Immutable once buffered and shared by the
// shard builds that read it.
#pragma once
#include <arrow/type_fwd.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace korvel::supertable::writer {

// A read-only run of f32 values and the owner that keeps them alive. An appended
// batch's run is a view of the caller's Arrow values, so buffering copies no vector
// data; a slice shares its parent's memory; only a gather makes a new run.
class VectorRun {
 public:
  VectorRun(std::shared_ptr<const void> owner, std::span<const float> values)
      : owner_(std::move(owner)), values_(values) {}

  // A view of the array's values (its offset honoured).
  static std::shared_ptr<const VectorRun> of_array(std::shared_ptr<arrow::FloatArray> values);
  static std::shared_ptr<const VectorRun> of_owned(std::vector<float> values);
  // Values [start, start + count), on the same memory.
  std::shared_ptr<const VectorRun> slice(size_t start, size_t count) const {
    return std::make_shared<const VectorRun>(owner_, values_.subspan(start, count));
  }

  const float* data() const { return values_.data(); }
  size_t size() const { return values_.size(); }
  bool empty() const { return values_.empty(); }
  const float* begin() const { return values_.data(); }
  const float* end() const { return values_.data() + values_.size(); }
  operator std::span<const float>() const { return values_; }

 private:
  std::shared_ptr<const void> owner_;
  std::span<const float> values_;
};

struct BufferedBatch {
  std::shared_ptr<arrow::RecordBatch> batch;  // id column first
  uint64_t n_rows = 0;
  // One run per declared vector column, in declaration order.
  std::vector<std::shared_ptr<const VectorRun>> vectors;
};

}  // namespace korvel::supertable::writer
