// Positions groups: the token positions of the documents of one postings block (block-form
// terms) or of a whole short-form term. A document's run is its first position followed by
// the differences to the previous position; run lengths (the tfs) are not stored.
//
// Group layout: a tag byte, then
//   tag 0 raw     every value as a varint, document by document
//   tag 1 packed  stream A (the n first positions), then stream B (the P - n differences)
// Stream layout: width byte w (0..32) | varint exception count e | ceil(c*w/8) bytes of
// LSB-first bit-packed low bits (value k at bits k*w..) | e x (varint index, varint high
// part = value >> w), indexes strictly ascending.
//
// Readers (StreamIndex, GroupIndex) work in place and refuse (false / none) anything they
// cannot decode; nothing outside the given bytes is read.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "superfile/bits/exceptions.h"
#include "superfile/fts/posting.h"
#include "utils/result.h"

namespace korvel::superfile::fts::positions {

// Appends one group. `values` are all runs back to back; `allow_raw` permits tag 0 (short
// form). Errors are programming faults (a zero run length, runs past the values).
Result<void, std::string> encode_group(std::vector<uint8_t>& out,
                                       std::span<const uint32_t> run_lengths,
                                       std::span<const uint32_t> values, bool allow_raw,
                                       posting::PackScratch& scratch);

// Appends one stream of `values` packed by `plan`.
void write_stream(std::vector<uint8_t>& out, std::span<const uint32_t> values,
                  const bits::ExceptionPlan& plan);

struct StreamIndex {
  std::vector<bits::Exception> exceptions;  // sorted by index
  size_t packed_start = 0;
  size_t packed_end = 0;
  uint8_t width = 0;

  // Parses a stream of `count` values at `pos`, advancing past it.
  bool parse_into(std::span<const uint8_t> bytes, size_t& pos, uint32_t count);
  // The value at `index`.
  std::optional<uint32_t> lane(std::span<const uint8_t> bytes, uint32_t index) const;
  // Appends `count` values from `first`.
  bool read_lanes(std::span<const uint8_t> bytes, uint32_t first, uint32_t count,
                  std::vector<uint32_t>& out) const;
};

class GroupIndex {
 public:
  // Parses the group at `pos` (its tag byte) for documents with `run_lengths`, which are
  // read again by run_positions: they must stay in place, unchanged, until the next locate.
  bool locate(std::span<const uint8_t> bytes, size_t& pos, std::span<const uint32_t> run_lengths);
  // As locate, but a packed group's second stream (the differences) is parsed only when a
  // run of more than one position is first asked for: a phrase mostly reads documents that
  // hold a term once, whose one position is the first stream's. `pos` is left past what was
  // parsed.
  bool locate_first(std::span<const uint8_t> bytes, size_t& pos, std::span<const uint32_t> run_lengths);
  // The first position of document `doc_index` of a packed group, which reads no run
  // length: a group located before its runs were decoded may be asked this (and only
  // this) until they are in place. None for a raw group or a value that does not decode.
  std::optional<uint32_t> first_position(std::span<const uint8_t> bytes, uint32_t doc_index) const;
  // Appends the absolute positions of document `doc_index` (run length `run_len`).
  bool run_positions(std::span<const uint8_t> bytes, uint32_t doc_index, uint32_t run_len,
                     std::vector<uint32_t>& out);
  // True once the group switched to a full decode (dense access).
  bool fully_decoded() const { return form_ == Form::Decoded; }
  // Member by member: std::swap's three moves of five vectors each cost several times
  // more, and phrases exchange their groups with a thread's stash at every build.
  void swap(GroupIndex& o) noexcept;

 private:
  enum class Form { Raw, Packed, Decoded };
  Form form_ = Form::Raw;
  std::vector<uint32_t> raw_;
  StreamIndex a_, b_;
  uint32_t n_docs_ = 0;
  uint32_t b_count_ = 0;
  size_t b_at_ = 0;            // where a packed group's second stream starts
  bool b_parsed_ = false;
  // Parses the second stream; refuses a zero run or sums past 32 bits.
  bool parse_second(std::span<const uint8_t> bytes, size_t& pos);
  // Where document i's run starts among the group's values.
  uint64_t run_offset(uint32_t i);

  const uint32_t* runs_ = nullptr;  // the run lengths given to locate (the caller's)
  uint32_t offsets_at_ = 0;     // run_offset's last document, and the runs summed before it
  uint64_t offsets_sum_ = 0;
  uint32_t calls_ = 0;
  std::vector<uint32_t> dec_a_, dec_b_;
};

}  // namespace korvel::superfile::fts::positions
