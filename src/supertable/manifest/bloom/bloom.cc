/*
 * Builds, queries, serializes and folds a block-based bloom filter. Insert and lookup share probe,
 * so a term sets and tests the same bits; the block is chosen by masking the hash with the block
 * count less one. That is why the count has to stay a power of two. freeze moves the builder's
 * words into an immutable Bloom, which ends the builder's use.
 */
#include "supertable/manifest/bloom/bloom.h"

#include <xxhash.h>

#include <array>
#include <bit>

#include "supertable/manifest/encoding/decode_error.h"
#include "utils/le_bytes.h"

namespace korvel::supertable::manifest::bloom {

namespace {

struct Probe {
  uint32_t block_hi;  // (h >> 32), to be masked
  std::array<uint64_t, 8> mask{};
};

// Each of the four positions uses its low six bits for the bit and the next three for the word:
// 130 gives word 2, bit 2. Positions may coincide, so a term can set fewer than four bits.
Probe probe(std::span<const uint8_t> term) {
  uint64_t h = XXH3_64bits(term.data(), term.size());
  Probe p;
  p.block_hi = static_cast<uint32_t>(h >> 32);
  uint64_t d = h * 0x9E3779B97F4A7C15ull;
  uint64_t step = d >> 32;
  for (uint64_t i = 0; i < 4; ++i) {
    uint64_t pi = d + i * step;
    p.mask[(pi >> 6) & 7] |= uint64_t{1} << (pi & 63);
  }
  return p;
}

bool is_pow2(uint64_t v) { return v != 0 && (v & (v - 1)) == 0; }

}  // namespace

BloomBuilder::BloomBuilder(uint32_t blocks) {
  if (blocks == 0) blocks = 1;
  blocks = std::bit_ceil(blocks);
  words_.assign(size_t{blocks} * 8, 0);
  mask_ = blocks - 1;
}

void BloomBuilder::insert(std::span<const uint8_t> term) {
  Probe p = probe(term);
  size_t base = size_t{p.block_hi & mask_} * 8;
  for (size_t w = 0; w < 8; ++w) words_[base + w] |= p.mask[w];
}

Bloom BloomBuilder::freeze() && {
  return Bloom(std::make_shared<const std::vector<uint64_t>>(std::move(words_)), mask_);
}

uint32_t BloomBuilder::blocks_for_terms(uint64_t n) {
  // Rounds up to whole hundreds of terms: 250 terms want 3 blocks and get 4.
  uint64_t want = (n + 99) / 100;
  if (want <= 1) return 1;
  if (want >= 1024) return 1024;
  return static_cast<uint32_t>(std::bit_ceil(want));
}

bool Bloom::contains(std::span<const uint8_t> term) const {
  Probe p = probe(term);
  size_t base = size_t{p.block_hi & mask_} * 8;
  const auto& w = *words_;
  for (size_t i = 0; i < 8; ++i)
    if ((w[base + i] & p.mask[i]) != p.mask[i]) return false;
  return true;
}

std::vector<uint8_t> Bloom::to_bytes() const {
  std::vector<uint8_t> out;
  out.reserve(words_->size() * 8);
  for (uint64_t w : *words_) utils::le::put_u64(out, w);
  return out;
}

std::optional<Bloom> Bloom::from_bytes(std::span<const uint8_t> bytes) {
  if (bytes.empty() || bytes.size() % 64 != 0) return std::nullopt;
  uint64_t blocks = bytes.size() / 64;
  if (!is_pow2(blocks) || blocks > (uint64_t{1} << 32)) return std::nullopt;
  std::vector<uint64_t> words(bytes.size() / 8);
  for (size_t i = 0; i < words.size(); ++i) words[i] = utils::le::load_u64(bytes.data() + 8 * i);
  return Bloom(std::make_shared<const std::vector<uint64_t>>(std::move(words)), static_cast<uint32_t>(blocks - 1));
}

std::optional<Bloom> Bloom::folded_to(uint32_t t) const {
  if (t == 0 || !is_pow2(t) || t > blocks()) return std::nullopt;
  if (t == blocks()) return *this;
  std::vector<uint64_t> out(size_t{t} * 8, 0);
  const auto& w = *words_;
  for (size_t b = 0; b < blocks(); ++b) {
    // Folding 8 blocks to 2 merges block 5 into block 5 & 1 = 1, the block a lookup with the
    // smaller mask picks. Combining with OR keeps every set bit, at the price of more false
    // positives.
    size_t dst = (b & (t - 1)) * 8;
    for (size_t i = 0; i < 8; ++i) out[dst + i] |= w[b * 8 + i];
  }
  return Bloom(std::make_shared<const std::vector<uint64_t>>(std::move(out)), t - 1);
}

}  // namespace korvel::supertable::manifest::bloom
