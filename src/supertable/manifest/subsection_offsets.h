// Where a superfile's vector and full-text regions lie, which byte ranges opening them
// reads, and inline copies of small pieces of the file (its tail and small open
// ranges), kept in the manifest entry so a reader can open the superfile without a
// round trip for them.
//
// Binary form, version 3 (written; version 2 read: the same without the open blob),
// little-endian, lists in order, nothing after the last piece:
//   u8 version | u64 total_size | u8 vec flag [u64 off, u64 len] | u8 fts flag
//   [u64 off, u64 len] | u32 n, n x (u64 off, u64 len) vec open ranges | u32 n, n x
//   (u64, u64) fts open ranges | u32 n, n x (u64 off, u32 len, len bytes) open blob
// A flag byte of 1 means the pair follows; any other value means absent.
//
// Inline payloads are charged to a shared blob budget (bytes still allowed), lowered
// only by compare-and-swap and never given back; a piece that does not fit is skipped.
#pragma once
#include <atomic>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "utils/result.h"

namespace korvel::supertable::manifest {

struct ByteRange {
  uint64_t offset = 0;
  uint64_t length = 0;
  bool operator==(const ByteRange&) const = default;
};

struct OpenBlobPiece {
  uint64_t offset = 0;
  std::vector<uint8_t> bytes;
  bool operator==(const OpenBlobPiece&) const = default;
};

struct SubsectionOffsets {
  uint64_t total_size = 0;
  std::optional<ByteRange> vec;
  std::optional<ByteRange> fts;
  std::vector<ByteRange> vec_open_ranges;
  std::vector<ByteRange> fts_open_ranges;
  std::vector<OpenBlobPiece> open_blob;
  bool operator==(const SubsectionOffsets&) const = default;
};

// Shared count of open-blob payload bytes that decodes may still keep.
using BlobBudget = std::atomic<uint64_t>;

// The storage-safe stem of a source name: lower-case ASCII letters and digits, other
// runs of characters as one inner "_", at most 64 characters; none when empty.
std::optional<std::string> superfile_stem(std::string_view name);

}  // namespace korvel::supertable::manifest

namespace korvel::supertable::manifest::part {

// Version 3. Cannot fail.
std::string encode_subsection_offsets(const SubsectionOffsets& o);
// Versions 2 and 3; the error is the text the part decoder reports as a schema mismatch.
Result<SubsectionOffsets, std::string> decode_subsection_offsets(std::span<const uint8_t> bytes, BlobBudget& budget);

}  // namespace korvel::supertable::manifest::part
