// The postings block codec: up to 128 (document id, term frequency) pairs of one term,
// ascending by document, encoded as one block in the plain, bitset or patched form.
//
// Lane packing (LanePack128): 128 u32 values at width w (0..32) in 16 x w bytes. Value
// x[4i+j] goes to lane j at bits i*w .. i*w+w-1 of that lane's LSB-first bit stream; word
// k of lane j is stored little-endian at byte 16k + 4j.
//
// Block header, one u32 (bitset form: a second u32 `base`):
//   bits 0-6 count-1 | 7-12 doc width | 13-18 tf width | 19-23 doc exceptions |
//   24-25 kind (0 plain, 1 bitset, 2 patched) | 26-30 tf exceptions | 31 zero
// Layouts (n = count; base = previous block's last doc, 0 for a term's first block):
//   plain    header(4) | lane_pack_deltas(ids from base; slots n..127 repeat the last id)
//            | lane_pack(tfs; slots n..127 zero)
//   bitset   header(8, base = first & ~63) | 8 x ((last-base)/64 + 1) bytes, doc d is bit
//            d-base (LSB-first in little-endian u64 words) | lane_pack(tfs)
//   patched  header(4) | lane_pack(low bits of gaps; gap0 = first-base) | doc exceptions
//            | tf exceptions | lane_pack(low bits of tfs)
// An exception is a position byte then the varint of value >> width. The tf payload is
// always the block's last 16 x tf_bits bytes.
//
// Decoders take exactly the block's bytes and refuse anything the encoder cannot have
// written with a message, reading nothing outside the block.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "superfile/bits/exceptions.h"
#include "utils/le_bytes.h"
#include "utils/result.h"

namespace korvel::superfile::fts::posting {

inline constexpr uint32_t BLOCK_LEN = 128;

enum BlockKind : uint8_t { kPlain = 0, kBitset = 1, kPatched = 2 };

// Lane packing of exactly 128 values.
void lane_pack(const uint32_t* values, uint32_t width, uint8_t* out);
void lane_unpack(const uint8_t* payload, uint32_t width, uint32_t* out);
// The same, one value at a time (widths 0..32; the reference of the fast form).
void lane_unpack_portable(const uint8_t* payload, uint32_t width, uint32_t* out);
void lane_pack_deltas(uint32_t initial, const uint32_t* values, uint32_t width, uint8_t* out);
void lane_unpack_deltas(uint32_t initial, const uint8_t* payload, uint32_t width, uint32_t* out);
// out[i] = initial + out[0] + ... + out[i] over 128 values, wrapping.
void running_sums(uint32_t initial, uint32_t* out);
// running_sums, returning whether out[0..n) rise strictly (no step wraps); the check
// rides on the sums' own pass. Takes the AVX2 form where the process allows it; both
// forms give the same sums and the same answer.
bool running_sums_rising(uint32_t initial, uint32_t* out, uint32_t n);
bool running_sums_rising_sse2(uint32_t initial, uint32_t* out, uint32_t n);
// Requires AVX2 at run time.
bool running_sums_rising_avx2(uint32_t initial, uint32_t* out, uint32_t n);
uint32_t lane_width(const uint32_t* values);
uint32_t lane_width_deltas(uint32_t initial, const uint32_t* values);

// The ids base + i of the set bits i of n_bytes bitset bytes (LSB-first), ascending, into
// out; none when there are more than `cap`. Takes the AVX2 form where the process allows
// it; both forms give the same ids. Writes only below out + cap.
std::optional<uint32_t> bitset_ids(const uint8_t* bits, size_t n_bytes, uint32_t base, uint32_t* out, size_t cap);
std::optional<uint32_t> bitset_ids_scalar(const uint8_t* bits, size_t n_bytes, uint32_t base, uint32_t* out,
                                          size_t cap);
// Requires AVX2 at run time.
std::optional<uint32_t> bitset_ids_avx2(const uint8_t* bits, size_t n_bytes, uint32_t base, uint32_t* out,
                                        size_t cap);

// Reusable buffers of the block and positions encoders.
struct PackScratch {
  bits::ExceptionPlan doc_plan;
  bits::ExceptionPlan tf_plan;
  std::vector<bits::Exception> work;
  std::vector<uint32_t> list_a;  // positions: first positions
  std::vector<uint32_t> list_b;  // positions: differences
};

struct EncodedBlock {
  std::vector<uint8_t> bytes;
  uint32_t last_doc = 0;
  uint32_t max_tf = 0;
};

// Encodes 1..128 postings. `prev` is the previous block's last doc of the same term.
// Errors are programming faults of the caller (empty block, length mismatch, > 128).
Result<EncodedBlock, std::string> encode_block(std::span<const uint32_t> doc_ids,
                                               std::span<const uint32_t> tfs,
                                               std::optional<uint32_t> prev, bool allow_patched,
                                               PackScratch& scratch);

struct BlockHeader {
  uint32_t base = 0;
  uint8_t count = 0;  // 1..128
  uint8_t doc_bits = 0;
  uint8_t tf_bits = 0;
  uint8_t kind = 0;
  uint8_t doc_exceptions = 0;
  uint8_t tf_exceptions = 0;
  uint8_t header_len = 4;

