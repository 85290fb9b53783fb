// A bound on how far a row can align with a query, from the row's 1-bit code alone.
//
// A code holds the signs of the row's rotated head: the first `dim` values of an
// orthonormal rotation of the zero-padded row. With Rq and Rx the rotated query and
// row, q·x = Σ_head Rq_i Rx_i + Σ_tail Rq_i Rx_i. A head value whose sign differs from
// the query's adds at most 0, the others at most |Rq_i| |Rx_i|, so the head sum is at
// most A·|Rx_head|, where A² sums Rq_i² over the values whose signs agree; the tail sum
// is at most B·|Rx_tail| with B² = |q|² − |Rq_head|². Over |Rx_head|² + |Rx_tail|² =
// |x|², that gives q·x ≤ |x| · √(A² + B²), for every row with those signs.
//
// Thread-safety: immutable after make(); shared by any number of threads.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace korvel::superfile::vector {

class SignBound {
 public:
  // `rotated` is the query's rotated head (the codes' rotation, dim values), `query`
  // the query itself. None for fewer than 8 values or a value that is not finite.
  static std::optional<SignBound> make(std::span<const float> rotated, std::span<const float> query);

  // At least √(A² + B²) for a code of ceil(dim/8) bytes: q·x ≤ |x| times this, up to
  // the rounding of the rotations (a few units in the sixth digit of |q| at most). A² is
  // summed in whole units, each nibble's part rounded up: at most dim/4 units over.
  float alignment_bound(const uint8_t* code) const;
  // Whether every bit of the code is clear (the code of a row holding a NaN).
  bool all_clear(const uint8_t* code) const;
  uint64_t dim() const { return dim_; }
  float query_norm() const { return query_norm_; }

 private:
  // At 256·j + b: A² of byte j of a code holding b, in units; 24 kB for 768 values,
  // so a row's 96 look-ups stay in the first-level cache.
  std::vector<uint8_t> table_;
  float unit_ = 1;     // the value of one table unit
  float tail_sq_ = 0;  // B², rounded up
  float query_norm_ = 0;
  uint64_t dim_ = 0;
};

}  // namespace korvel::superfile::vector
