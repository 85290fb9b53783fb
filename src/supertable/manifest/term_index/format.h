// Bytes of the term index: the root object ("KRVTIDX1", version 3), slice objects
// ("KRVTSLC1", version 1) and the posting encoding shared by slices and contribution
// files. Pure code over byte buffers; every decoder checks every length and offset and
// fails with TermIndexError::Malformed naming the field, never reading past the input.
//
// Root (little-endian):
//   0   8      magic "KRVTIDX1"
//   8   4      version u32 = 3
//   12  4      superfile count N u32
//   16  32*N   per superfile: 16 bytes id (canonical UUID byte order),
//              16 bytes id_min (i128 LE)
//   ..  4      segment count S u32
//   ..         S segments: u32 slice count M, then M slice refs:
//              u32 L1, first key, u32 L2, last key, 32-byte BLAKE3 hash, u64 length
//   nothing may follow the last slice reference.
// Slice:
//   0 magic "KRVTSLC1" | 8 version u32 = 1 | 12 dict length D u64 | 20 postings length
//   P u64 | 28 term-block dictionary (D bytes) | postings region (P bytes) | end.
//   Dictionary values are postings ranges (flag 0 written, ignored on read) addressing
//   one run in the postings region: varint count C, then C postings.
// Posting: varint superfile (u32), varint df (u64), f32 bound (LE bits), tag byte
//   (0 Unknown, 1 Blocks, 2 Short, 3 Inline), payload: Blocks/Short varint offset (u64)
//   + varint len (u32); Inline varint doc (u32) + varint tf (u32); Unknown none.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "supertable/manifest/part/content_hash.h"
#include "supertable/manifest/superfile_entry.h"
#include "supertable/manifest/term_index/term_index_error.h"
#include "supertable/manifest/uuid.h"
#include "utils/result.h"
#include "utils/terms/term_blocks.h"
#include "utils/int128.h"

namespace korvel::supertable::manifest::term_index::format {

using part::ContentHash;

inline constexpr std::string_view kRootMagic = "KRVTIDX1";
inline constexpr uint32_t kRootVersion = 3;
inline constexpr std::string_view kSliceMagic = "KRVTSLC1";
inline constexpr uint32_t kSliceVersion = 1;
inline constexpr size_t kSliceHeaderLen = 28;

// The key of (field id, term): decimal field id, 0x1F, the term's bytes.
std::string term_key(uint32_t field, std::string_view term);

struct SliceRef {
  std::string first_key;  // smallest key in the slice
  std::string last_key;   // largest key in the slice (inclusive)
  ContentHash hash;       // BLAKE3 of the whole slice object
  uint64_t length = 0;    // byte length of the slice object
  bool operator==(const SliceRef&) const = default;
};

// Slices in ascending, non-overlapping key order.
struct Segment {
  std::vector<SliceRef> slices;
  bool operator==(const Segment&) const = default;
};

struct Root {
  std::vector<SuperfileId> superfile_ids;  // position i is superfile index i
  std::vector<StableId> id_mins;             // same length as superfile_ids
  std::vector<Segment> segments;           // in the order they were added

  // Precondition: superfile_ids and id_mins have the same length.
  std::vector<uint8_t> encode() const;
  static Result<Root, TermIndexError> decode(std::span<const uint8_t> bytes);
  bool operator==(const Root&) const = default;
};

struct LocUnknown {
  bool operator==(const LocUnknown&) const = default;
};
struct LocBlocks {
  uint64_t offset = 0;
  uint32_t len = 0;
  bool operator==(const LocBlocks&) const = default;
};
struct LocShort {
  uint64_t offset = 0;
  uint32_t len = 0;
  bool operator==(const LocShort&) const = default;
};
struct LocInline {
  uint32_t doc = 0;
  uint32_t tf = 0;
  bool operator==(const LocInline&) const = default;
};
// Where a superfile keeps a term's postings (as its dictionary entry gives them).
using Location = std::variant<LocUnknown, LocBlocks, LocShort, LocInline>;

struct Posting {
  uint32_t superfile = 0;  // index into the root's superfile table
  uint64_t df = 0;         // document frequency in that superfile
  float bound = 0;         // score ceiling; +inf when unknown
  Location location;
  // Bitwise on `bound` so NaN payloads compare as written.
  bool operator==(const Posting& o) const;
};

TermIndexError malformed(std::string_view name);

// A read position over an artifact.
struct Cursor {
  std::span<const uint8_t> bytes;
  size_t pos = 0;

  size_t remaining() const { return bytes.size() - pos; }
  std::optional<uint32_t> u32();
  std::optional<uint64_t> u64();
  std::optional<std::span<const uint8_t>> take(size_t n);
  // A u32 length n, then n bytes.
  Result<std::span<const uint8_t>, TermIndexError> bytes_u32_len(std::string_view name);
};

// Reads the 8-byte magic and the u32 version.
Result<void, TermIndexError> check_magic_version(Cursor& c, std::string_view magic, uint32_t version,
                                                 std::string_view name);

void push_posting(std::vector<uint8_t>& out, const Posting& p);
Result<Posting, TermIndexError> read_posting(std::span<const uint8_t> bytes, size_t& pos);

// An opened slice: views into bytes the caller keeps alive.
struct Slice {
  ::korvel::utils::terms::TermBlocks dict;
  std::span<const uint8_t> postings;

  static Result<Slice, TermIndexError> open(std::span<const uint8_t> bytes);
  // The run of the key whose dictionary entry is `entry`.
  Result<std::vector<Posting>, TermIndexError> run_at(const ::korvel::utils::terms::DictEntry& entry) const;
  // The same run appended to `out` (on an error, `out` may hold part of it).
  Result<void, TermIndexError> append_run_at(const ::korvel::utils::terms::DictEntry& entry,
                                             std::vector<Posting>& out) const;
};

}  // namespace korvel::supertable::manifest::term_index::format
