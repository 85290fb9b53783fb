// Term postings bodies: how one term of one column is stored.
//
//   df = 1, column without positions                  inline {doc, tf}
//   df = 1, positional, tf = 1, position < 2^30        inline {doc, position}
//   other df = 1, and 2 <= df <= 128                   short-form body (positions in its tail)
//   df >= 129                                          block-form body below; positions
//                                                      stream in the positions section
// Block-form body (little-endian):
//   TermHeader   u32 df | u64 term_offset | u32 postings_length | u32 block_count
//                positional: | u64 term_positions_offset | u32 term_positions_length
//                (20 bytes, 32 positional; the two offsets are filled by the term writer)
//   skip table   per block: u32 last_doc | u16 block_len | f32 block_max
//                positional: | u32 positions_at          (10 bytes, 14 positional)
//   blocks       the encoded 128-posting blocks back to back
//   coarse table per 32 blocks: f32 group_max | u32 group_offset (from the body start)
// block_max bounds the BM25 contribution tf*idf / (tf + k1*((1-b) + qlen*b/avgdl)) of the
// block's postings with lengths quantised to 4 significant bits, computed in f32 in that
// order (the reader relies on the exact bits; this file builds with -ffp-contract=off).
#pragma once
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "superfile/fts/posting.h"
#include "utils/io_error.h"
#include "utils/le_bytes.h"
#include "utils/result.h"
#include "utils/terms/term_blocks.h"

namespace korvel::superfile::fts::term_body {

using utils::IoError;
using utils::terms::DictEntry;

inline constexpr uint32_t kInlinePositionLimit = 1u << 30;
inline constexpr uint32_t kPatchedMaxDf = 16384;
inline constexpr uint32_t kCoarseGroup = 32;

// (document id, term frequency)
using Posting = std::pair<uint32_t, uint32_t>;

// Per-column statistics handed to the encoder.
struct ColumnStats {
  std::span<const uint32_t> doc_lengths;
  float k1 = 1.2f;
  float b = 0.75f;
  float avgdl = 0.0f;
  uint32_t n = 0;  // documents with at least one token in the column
};

// A term's positions: none, the builder's varint runs back to back, or decoded values
// with per-posting start indexes. Values are in run form (first position, then gaps).
struct TermPositions {
  enum class Kind { None, Run, Decoded } kind = Kind::None;
  std::span<const uint8_t> run;
  std::span<const uint32_t> decoded;
  std::span<const uint64_t> starts;
};

// Durations and counters of one finish.
struct FinishProfile {
  using Dur = std::chrono::nanoseconds;
  bool enabled = false;
  Dur encode_total{}, block_build{}, meta_write{}, skip_write{}, block_write{}, dict_insert{};
  Dur partition_flush{}, lex_rank{}, partition_sort{}, mmap_open{}, scratch_cleanup{};
  Dur postings_close{}, dict_close{}, doc_lengths_emit{}, blob_copy{};
  uint64_t calls = 0, df1 = 0, short_terms = 0, pfor = 0;

