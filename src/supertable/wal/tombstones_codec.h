// The byte format of one tombstone sidecar: the deleted local rows of one superfile as
// a Roaring bitmap, and the optional seal a compaction holds while it merges the
// superfile. encode_sidecar/decode_sidecar are the only writer and reader of the
// format; the layout is written down in tombstones_format.md beside this header.
//
// A decoded bitmap has been checked structurally (keys and values strictly ascending,
// runs within their container, cardinalities consistent), so every later operation on
// it may rely on the bitmap invariants even when the bytes came from storage.
#pragma once
#include <roaring/roaring.hh>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "supertable/manifest/uuid.h"
#include "utils/result.h"

namespace korvel::supertable::wal {

using RowBitmap = ::Roaring;  // the bitmap library's C++ wrapper
using SealClock = std::chrono::system_clock;

// A compaction's hold on a superfile.
struct SealRecord {
  manifest::Uuid compaction_id;
  SealClock::time_point sealed_at;  // millisecond precision survives a round trip
  bool operator==(const SealRecord&) const = default;
};

// The decoded sidecar of one superfile.
struct TombstonesSidecar {
  RowBitmap deleted;               // deleted local row numbers
  std::optional<SealRecord> seal;  // present while a compaction holds the superfile
};

class SidecarCodecError {
 public:
  enum class Kind {
    Truncated,
    BadMagic,
    UnsupportedVersion,
    InvalidSealFlag,
    InvalidSealedAt,
    BitmapLengthExceedsRemaining,
    TrailingGarbage,
    BitmapDeserialize,
    BitmapSerialize,
  };
  static SidecarCodecError truncated(uint64_t need, uint64_t have);
  static SidecarCodecError bad_magic(std::span<const uint8_t> found);
  static SidecarCodecError unsupported_version(uint32_t got);
  static SidecarCodecError invalid_seal_flag(uint8_t flag);
  static SidecarCodecError invalid_sealed_at(int64_t millis);
  static SidecarCodecError bitmap_length_exceeds_remaining(uint32_t declared, uint64_t remaining);
  static SidecarCodecError trailing_garbage(uint64_t extra);
  static SidecarCodecError bitmap_deserialize(std::string reader_error);
  static SidecarCodecError bitmap_serialize(std::string writer_error);

  Kind kind() const { return kind_; }
  // Numeric payloads in the order of the message's placeholders.
  uint64_t a() const { return a_; }
  uint64_t b() const { return b_; }
  std::string to_string() const;

 private:
  SidecarCodecError(Kind k) : kind_(k) {}
  Kind kind_;
  uint64_t a_ = 0;
  uint64_t b_ = 0;
  int64_t millis_ = 0;
  std::vector<uint8_t> found_;
  std::string text_;
};

inline constexpr uint8_t kSidecarMagic[8] = {'K', 'R', 'V', 'T', 'O', 'M', 'B', 0};
inline constexpr uint32_t kSidecarVersion = 1;

Result<std::vector<uint8_t>, SidecarCodecError> encode_sidecar(const TombstonesSidecar& sidecar);
Result<TombstonesSidecar, SidecarCodecError> decode_sidecar(std::span<const uint8_t> bytes);

// Reads a bitmap in the portable Roaring serialization from exactly `bytes` (bytes
// after the serialization are not examined) and checks its structure. The error text
// says what is wrong.
Result<RowBitmap, std::string> read_portable_bitmap(std::span<const uint8_t> bytes);

}  // namespace korvel::supertable::wal