  // Parses the header; `bytes` must hold it (4 bytes, 8 for the bitset form).
  static Result<BlockHeader, std::string> parse(std::span<const uint8_t> bytes,
                                                std::optional<uint32_t> prev);
  // The same without a message (`prev` 0 for a term's first block): readers parse a
  // header per block decoded and parse again only to report a failure.
  static std::optional<BlockHeader> peek(std::span<const uint8_t> bytes, uint32_t prev) {
    if (bytes.size() < 4) return std::nullopt;
    const uint32_t w = utils::le::load_u32(bytes.data());
    BlockHeader h;
    h.count = static_cast<uint8_t>((w & 0x7F) + 1);
    h.doc_bits = static_cast<uint8_t>((w >> 7) & 0x3F);
    h.tf_bits = static_cast<uint8_t>((w >> 13) & 0x3F);
    h.doc_exceptions = static_cast<uint8_t>((w >> 19) & 0x1F);
    h.kind = static_cast<uint8_t>((w >> 24) & 0x3);
    h.tf_exceptions = static_cast<uint8_t>((w >> 26) & 0x1F);
    if (h.kind == kBitset) {
      if (bytes.size() < 8) return std::nullopt;
      h.base = utils::le::load_u32(bytes.data() + 4);
      h.header_len = 8;
    } else {
      h.base = prev;
      h.header_len = 4;
    }
    return h;
  }
};

// Decodes ids and tfs into 128-slot outputs; returns the block's count. With `rising`,
// also tells whether the block's ids rise strictly (checked while they are summed).
Result<uint32_t, std::string> decode_block(std::span<const uint8_t> bytes, const BlockHeader& h,
                                           std::span<uint32_t> docs, std::span<uint32_t> tfs,
                                           bool* rising = nullptr);
Result<uint32_t, std::string> decode_block_doc_ids(std::span<const uint8_t> bytes,
                                                   const BlockHeader& h, std::span<uint32_t> docs,
                                                   bool* rising = nullptr);
// Ids of a patched block; returns the byte position just after the doc exceptions.
Result<size_t, std::string> decode_patched_doc_ids(std::span<const uint8_t> bytes,
                                                   const BlockHeader& h, std::span<uint32_t> docs,
                                                   bool* rising = nullptr);
// Term frequencies with exceptions applied.
Result<void, std::string> decode_block_tfs(std::span<const uint8_t> bytes, const BlockHeader& h,
                                           std::span<uint32_t> tfs);
// Term frequencies of a patched block whose tf exceptions start at `pos` (where
// decode_patched_doc_ids stopped), without reading the doc exceptions again.
Result<void, std::string> decode_patched_tfs(std::span<const uint8_t> bytes, const BlockHeader& h, size_t pos,
                                             std::span<uint32_t> tfs);
// The packed tf payload without exceptions.
Result<void, std::string> unpack_tfs(std::span<const uint8_t> bytes, const BlockHeader& h,
                                     std::span<uint32_t> tfs);
// One tf read straight from the payload (plain and bitset forms).
Result<uint32_t, std::string> bitset_tf_at(std::span<const uint8_t> bytes, const BlockHeader& h,
                                           uint32_t index);
// One tf of any block form: a patched block's exceptions are walked, not applied, for
// the one index asked for.
Result<uint32_t, std::string> tf_at(std::span<const uint8_t> bytes, const BlockHeader& h, uint32_t index);

}  // namespace korvel::superfile::fts::posting
