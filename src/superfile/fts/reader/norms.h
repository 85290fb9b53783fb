// Column norms: the BM25 length normalisation of every document of one full-text column,
// as a one-byte length code per document and a 256-entry table of k1*(1-b+b*len/avgdl)
// per code. Built once per column from the stored u16 doc-length array and shared,
// immutable, by every query of a reader family. Code and table arithmetic are bit-exact
// with the writer's stored score bounds (single precision, fixed order of operations).
#pragma once
#include <array>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

namespace korvel::superfile::fts::reader {

// The length code of a document length: below 16 itself, else 3 mantissa bits under the
// leading one (codes 16..111).
uint8_t length_code(uint32_t len);
// The smallest length with code j (wrapping u32 arithmetic for codes that never occur).
uint32_t code_length(uint32_t j);
// ((len(j) * b) / avgdl + (1 - b)) * k1 for every code; k1 everywhere when avgdl <= 0/NaN.
std::array<float, 256> build_norm_table(float k1, float b, float avgdl);

// The smallest f32 above x (+-0 -> the smallest subnormal; +inf and NaN unchanged).
// Inline: a cursor's build takes it for every block bound.
inline float next_up(float x) {
  if (std::isnan(x) || x == std::numeric_limits<float>::infinity()) return x;
  if (x == 0.0f) return std::bit_cast<float>(uint32_t{1});
  const uint32_t u = std::bit_cast<uint32_t>(x);
  return std::bit_cast<float>(x > 0 ? u + 1 : u - 1);
}
// The largest f32 below x (+-0 -> -smallest subnormal; -inf and NaN unchanged).
float next_down(float x);

struct NormTable {
  std::shared_ptr<const std::vector<uint8_t>> codes;  // per blob document id, or empty
  std::shared_ptr<const std::array<float, 256>> norms;
  float avgdl = 0.0f;
  uint8_t min_code = 0;
  uint8_t max_code = 0;

  // No codes, every norm 0.
  static NormTable empty();
};

struct ColumnNorms {
  NormTable table;
  uint64_t total_len = 0;
  uint64_t docs_with_tokens = 0;  // N of the idf
  float bound_scale = 1.0f;

  // The norm of document d (code 0 past the end of the codes).
  float norm(uint32_t d) const {
    const auto& c = *table.codes;
    return (*table.norms)[d < c.size() ? c[d] : 0];
  }
  // Starts loading d's code: a phrase's candidate bound reads the codes of a window's
  // few surviving candidates, each a likely cache miss, one after another.
  void prefetch(uint32_t d) const {
    const auto& c = *table.codes;
    if (d < c.size()) __builtin_prefetch(c.data() + d);
  }
  // Norms over the same codes under new parameters; bound_scale grows by the largest
  // ratio (old + 1) / (new + 1) over the codes present.
  ColumnNorms rescored(float old_k1, float old_b, float new_k1, float new_b) const;
  // Base norms from little-endian u16 lengths (the CRC is checked by the caller).
  static ColumnNorms from_lengths(std::span<const uint8_t> le_u16, uint32_t n_docs, float k1, float b,
                                  float avgdl);
  static std::shared_ptr<const ColumnNorms> empty();
};

// A cell filled at most once; the first installation wins.
// A filled cell is read without its lock: every cursor build of every unit asks for it,
// and its content never changes once set.
class NormCell {
 public:
  std::shared_ptr<const ColumnNorms> get() const {
    if (filled_.load(std::memory_order_acquire)) return value_;
    std::lock_guard<std::mutex> g(mu_);
    return value_;
  }
  // The filled cell's norms without a count of their own (they live as long as the
  // cell); null while empty.
  const ColumnNorms* peek() const { return filled_.load(std::memory_order_acquire) ? value_.get() : nullptr; }
  // Installs `v` unless filled; returns the cell's content.
  std::shared_ptr<const ColumnNorms> install(std::shared_ptr<const ColumnNorms> v) {
    std::lock_guard<std::mutex> g(mu_);
    if (!value_ && v) {
      value_ = std::move(v);
      filled_.store(true, std::memory_order_release);
    }
    return value_;
  }
  // Held by whoever reads the lengths to fill the cell, so that a second reader waits
  // for the first one's bytes instead of asking storage for them again.
  std::mutex& fill_mutex() const { return fill_mu_; }

 private:
  mutable std::mutex mu_;
  mutable std::mutex fill_mu_;
  std::atomic<bool> filled_{false};
  std::shared_ptr<const ColumnNorms> value_;
};

// ln((N - df + 0.5) / (df + 0.5) + 1) in f64, rounded to f32.
float local_idf(uint64_t n, uint64_t df);

}  // namespace korvel::superfile::fts::reader
