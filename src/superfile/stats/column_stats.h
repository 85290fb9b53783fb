// Column kernels of the per-superfile statistics: minimum / maximum, sum and the
// HyperLogLog sketch of one Arrow column. Pure functions over immutable arrays; the
// results are freshly built and never keep the column's buffers alive.
//
// Orders: floats by IEEE 754 totalOrder (-NaN < -inf < ... < -0.0 < +0.0 < ... < +inf
// < +NaN, NaN never skipped), strings bytewise with a proper prefix first, decimals by
// their unscaled 128-bit value, temporal types by their stored integer.
#pragma once
#include <arrow/type_fwd.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace korvel::superfile::stats {

inline constexpr size_t kHllRegisters = 1024;  // precision 10

// (min, max) as one-element arrays of the column's exact type (null elements when the
// column has no non-null value); none for a type without statistics.
std::optional<std::pair<std::shared_ptr<arrow::Array>, std::shared_ptr<arrow::Array>>> column_min_max(
    const arrow::Array& column);
// One-element Int64 / UInt64 / Float64 total of the non-null values; none for other
// types and when an integer total leaves its result type.
std::shared_ptr<arrow::Array> column_sum(const arrow::Array& column);
// 1024 registers (XXH3-64 seed 0 of each non-null value's bytes); none for types
// without sketch input.
std::optional<std::vector<uint8_t>> column_hll(const arrow::Array& column);

// Orders two doubles / floats by IEEE 754 totalOrder (the order the statistics use).
bool total_order_le(double a, double b);
bool total_order_le(float a, float b);

}  // namespace korvel::superfile::stats
