// Spill sorting: a spilled column's partition files hold fixed-size little-endian records,
// unsorted; each partition is turned into a file of the same records ordered by
// (lex_rank[term_id], doc) so the finish can merge partitions term by term.
//
// Records (no header, no separators; a file's length is a multiple of the record size):
//   SpillRecord            12 bytes: u32 term_id | u32 doc | u32 tf
//   PositionalSpillRecord  20 bytes: u32 term_id | u32 doc | u32 tf | u64 run_offset
//                          (the offset is read as two u32 words: it is not 8-aligned)
// A partition no larger than the budget is sorted in memory; a larger one is cut into
// sorted chunk files "{stem}_sorted{k}.bin" that are then merged through a min-heap.
#pragma once
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "utils/io_error.h"
#include "utils/result.h"

namespace korvel::superfile::fts::spill {

using utils::IoError;

struct SpillRecord {
  uint32_t term_id;
  uint32_t doc;
  uint32_t tf;
};
static_assert(sizeof(SpillRecord) == 12);

struct PositionalSpillRecord {
  uint32_t term_id;
  uint32_t doc;
  uint32_t tf;
  uint32_t run_offset_lo;
  uint32_t run_offset_hi;
  uint64_t run_offset() const { return (uint64_t{run_offset_hi} << 32) | run_offset_lo; }
  void set_run_offset(uint64_t o) {
    run_offset_lo = static_cast<uint32_t>(o);
    run_offset_hi = static_cast<uint32_t>(o >> 32);
  }
};
static_assert(sizeof(PositionalSpillRecord) == 20);

// lex_rank[id] = position of term id among the column's terms in bytewise order;
// lex_order is its inverse.
struct LexRank {
  std::vector<uint32_t> rank;
  std::vector<uint32_t> order;
};
LexRank build_lex_rank(std::span<const std::string_view> terms);

// Sorts `ids` (indexes into `terms`) by their terms in bytewise order.
void sort_ids_bytewise(std::span<const std::string_view> terms, std::vector<uint32_t>& ids);

// Sorts records by (lex_rank[term_id], doc): comparison sort below 256 records, counting
// sort by rank (stable) plus per-run doc sorts otherwise. A term id outside `lex_rank` is
// an "invariant: " error.
template <class Rec>
Result<void, IoError> radix_sort_records_by_lex_rank(std::vector<Rec>& records,
                                                     std::span<const uint32_t> lex_rank);

// Sorts `chunk`, writes it to "{stem}_sorted{k}.bin" in `scratch_dir`, empties it (keeping
// capacity) and appends the path to `chunk_paths`.
template <class Rec>
Result<void, IoError> spill_sorted_chunk(std::vector<Rec>& chunk, const std::string& scratch_dir,
                                         const std::string& stem, uint32_t k,
                                         std::span<const uint32_t> lex_rank,
                                         std::vector<std::string>& chunk_paths);

// Writes the records of `partition_path` to `output_path` in sorted order, holding at most
// `budget_bytes` of records in memory. A length that is not a whole number of records is
// refused on both paths.
template <class Rec>
Result<void, IoError> sort_partition_to_file(const std::string& partition_path,
                                             const std::string& output_path, uint64_t budget_bytes,
                                             const std::string& scratch_dir, const std::string& stem,
                                             std::span<const uint32_t> lex_rank);

}  // namespace korvel::superfile::fts::spill
