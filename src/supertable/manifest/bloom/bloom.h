// Split-block bloom filter over the full-text terms of one column. A term hashes once
// (XXH3-64, seed 0); bits 32..63 pick one 64-byte block, and four probes derived from
// the hash set four bits inside it, so an insert or a lookup touches one cache line.
// Byte form: the 64-bit words in order, little-endian; 64 bytes per block; the block
// count is a power of two. Folding to fewer blocks keeps every inserted term present.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace korvel::supertable::manifest::bloom {

class Bloom;

// A filter being filled by one thread; `freeze` turns it into a shared Bloom.
class BloomBuilder {
 public:
  // `blocks` must be a power of two, at least 1 (other values are rounded up).
  explicit BloomBuilder(uint32_t blocks);
  void insert(std::span<const uint8_t> term);
  void insert(std::string_view term) {
    insert(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(term.data()), term.size()));
  }
  Bloom freeze() &&;

  // Blocks for a column of `n_terms` distinct terms: next power of two of
  // ceil(n / 100), clamped to 1..=1024.
  static uint32_t blocks_for_terms(uint64_t n_terms);

 private:
  std::vector<uint64_t> words_;
  uint32_t mask_;
};

// Immutable; copies share the words.
class Bloom {
 public:
  bool contains(std::span<const uint8_t> term) const;
  bool contains(std::string_view term) const {
    return contains(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(term.data()), term.size()));
  }
  std::vector<uint8_t> to_bytes() const;
  // None unless the length is a positive multiple of 64 with a power-of-two quotient.
  static std::optional<Bloom> from_bytes(std::span<const uint8_t> bytes);
  // None unless 1 <= target <= blocks and target is a power of two.
  std::optional<Bloom> folded_to(uint32_t target_blocks) const;

  uint32_t blocks() const { return mask_ + 1; }
  const std::vector<uint64_t>& words() const { return *words_; }
  bool operator==(const Bloom& o) const { return mask_ == o.mask_ && *words_ == *o.words_; }

 private:
  friend class BloomBuilder;
  Bloom(std::shared_ptr<const std::vector<uint64_t>> w, uint32_t mask) : words_(std::move(w)), mask_(mask) {}
  std::shared_ptr<const std::vector<uint64_t>> words_;
  uint32_t mask_;
};

}  // namespace korvel::supertable::manifest::bloom
