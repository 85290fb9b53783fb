// 1-bit codes of rotated vectors and their scoring. A code has one bit per component
// (set when the component is > 0), ceil(d/8) bytes, least significant bit first. A
// query scores a code either exactly (the sum of the query's components with the sign
// each bit gives) or through a lookup table of 8-bit entries over groups of 4
// components, 64 codes at a time from a transposed block layout.
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <functional>
#include <span>
#include <vector>

#include "superfile/vector/vector_error.h"

namespace korvel::superfile::vector {

// Packs the sign bits (value > 0) of `x` into ceil(x.size()/8) bytes.
void pack_sign_bits(std::span<const float> x, std::span<uint8_t> out);

// The number of bits that differ between a[0..words) and b[0..words): with the POPCNT
// instruction where the switch allows it, else the portable count.
uint64_t xor_popcount(const uint64_t* a, const uint64_t* b, uint64_t words);
uint64_t xor_popcount_portable(const uint64_t* a, const uint64_t* b, uint64_t words);
uint64_t xor_popcount_popcnt(const uint64_t* a, const uint64_t* b, uint64_t words);
// out[i] = xor_popcount(codes + i·stride, b, words) for the n codes, the kernel chosen once.
void xor_popcounts(const uint64_t* codes, uint64_t stride, uint64_t n, const uint64_t* b, uint64_t words, uint32_t* out);
std::vector<uint8_t> pack_sign_bits(std::span<const float> x);

class BitQuantizer {
 public:
  explicit BitQuantizer(uint64_t dim);
  uint64_t dim() const { return dim_; }
  // Row v, entry k: +1 when bit k of v is set, else -1.
  const std::array<std::array<float, 8>, 256>& table() const { return *table_; }
  // Exact estimate of Σ s[d]·q[d] for one code; `total` is Σ q over the rotated query
  // (used only by the AVX-512 form). q holds at least dim values, code ceil(dim/8).
  float estimate_dot_rotated_with_total(std::span<const float> q, std::span<const uint8_t> code,
                                        float total) const;
  // The portable form.
  float estimate_dot_portable(std::span<const float> q, std::span<const uint8_t> code) const;

 private:
  std::shared_ptr<const std::array<std::array<float, 8>, 256>> table_;
  uint64_t dim_;
};

// The AVX-512 form of the exact estimate: 2·(Σ q over set bits) − total.
float estimate_dot_rotated_avx512(std::span<const float> q, std::span<const uint8_t> code, uint64_t dim,
                                  float total);

// The 1-bit codes of a set of rows kept 16 at a time, one 16-bit mask of rows per
// component, so one pass takes the exact estimate of 16 rows against a rotated query:
// estimates(q, total, out) sets out[i] to quantizer.estimate_dot_rotated_with_total(q,
// code i, total) bit for bit (the same adds per lane, folded as the one-row form folds
// its lanes), and +inf for a code that is not ceil(dim/8) bytes. Without AVX-512, or for
// a dimension not a multiple of 16, it is that call per row.
class BitCodeBlocks {
 public:
  BitCodeBlocks(const BitQuantizer& quantizer, std::span<const std::span<const uint8_t>> codes);
  size_t size() const { return codes_.size(); }
  // q holds at least dim values; out.size() must be size().
  void estimates(std::span<const float> q, float total, std::span<float> out) const;

 private:
  const BitQuantizer* quantizer_;
  std::vector<std::span<const uint8_t>> codes_;
  std::vector<uint8_t> whole_;     // per row: its code has the length of the dimension
  bool blocked_ = false;
  std::vector<uint16_t> masks_;    // per block of 16 rows, dim masks
};

// A query turned into a table of 8-bit entries for block scoring.
struct LutQuery {
  std::vector<int8_t> table;  // groups × 16 entries
  uint64_t groups = 0;        // ceil(d/4)
  float scale = 0;            // value of one table unit
  int32_t bound = 0;          // Σ over groups of the largest |entry|

  static LutQuery make(std::span<const float> q);
  // True when no block accumulator can leave the 16-bit range.
  bool within_bound() const { return bound <= 32767; }
};

// The transposed layout of `count` codes of `n` bytes: blocks of 64 codes, byte column
// c of a block as 64 consecutive bytes; missing codes of the last block are zero.
std::vector<uint8_t> build_transposed_code_cache(std::span<const uint8_t> codes, uint64_t count, uint64_t n);

// Scores the 64 codes of one block (n·64 bytes). All forms compute the same integers.
void score_code_block64_transposed_scalar(const uint8_t* block, uint64_t n, const LutQuery& lut, float* out);
void score_code_block64_transposed_avx2(const uint8_t* block, uint64_t n, const LutQuery& lut, float* out);
void score_code_block64_transposed_avx512(const uint8_t* block, uint64_t n, const LutQuery& lut, float* out);

// Scores every whole block of a cache with the best kernel the switches allow and
// hands each block's 64 scores to the callback with the index of its first code.
VResult<void> for_each_code_block_scores(std::span<const uint8_t> cache, uint64_t n, const LutQuery& lut,
                                         const std::function<void(uint64_t, const float*)>& callback);

// The block kernel for_each_code_block_scores uses, for callers that score blocks in a
// loop of their own; none when `lut` is too short for codes of n bytes.
using CodeBlockKernel = void (*)(const uint8_t* block, uint64_t n, const LutQuery& lut, float* out);
std::optional<CodeBlockKernel> code_block_kernel(uint64_t n, const LutQuery& lut);

// Warns once per process that the lookup-table path was refused for a query shape.
void lut_overflow_fallback_warn_once(uint64_t groups);

}  // namespace korvel::superfile::vector
