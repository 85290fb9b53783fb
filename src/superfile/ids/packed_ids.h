// The packed stable-id region: every row's 128-bit stable id in local doc order, so a
// reader can turn local doc ids into stable ids without decoding a Parquet page.
//
// Layout (little-endian; offsets from the region's first byte):
//   header   u32 n | u32 block size (1024) | u32 block count ceil(n/1024) | u32 0
//   u64 x block count: offset of each block's header
//   blocks, back to back, block 0 first; block b holds ids 1024*b .. min(1024*b+1023, n-1)
//     u64 min high half | u64 min low half | u8 high width | u8 low width
//     | u16 count | u32 0 | high deltas | low deltas
// Each id splits into its high (bits 64..127) and low (bits 0..63) halves read as
// unsigned 64-bit numbers; each half is stored as (half - block minimum) bit-packed at
// the width of the block's largest delta (0..64), value i at stream bits [i*w, i*w+w),
// least significant bit first, each stream ceil(count*w/8) bytes with zero padding.
// No magic, version, trailer or checksum; no ids encode to an empty region.
#pragma once
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "utils/result.h"
#include "utils/int128.h"

namespace korvel::superfile::ids {

// A stable id as its 128-bit two's-complement value.

inline constexpr uint32_t kBlockSize = 1024;

// Packs `ids` (16 little-endian bytes per id, local doc order; a trailing partial id is
// ignored). Cannot fail.
std::vector<uint8_t> encode_packed(std::span<const uint8_t> ids);

// A view of a packed region. The caller keeps the region's bytes alive while the handle
// is used; the handle never changes, so lookups from many threads need no lock.
class PackedIds {
 public:
  // Checks the header and the directory against `doc_count`.
  static Result<PackedIds, std::string> open(std::span<const uint8_t> region, uint64_t doc_count);
  // open, then checks every block's header and extent.
  static Result<PackedIds, std::string> parse(std::span<const uint8_t> region, uint64_t doc_count);

  // Appends one id per local, in the order of `locals` (any order, duplicates allowed).
  // False when a local is at or beyond the document count or a block is damaged; `out`
  // then has its length on entry.
  bool get_many(std::span<const uint32_t> locals, std::vector<StableId>& out) const;

  // Whether every id is above the one before it (local doc order is stable-id order).
  // Decodes every block; false for a damaged one.
  bool ascending() const;

  uint64_t doc_count() const { return doc_count_; }
  uint64_t block_count() const { return blocks_; }

 private:
  // get_many for a request of far fewer ids than blocks (about one id per block): each
  // id is read where it lies, in waves of a few dozen ids, each wave in passes
  // (directory entries, block headers, the two streams) that read what the pass before
  // prefetched, so the cache misses of different ids overlap instead of following one
  // another.
  bool get_sparse(std::span<const uint32_t> locals, std::vector<StableId>& out) const;
  std::span<const uint8_t> region_;
  uint64_t doc_count_ = 0;
  uint64_t blocks_ = 0;
};

}  // namespace korvel::superfile::ids