  // Adds the encode durations and the counters of `other`.
  void absorb(const FinishProfile& other);
};

// Reusable buffers of one encoding thread.
struct TermScratch {
  std::vector<uint32_t> docs, tfs;
  std::vector<float> block_max;
  std::vector<posting::EncodedBlock> blocks;
  std::vector<uint8_t> term_bytes;
  std::vector<uint32_t> positions_at;
  std::vector<uint8_t> positions_bytes;
  std::vector<uint32_t> decoded;   // run form values of all postings
  std::vector<uint32_t> group_runs;
  std::vector<uint64_t> starts;        // per posting: index of its first value in decoded
  std::vector<uint32_t> group_values;  // the values of one positions group
  std::vector<uint8_t> group_bytes;    // a short-form body's positions tail
  posting::PackScratch pack;
};

struct EncodedTerm {
  enum class Kind { Entry, Short, Blocks } kind = Kind::Entry;
  DictEntry entry;  // Entry only
};

// BM25 length quantisation: lengths below 16 unchanged, else the 4 most significant bits.
uint32_t quantize_length(uint32_t len);

// The block-max bound of one posting (f32, fixed order of operations).
float posting_score_bound(uint32_t tf, uint32_t doc_len, float idf, const ColumnStats& stats);

// idf = ln((N - df + 0.5)/(df + 0.5) + 1), in f64, rounded to f32.
float term_idf(uint32_t n, uint32_t df);

// Encodes one term. Bodies land in `scratch.term_bytes` (and, for positional block-form
// terms, `scratch.positions_bytes`) until the next call.
Result<EncodedTerm, IoError> encode_term_timed(std::span<const Posting> postings,
                                               const TermPositions& positions,
                                               const ColumnStats& stats, bool positional,
                                               FinishProfile& profile, TermScratch& scratch);

// ---- decoding of the block form (for readers and tests) ----

struct SkipEntry {
  uint32_t last_doc = 0;
  uint16_t block_len = 0;
  float block_max = 0;
  uint32_t positions_at = 0;
};
struct CoarseEntry {
  float group_max = 0;
  uint32_t group_offset = 0;
};
// The header of a block-form body with its layout checked (header, skip table, blocks
// and coarse table fill the body exactly), without copying the per-block tables: the
// skip entries are read in place. What BlockBody::parse checks, without allocating.
struct BlockBodyLayout {
  uint32_t df = 0;
  uint64_t term_offset = 0;
  uint32_t postings_length = 0;
  uint32_t block_count = 0;
  uint64_t term_positions_offset = 0;
  uint32_t term_positions_length = 0;
  size_t header_len = 0;
  size_t skip_len = 0;
  uint64_t blocks_at = 0;  // the first block, from the body start
  uint64_t coarse_at = 0;  // the coarse table, from the body start

  static std::optional<BlockBodyLayout> parse(std::span<const uint8_t> body, bool positional);
  // The header's checks alone (lengths, block count against df, room for the skip and
  // coarse tables): the skip table is then safe to read, but its block lengths are not
  // checked yet. Readers that walk the skip table anyway finish with walk_skips.
  static std::optional<BlockBodyLayout> parse_header(std::span<const uint8_t> body, bool positional);
  // Walks the skip table once, calling visit(k, entry, block_start) for every entry
  // (block_start from the body start), and finishes the layout check: false, after every
  // entry was visited, when the blocks and coarse table do not fill the body. Sets coarse_at.
  template <class Visit>
  bool walk_skips(std::span<const uint8_t> body, Visit&& visit);
  // Skip entry k (< block_count) of `body`, the body this layout was parsed from. Inline:
  // a cursor's build reads every entry of its term's table.
  SkipEntry skip(std::span<const uint8_t> body, uint32_t k) const {
    const uint8_t* e = body.data() + header_len + uint64_t{k} * skip_len;
    return SkipEntry{utils::le::load_u32(e), utils::le::load_u16(e + 4), utils::le::load_f32(e + 6),
                     skip_len == 14 ? utils::le::load_u32(e + 10) : 0u};
  }
  // Entries of the coarse table: one per kCoarseGroup blocks.
  uint64_t coarse_count() const { return (uint64_t{block_count} + kCoarseGroup - 1) / kCoarseGroup; }
};

template <class Visit>
bool BlockBodyLayout::walk_skips(std::span<const uint8_t> body, Visit&& visit) {
  uint64_t off = blocks_at;
  for (uint32_t k = 0; k < block_count; ++k) {
    const SkipEntry e = skip(body, k);
    visit(k, e, off);
    off += e.block_len;
  }
  if (off + 8 * coarse_count() != body.size()) return false;
  coarse_at = off;
  return true;
}

// The layout with its per-block tables copied out.
struct BlockBody : BlockBodyLayout {
  std::vector<SkipEntry> skips;
  std::vector<CoarseEntry> coarse;
  std::vector<size_t> block_offsets;  // from the body start

  // Parses a whole block-form body; none when any length or offset is out of range.
  static std::optional<BlockBody> parse(std::span<const uint8_t> body, bool positional);
};

// Decodes every posting of a block-form body (and its positions, when `positions_stream`
// is given) into absolute positions per posting; none when anything does not decode.
struct DecodedTerm {
  std::vector<Posting> postings;
  std::vector<std::vector<uint32_t>> positions;
};
std::optional<DecodedTerm> decode_block_body(std::span<const uint8_t> body, bool positional,
                                             std::span<const uint8_t> positions_stream = {});

}  // namespace korvel::superfile::fts::term_body
