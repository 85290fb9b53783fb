// ChaChaRng: the seedable random generator of k-means, rotations and reservoir samples.
// ChaCha with 12 rounds, constant "expand 32-byte k", a 256-bit key expanded from a
// 64-bit seed by PCG32 steps, a 64-bit block counter from 0 and stream 0. Equal seeds
// give equal streams on every machine; stored codes depend on that, so the draws below
// are frozen by golden tests.
#pragma once
#include <array>
#include <cstdint>

namespace korvel::superfile::vector {

// One ChaCha block: `double_rounds` double rounds over the 16 input words, then the
// input added back (exposed for the known-answer test of the core).
void chacha_block(const uint32_t in[16], int double_rounds, uint32_t out[16]);

class ChaChaRng {
 public:
  // Key from the seed: eight PCG32 outputs.
  explicit ChaChaRng(uint64_t seed);

  // The next key-stream word.
  uint32_t next_u32();
  // Two consecutive words, the first as the low half.
  uint64_t next_u64();
  // A uniform index in [0, n) (n > 0), by the widening-multiply rule with one
  // extra draw when the low half falls in the biased zone.
  uint64_t uniform_index(uint64_t n);
  // (next_u64() >> 11) × 2^-53, in [0, 1).
  double uniform_double();
  // A standard-normal draw (Ziggurat), see chacha_rng.cc.
  float standard_normal();

 private:
  void refill();
  std::array<uint32_t, 8> key_{};
  uint64_t counter_ = 0;
  std::array<uint32_t, 16> block_{};
  int index_ = 16;  // next unread word of block_
};

}  // namespace korvel::superfile::vector
