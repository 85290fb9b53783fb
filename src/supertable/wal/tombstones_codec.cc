/*
 * Turns a tombstones sidecar into bytes and back, and refuses bytes that break the format.
 * Encoding writes magic, version, seal flag, the optional seal, the bitmap length and then the
 * roaring bitmap. Decoding reads the fields in that same order, checks the bytes left before
 * loading a field, and hands the bitmap to read_portable_bitmap. That runs check_portable over the
 * containers before the roaring library builds anything from them. Failures of either direction
 * come back as SidecarCodecError values, whose text is put together from what their factory
 * stored.
 */
#include "supertable/wal/tombstones_codec.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <roaring/roaring.h>

#include <bit>
#include <cstring>
#include <limits>

#include "utils/le_bytes.h"

namespace korvel::supertable::wal {

namespace {


// Compared against the full 32 bits; the container count follows in a word of its own.
constexpr uint32_t kCookieNoRun = 12346;
// Compared against the low 16 bits; the high 16 hold the container count minus one, so three
// containers give (2 << 16) | 12347 = 143419.
constexpr uint32_t kCookieRun = 12347;
// With the run cookie, fewer containers than this come without an offset table; with the other
// cookie the table is present at any count.
constexpr size_t kNoOffsetThreshold = 4;
// The size where both layouts cost the same: 4096 values of 2 bytes are 8192 bytes, as is one bit
// for each of 65536 values. Above it a container without runs is a bitset.
constexpr uint32_t kMaxArrayCardinality = 4096;
constexpr size_t kBitsetBytes = 8192;

// Nanoseconds since the epoch must fit the clock's 64-bit count.
constexpr int64_t kMaxAbsMillis = std::numeric_limits<int64_t>::max() / 1000000;

// The cardinality needs 64 bits: 65536 full containers of 65536 values make 2^32.
struct PortableShape {
  size_t consumed = 0;
  uint64_t cardinality = 0;
};

// Walks the portable serialization and checks every structural rule the bitmap code
// relies on; the container layout is the cross-implementation one.
Result<PortableShape, std::string> check_portable(std::span<const uint8_t> s) {
  // pos moves past bytes only after need() has found them, so it never exceeds s.size() and the
  // unsigned subtraction in need() cannot wrap. A new field must keep that order.
  size_t pos = 0;
  auto need = [&](size_t n) { return s.size() - pos >= n; };
  if (!need(4)) return unexpected(std::string("cookie truncated"));
  const uint32_t cookie = utils::le::load_u32(s.data());
  pos = 4;
  size_t n = 0;
  bool has_runs = false;
  const uint8_t* run_flags = nullptr;
  if ((cookie & 0xFFFF) == kCookieRun) {
    has_runs = true;
    n = (cookie >> 16) + 1;
    // One bit per container, rounded up to whole bytes: 9 containers take 2.
    const size_t flag_bytes = (n + 7) / 8;
    if (!need(flag_bytes)) return unexpected(std::string("run-container flags truncated"));
    run_flags = s.data() + pos;
    pos += flag_bytes;
  } else if (cookie == kCookieNoRun) {
    if (!need(4)) return unexpected(std::string("container count truncated"));
    n = utils::le::load_u32(s.data() + pos);
    pos += 4;
    // Keys are 16-bit and must be distinct, so no valid bitmap has more containers. The bound also
    // keeps the n * 4 products below small.
    if (n > 65536) return unexpected(fmt::format("container count {} exceeds 65536", n));
  } else {
    return unexpected(fmt::format("unknown cookie {}", cookie));
  }
  if (!need(n * 4)) return unexpected(std::string("container headers truncated"));
  const uint8_t* headers = s.data() + pos;
  pos += n * 4;
  const uint8_t* offsets = nullptr;
  if (!has_runs || n >= kNoOffsetThreshold) {
    if (!need(n * 4)) return unexpected(std::string("container offsets truncated"));
    offsets = s.data() + pos;
    pos += n * 4;
  }
  PortableShape shape;
  int64_t prev_key = -1;
  for (size_t i = 0; i < n; ++i) {
    const uint16_t key = utils::le::load_u16(headers + 4 * i);
    // Stored minus one, so that a full container of 65536 values fits in 16 bits; an empty
    // container cannot be expressed.
    const uint32_t card = static_cast<uint32_t>(utils::le::load_u16(headers + 4 * i + 2)) + 1;
    // prev_key is signed and starts at -1 so that key 0 passes as the first key. Duplicates fail
    // along with descending keys.
    if (static_cast<int64_t>(key) <= prev_key)
      return unexpected(fmt::format("container keys not strictly ascending at container {}", i));
    prev_key = key;
    // Offsets count from the start of the bitmap and must equal the walk's own position, which
    // rules out gaps, overlaps and reordered containers.
    if (offsets && utils::le::load_u32(offsets + 4 * i) != pos)
      return unexpected(fmt::format("container {} offset {} does not match its position {}", i,
                                    utils::le::load_u32(offsets + 4 * i), pos));
    // Flags run from the lowest bit up: container 10 is bit 2 of byte 1. A set flag decides the
    // layout whatever the cardinality is.
    const bool is_run = has_runs && ((run_flags[i / 8] >> (i % 8)) & 1);
    if (is_run) {
      if (!need(2)) return unexpected(fmt::format("run container {} truncated", i));
      const size_t n_runs = utils::le::load_u16(s.data() + pos);
      pos += 2;
      if (n_runs == 0) return unexpected(fmt::format("run container {} is empty", i));
      if (!need(n_runs * 4)) return unexpected(fmt::format("run container {} truncated", i));
      uint64_t sum = 0;
      int64_t prev_end = -1;
      for (size_t r = 0; r < n_runs; ++r) {
        const uint32_t start = utils::le::load_u16(s.data() + pos + 4 * r);
        // A run stores its length minus one: start 10 with a stored 4 covers 10 to 14, five
        // values. The 32-bit sum lets a run past 65535 show up instead of wrapping.
        const uint32_t end = start + utils::le::load_u16(s.data() + pos + 4 * r + 2);
        if (end > 0xFFFF) return unexpected(fmt::format("run {} of container {} passes the container end", r, i));
        // Runs that merely touch are accepted: 0 to 4 followed by 5 to 9 passes, while a second
        // run starting at 4 does not.
        if (static_cast<int64_t>(start) <= prev_end)
          return unexpected(fmt::format("runs of container {} overlap or are unordered", i));
        prev_end = end;
        sum += end - start + 1;
      }
      pos += n_runs * 4;
      // The header's count must agree with the contents, since shape.cardinality is summed from
      // the headers.
      if (sum != card)
        return unexpected(fmt::format("run container {} holds {} values but declares {}", i, sum, card));
    } else if (card > kMaxArrayCardinality) {
      if (!need(kBitsetBytes)) return unexpected(fmt::format("bitset container {} truncated", i));
      uint64_t bits = 0;
      for (size_t w = 0; w < kBitsetBytes / 8; ++w) bits += std::popcount(utils::le::load_u64(s.data() + pos + 8 * w));
      pos += kBitsetBytes;
      if (bits != card)
        return unexpected(fmt::format("bitset container {} holds {} values but declares {}", i, bits, card));
    } else {
      if (!need(size_t{card} * 2)) return unexpected(fmt::format("array container {} truncated", i));
      // Strictly ascending values are distinct, so the array really holds card values and needs no
      // separate count.
      int64_t prev = -1;
      for (uint32_t v = 0; v < card; ++v) {
        const uint16_t x = utils::le::load_u16(s.data() + pos + 2 * v);
        if (static_cast<int64_t>(x) <= prev)
          return unexpected(fmt::format("array container {} not strictly ascending", i));
        prev = x;
      }
      pos += size_t{card} * 2;
    }
    shape.cardinality += card;
  }
  // Bytes after the last container are not an error here; the caller learns from consumed where
  // the bitmap ends.
  shape.consumed = pos;
  return shape;
}

// Bytes print as decimal numbers, so 1 and 255 give "[1, 255]".
std::string byte_list(std::span<const uint8_t> b) { return fmt::format("[{}]", fmt::join(b, ", ")); }

}  // namespace

// a_ and b_ are shared slots whose meaning depends on the kind. Here they are the size of the next
// field and the bytes left for it, not totals for the sidecar.
SidecarCodecError SidecarCodecError::truncated(uint64_t need, uint64_t have) {
  SidecarCodecError e(Kind::Truncated);
  e.a_ = need;
  e.b_ = have;
  return e;
}
// Copies the bytes, so the error can outlive the buffer that was decoded.
SidecarCodecError SidecarCodecError::bad_magic(std::span<const uint8_t> found) {
  SidecarCodecError e(Kind::BadMagic);
  e.found_.assign(found.begin(), found.end());
  return e;
}
SidecarCodecError SidecarCodecError::unsupported_version(uint32_t got) {
  SidecarCodecError e(Kind::UnsupportedVersion);
  e.a_ = got;
  e.b_ = kSidecarVersion;
  return e;
}
SidecarCodecError SidecarCodecError::invalid_seal_flag(uint8_t flag) {
  SidecarCodecError e(Kind::InvalidSealFlag);
  e.a_ = flag;
  return e;
}
SidecarCodecError SidecarCodecError::invalid_sealed_at(int64_t millis) {
  SidecarCodecError e(Kind::InvalidSealedAt);
  e.millis_ = millis;
  return e;
}
SidecarCodecError SidecarCodecError::bitmap_length_exceeds_remaining(uint32_t declared, uint64_t remaining) {
  SidecarCodecError e(Kind::BitmapLengthExceedsRemaining);
  e.a_ = declared;
  e.b_ = remaining;
  return e;
}
SidecarCodecError SidecarCodecError::trailing_garbage(uint64_t extra) {
  SidecarCodecError e(Kind::TrailingGarbage);
  e.a_ = extra;
  return e;
}
SidecarCodecError SidecarCodecError::bitmap_deserialize(std::string reader_error) {
  SidecarCodecError e(Kind::BitmapDeserialize);
  e.text_ = std::move(reader_error);
  return e;
}
SidecarCodecError SidecarCodecError::bitmap_serialize(std::string writer_error) {
  SidecarCodecError e(Kind::BitmapSerialize);
  e.text_ = std::move(writer_error);
  return e;
}

// Reads just the slots that the factory of this kind fills; a factory and its case must change
// together.
std::string SidecarCodecError::to_string() const {
  switch (kind_) {
    case Kind::Truncated: return fmt::format("sidecar truncated: need {} bytes, have {}", a_, b_);
    case Kind::BadMagic:
      return fmt::format("bad magic — expected {}, got {}", byte_list(kSidecarMagic), byte_list(found_));
    case Kind::UnsupportedVersion:
      return fmt::format("unsupported schema version {}; this build supports up to {}", a_, b_);
    case Kind::InvalidSealFlag: return fmt::format("invalid seal_flag byte {}; must be 0 or 1", a_);
    case Kind::InvalidSealedAt:
      return fmt::format("invalid sealed_at_unix_millis {}: cannot be represented as a UTC date-time", millis_);
    case Kind::BitmapLengthExceedsRemaining:
      return fmt::format("bitmap length {} exceeds remaining bytes {}", a_, b_);
    case Kind::TrailingGarbage: return fmt::format("trailing garbage after bitmap: {} unexpected bytes", a_);
    case Kind::BitmapDeserialize: return fmt::format("roaring bitmap deserialize failed: {}", text_);
    case Kind::BitmapSerialize: return fmt::format("roaring bitmap serialize failed: {}", text_);
  }
  return "invariant: unknown sidecar codec error";
}

Result<RowBitmap, std::string> read_portable_bitmap(std::span<const uint8_t> bytes) {
  // Must come first: the library's safe reader keeps within the given length but does not vouch
  // for the order or counts inside the containers.
  KORVEL_TRY_ASSIGN(PortableShape shape, check_portable(bytes));
  roaring_bitmap_t* raw =
      roaring_bitmap_portable_deserialize_safe(reinterpret_cast<const char*>(bytes.data()), shape.consumed);
  if (raw == nullptr) return unexpected(std::string("the bitmap reader refused the bytes"));
  RowBitmap bitmap(raw);  // takes ownership
  // Cross-checks the library's count against the one from the walk, so two differing readings of
  // the same bytes end in an error.
  if (bitmap.cardinality() != shape.cardinality)
    return unexpected(fmt::format("bitmap holds {} values but its containers declare {}", bitmap.cardinality(),
                                  shape.cardinality));
  return bitmap;
}

Result<std::vector<uint8_t>, SidecarCodecError> encode_sidecar(const TombstonesSidecar& sidecar) {
  const size_t bitmap_size = roaring_bitmap_portable_size_in_bytes(&sidecar.deleted.roaring);
  std::vector<uint8_t> out;
  // 17 is magic 8, version 4, flag 1 and length 4; a seal adds 16 for the id and 8 for the time,
  // making 41.
  out.reserve(bitmap_size + (sidecar.seal ? 41 : 17));
  out.insert(out.end(), std::begin(kSidecarMagic), std::end(kSidecarMagic));
  utils::le::put_u32(out, kSidecarVersion);
  if (!sidecar.seal) {
    out.push_back(0);
  } else {
    out.push_back(1);
    out.insert(out.end(), sidecar.seal->compaction_id.bytes.begin(), sidecar.seal->compaction_id.bytes.end());
    // Rounds towards the past, also before the epoch: 1.9 ms becomes 1 and -1.5 ms becomes -2. The
    // part below a millisecond is lost, so a decoded time may be slightly earlier than the one
    // encoded.
    const auto ms = std::chrono::floor<std::chrono::milliseconds>(sidecar.seal->sealed_at.time_since_epoch());
    utils::le::put_u64(out, static_cast<uint64_t>(ms.count()));
  }
  // Remembers where the length goes; a zero holds the place until the bitmap has been written.
  const size_t len_at = out.size();
  utils::le::put_u32(out, 0);
  // Resize before taking out.data(), as growing the vector may move its storage.
  out.resize(len_at + 4 + bitmap_size);
  const size_t written =
      roaring_bitmap_portable_serialize(&sidecar.deleted.roaring, reinterpret_cast<char*>(out.data() + len_at + 4));
  // The length field has 32 bits, so a bitmap beyond that is refused rather than stored with a
  // cut-off length.
  if (written != bitmap_size || written > std::numeric_limits<uint32_t>::max())
    return unexpected(SidecarCodecError::bitmap_serialize(
        fmt::format("wrote {} bytes where {} were announced", written, bitmap_size)));
  utils::le::store_u32(out.data() + len_at, static_cast<uint32_t>(written));
  return out;
}

Result<TombstonesSidecar, SidecarCodecError> decode_sidecar(std::span<const uint8_t> bytes) {
  size_t pos = 0;
  // Cannot wrap, because pos advances only over bytes already checked to be there.
  auto left = [&] { return bytes.size() - pos; };
  if (left() < 8) return unexpected(SidecarCodecError::truncated(8, left()));
  if (std::memcmp(bytes.data(), kSidecarMagic, 8) != 0)
    return unexpected(SidecarCodecError::bad_magic(bytes.subspan(0, 8)));
  pos = 8;
  if (left() < 4) return unexpected(SidecarCodecError::truncated(4, left()));
  const uint32_t version = utils::le::load_u32(bytes.data() + pos);
  pos += 4;
  // Checked before anything after it is interpreted, since a newer version may lay those bytes out
  // differently.
  if (version > kSidecarVersion) return unexpected(SidecarCodecError::unsupported_version(version));
  if (left() < 1) return unexpected(SidecarCodecError::truncated(1, left()));
  const uint8_t flag = bytes[pos++];
  if (flag > 1) return unexpected(SidecarCodecError::invalid_seal_flag(flag));
  TombstonesSidecar out;
  if (flag == 1) {
    if (left() < 16) return unexpected(SidecarCodecError::truncated(16, left()));
    SealRecord seal;
    std::memcpy(seal.compaction_id.bytes.data(), bytes.data() + pos, 16);
    pos += 16;
    if (left() < 8) return unexpected(SidecarCodecError::truncated(8, left()));
    const int64_t millis = static_cast<int64_t>(utils::le::load_u64(bytes.data() + pos));
    pos += 8;
    // Must precede the conversion below, which multiplies by 1000000 and would overflow a signed
    // 64-bit count. The largest value accepted is 9223372036854.
    if (millis > kMaxAbsMillis || millis < -kMaxAbsMillis)
      return unexpected(SidecarCodecError::invalid_sealed_at(millis));
    seal.sealed_at = SealClock::time_point(std::chrono::duration_cast<SealClock::duration>(std::chrono::milliseconds(millis)));
    out.seal = seal;
  }
  if (left() < 4) return unexpected(SidecarCodecError::truncated(4, left()));
  const uint32_t declared = utils::le::load_u32(bytes.data() + pos);
  pos += 4;
  // subspan needs a count within the remaining bytes, so the declared length is compared first.
  if (declared > left()) return unexpected(SidecarCodecError::bitmap_length_exceeds_remaining(declared, left()));
  auto bitmap = read_portable_bitmap(bytes.subspan(pos, declared));
  if (!bitmap) return unexpected(SidecarCodecError::bitmap_deserialize(std::move(bitmap).error()));
  out.deleted = std::move(*bitmap);
  pos += declared;
  // The bitmap has to be the last field: a sidecar with even one byte beyond the declared length
  // is refused.
  if (left() > 0) return unexpected(SidecarCodecError::trailing_garbage(left()));
  return out;
}

}  // namespace korvel::supertable::wal
