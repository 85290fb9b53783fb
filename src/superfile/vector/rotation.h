// RandomRotation: the seeded rotation applied before vectors are reduced to 1-bit or
// 4-bit codes. Three stages of random signs and Walsh–Hadamard transforms on the
// zero-padded power-of-two space ("padded"), or, for the 4-bit walk plane, six stages
// of permutation, signs and blockwise transforms that keep the dimension ("blocked").
// Writers and readers rebuild it from (dim, seed); it is never stored, so the draws
// below are part of every stored code's format.
//
// Thread-safety: shared read-only by any number of threads; each thread rotates in its
// own scratch buffer; the blocked state is built once, on first use.
#pragma once
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "superfile/vector/vector_error.h"

namespace korvel::superfile::vector {

// The dimension-preserving rotation's stages.
struct BlockedState {
  std::vector<uint64_t> blocks;             // dim as powers of two, largest first
  std::vector<std::vector<uint32_t>> perms;  // 6 permutations of 0..dim
  std::vector<std::vector<float>> signs;     // 6 stages of dim signs

  static BlockedState build(uint64_t dim, uint64_t padded, uint64_t seed);
};

class RandomRotation {
 public:
  // A dim above the largest column dimension draws nothing and gives a rotation whose
  // rotates all fail (usable() is false).
  RandomRotation(uint64_t dim, uint64_t seed);
  RandomRotation(const RandomRotation&) = delete;
  RandomRotation& operator=(const RandomRotation&) = delete;

  uint64_t dim() const { return dim_; }
  uint64_t padded() const { return padded_; }
  uint64_t seed() const { return seed_; }
  bool usable() const { return padded_ != 0; }
  const std::vector<std::vector<float>>& signs() const { return signs_; }

  // The padded rotation: x and out both hold exactly dim values.
  VResult<void> rotate_into(std::span<const float> x, std::span<float> out) const;
  // The blocked rotation, in place; x holds exactly dim values.
  VResult<void> rotate_blocked(std::span<float> x) const;
  // The blocked state (built on first use).
  const BlockedState& blocked() const;

 private:
  std::vector<std::vector<float>> signs_;  // 3 stages of `padded` signs
  uint64_t dim_;
  uint64_t padded_;
  uint64_t seed_;
  mutable std::once_flag blocked_once_;
  mutable std::unique_ptr<BlockedState> blocked_;
};

// The rotation of (dim, seed), shared: the last few pairs asked for are kept, so builds
// that each rotate a handful of rows (one per cell) draw the signs once, not per build.
std::shared_ptr<const RandomRotation> shared_rotation(uint64_t dim, uint64_t seed);

// Unnormalised in-place Walsh–Hadamard transform of a power-of-two length.
void walsh_hadamard(float* v, size_t len);

}  // namespace korvel::superfile::vector
