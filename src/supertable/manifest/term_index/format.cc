/*
 * Encodes and decodes the root object, slice objects and postings of the term index. Decoders walk
 * borrowed bytes with a Cursor, or with a position passed by reference, and stop at the first
 * short or out-of-range field. Root::decode copies what it reads, while Slice::open keeps views. A
 * slice is read in two steps: open checks the header and the dictionary, then append_run_at
 * decodes a single key's run through read_posting. Each writer and its reader must keep the same
 * field order, because apart from the posting's location tag nothing in the bytes says which field
 * comes next.
 */
#include "supertable/manifest/term_index/format.h"

#include <fmt/format.h>

#include <bit>
#include <cstring>

#include "supertable/schema/table_schema.h"
#include "utils/varint.h"
#include "utils/le_bytes.h"
#include "utils/int128.h"

namespace korvel::supertable::manifest::term_index::format {

namespace {


std::optional<uint64_t> varint(std::span<const uint8_t> b, size_t& pos) { return utils::varint::read_u64_varint(b, pos); }

}  // namespace

std::string term_key(uint32_t field, std::string_view term) {
  return schema::FieldId::term_key(schema::FieldId{field}, term);
}

TermIndexError malformed(std::string_view name) { return TermIndexError::malformed(std::string(name)); }

// Two NaN bounds with equal bits match here, while 0.0 and -0.0 differ, the opposite of what float
// comparison gives.
bool Posting::operator==(const Posting& o) const {
  return superfile == o.superfile && df == o.df && std::bit_cast<uint32_t>(bound) == std::bit_cast<uint32_t>(o.bound) &&
         location == o.location;
}

// Needs pos <= bytes.size(), because remaining() subtracts unsigned values and would wrap. The
// reads keep this true by checking before they move pos, so a short read also leaves pos where it
// was.
std::optional<uint32_t> Cursor::u32() {
  if (remaining() < 4) return std::nullopt;
  const uint32_t v = utils::le::u32_at(bytes, pos);
  pos += 4;
  return v;
}

std::optional<uint64_t> Cursor::u64() {
  if (remaining() < 8) return std::nullopt;
  const uint64_t v = utils::le::u64_at(bytes, pos);
  pos += 8;
  return v;
}

// The span points into the input, with no copy. Comparing n with remaining() avoids computing pos
// + n, which could overflow for a huge n.
std::optional<std::span<const uint8_t>> Cursor::take(size_t n) {
  if (remaining() < n) return std::nullopt;
  auto s = bytes.subspan(pos, n);
  pos += n;
  return s;
}

// A length that runs past the input fails under the same name as a missing length: a length of 5
// with 3 bytes left is malformed. By then the cursor has already moved past the length itself.
Result<std::span<const uint8_t>, TermIndexError> Cursor::bytes_u32_len(std::string_view name) {
  auto n = u32();
  if (!n) return unexpected(malformed(name));
  auto s = take(*n);
  if (!s) return unexpected(malformed(name));
  return *s;
}

// `magic` must hold at least 8 characters, since memcmp reads that many. The magic is compared
// before the version, so an object of another kind is reported as bad magic and not as an
// unsupported version.
Result<void, TermIndexError> check_magic_version(Cursor& c, std::string_view magic, uint32_t version,
                                                 std::string_view name) {
  auto m = c.take(8);
  if (!m) return unexpected(malformed(name));
  auto v = c.u32();
  if (!v) return unexpected(malformed(name));
  if (std::memcmp(m->data(), magic.data(), 8) != 0)
    return unexpected(TermIndexError::malformed(fmt::format("{}: bad magic", name)));
  if (*v != version)
    return unexpected(
        TermIndexError::malformed(fmt::format("{}: unsupported version {} (expected {})", name, *v, version)));
  return {};
}

void push_posting(std::vector<uint8_t>& out, const Posting& p) {
  using utils::varint::write_u64_varint;
  write_u64_varint(out, p.superfile);
  write_u64_varint(out, p.df);
  utils::le::put_u32(out, std::bit_cast<uint32_t>(p.bound));
  // Blocks and Short have the same payload, so the tag alone tells them apart. Tags are written as
  // literals, not taken from the variant's index, so reordering Location's alternatives leaves
  // stored bytes unchanged. They must match the switch in read_posting.
  std::visit(
      [&](const auto& l) {
        using L = std::decay_t<decltype(l)>;
        if constexpr (std::is_same_v<L, LocUnknown>) {
          out.push_back(0);
        } else if constexpr (std::is_same_v<L, LocBlocks> || std::is_same_v<L, LocShort>) {
          out.push_back(std::is_same_v<L, LocBlocks> ? 1 : 2);
          write_u64_varint(out, l.offset);
          write_u64_varint(out, l.len);
        } else {
          out.push_back(3);
          write_u64_varint(out, l.doc);
          write_u64_varint(out, l.tf);
        }
      },
      p.location);
}

// On success pos stands just past the posting, so a run can be read by calling this repeatedly. On
// an error pos may be left in the middle of one.
Result<Posting, TermIndexError> read_posting(std::span<const uint8_t> b, size_t& pos) {
  // Varints can carry 64 bits, so wider values are refused, not cut down: 4294967296 would
  // otherwise turn into index 0.
  auto u32_field = [&](const char* name) -> Result<uint32_t, TermIndexError> {
    auto v = varint(b, pos);
    if (!v || *v > UINT32_MAX) return unexpected(malformed(name));
    return static_cast<uint32_t>(*v);
  };
  Posting p;
  KORVEL_TRY_ASSIGN(p.superfile, u32_field("posting superfile"));
  auto df = varint(b, pos);
  if (!df) return unexpected(malformed("posting df"));
  p.df = *df;
  // The first test guards the subtraction, which would wrap if pos were past the end.
  if (pos > b.size() || b.size() - pos < 4) return unexpected(malformed("posting bound"));
  const uint32_t bits = utils::le::u32_at(b, pos);
  pos += 4;
  p.bound = std::bit_cast<float>(bits);
  if (pos >= b.size()) return unexpected(malformed("posting location tag"));
  uint8_t tag = b[pos++];
  switch (tag) {
    case 0: p.location = LocUnknown{}; break;
    case 1:
    case 2: {
      auto off = varint(b, pos);
      if (!off) return unexpected(malformed("location offset"));
      uint32_t len;
      KORVEL_TRY_ASSIGN(len, u32_field("location len"));
      if (tag == 1) p.location = LocBlocks{*off, len};
      else p.location = LocShort{*off, len};
      break;
    }
    case 3: {
      LocInline in;
      KORVEL_TRY_ASSIGN(in.doc, u32_field("inline doc id"));
      KORVEL_TRY_ASSIGN(in.tf, u32_field("inline tf"));
      p.location = in;
      break;
    }
    // The payload's size depends on the tag, so an unknown tag cannot be skipped to reach the next
    // posting.
    default:
      return unexpected(TermIndexError::malformed(fmt::format("posting: unknown location tag {}", tag)));
  }
  return p;
}

std::vector<uint8_t> Root::encode() const {
  std::vector<uint8_t> out;
  utils::le::put_bytes(out, kRootMagic);
  utils::le::put_u32(out, kRootVersion);
  utils::le::put_u32(out, static_cast<uint32_t>(superfile_ids.size()));
  for (size_t i = 0; i < superfile_ids.size(); ++i) {
    out.insert(out.end(), superfile_ids[i].value.bytes.begin(), superfile_ids[i].value.bytes.end());
    // The unsigned cast makes the shifts below yield two's complement bytes, lowest first: 258
    // gives 02 01 and fourteen zeros, and -1 gives sixteen FF bytes. A missing id_min is written
    // as 0, which keeps the entry at 32 bytes.
    auto v = static_cast<UInt128>(i < id_mins.size() ? id_mins[i] : 0);
    for (int k = 0; k < 16; ++k) out.push_back(static_cast<uint8_t>(v >> (8 * k)));
  }
  utils::le::put_u32(out, static_cast<uint32_t>(segments.size()));
  for (const auto& seg : segments) {
    utils::le::put_u32(out, static_cast<uint32_t>(seg.slices.size()));
    for (const auto& s : seg.slices) {
      utils::le::put_u32(out, static_cast<uint32_t>(s.first_key.size()));
      utils::le::put_bytes(out, s.first_key);
      utils::le::put_u32(out, static_cast<uint32_t>(s.last_key.size()));
      utils::le::put_bytes(out, s.last_key);
      out.insert(out.end(), s.hash.bytes.begin(), s.hash.bytes.end());
      utils::le::put_u64(out, s.length);
    }
  }
  return out;
}

Result<Root, TermIndexError> Root::decode(std::span<const uint8_t> bytes) {
  Cursor c{bytes, 0};
  KORVEL_TRY(check_magic_version(c, kRootMagic, kRootVersion, "root"));
  auto n = c.u32();
  if (!n) return unexpected(malformed("root superfile count"));
  Root r;
  // Each entry takes 32 bytes: a count beyond the input fails without a huge reserve.
  if (c.remaining() / 32 >= *n) {
    r.superfile_ids.reserve(*n);
    r.id_mins.reserve(*n);
  }
  // An oversized count ends here at the first short read. With 100 bytes left and a count of
  // 4294967295, 100 / 32 = 3 is below the count, so nothing was reserved, and the fourth id fails
  // with 4 bytes left.
  for (uint32_t i = 0; i < *n; ++i) {
    auto id = c.take(16);
    if (!id) return unexpected(malformed("root superfile id"));
    SuperfileId sid;
    std::memcpy(sid.value.bytes.data(), id->data(), 16);
    auto m = c.take(16);
    if (!m) return unexpected(malformed("root superfile id_min"));
    UInt128 v = 0;
    for (int k = 0; k < 16; ++k) v |= static_cast<UInt128>((*m)[k]) << (8 * k);
    r.superfile_ids.push_back(sid);
    r.id_mins.push_back(static_cast<StableId>(v));
  }
  auto s = c.u32();
  if (!s) return unexpected(malformed("root segment count"));
  for (uint32_t i = 0; i < *s; ++i) {
    auto m = c.u32();
    if (!m) return unexpected(malformed("segment slice count"));
    Segment seg;
    // Nothing is reserved from this count. A reference takes at least 4 + 4 + 32 + 8 = 48 bytes,
    // so the input's size limits how far the vector grows.
    for (uint32_t j = 0; j < *m; ++j) {
      SliceRef ref;
      std::span<const uint8_t> k;
      KORVEL_TRY_ASSIGN(k, c.bytes_u32_len("slice first key"));
      ref.first_key.assign(reinterpret_cast<const char*>(k.data()), k.size());
      KORVEL_TRY_ASSIGN(k, c.bytes_u32_len("slice last key"));
      ref.last_key.assign(reinterpret_cast<const char*>(k.data()), k.size());
      auto h = c.take(32);
      if (!h) return unexpected(malformed("slice hash"));
      std::memcpy(ref.hash.bytes.data(), h->data(), 32);
      auto len = c.u64();
      if (!len) return unexpected(malformed("slice length"));
      ref.length = *len;
      seg.slices.push_back(std::move(ref));
    }
    r.segments.push_back(std::move(seg));
  }
  if (c.remaining() != 0) return unexpected(malformed("root: trailing bytes"));
  return r;
}

// The size must be exactly header + dictionary + postings: lengths of 100 and 40 need 28 + 100 +
// 40 = 168 bytes.
Result<Slice, TermIndexError> Slice::open(std::span<const uint8_t> bytes) {
  Cursor c{bytes, 0};
  KORVEL_TRY(check_magic_version(c, kSliceMagic, kSliceVersion, "slice"));
  auto d = c.u64();
  if (!d) return unexpected(malformed("slice dict length"));
  auto p = c.u64();
  if (!p) return unexpected(malformed("slice postings length"));
  uint64_t dict_end;
  // The sum is checked for overflow as well as range: a dictionary length of 2^64 - 1 would wrap
  // to 27 and pass the size test.
  if (__builtin_add_overflow(uint64_t{kSliceHeaderLen}, *d, &dict_end) || dict_end > bytes.size())
    return unexpected(malformed("slice dictionary"));
  uint64_t post_end;
  if (__builtin_add_overflow(dict_end, *p, &post_end) || post_end > bytes.size())
    return unexpected(malformed("slice postings"));
  if (post_end != bytes.size()) return unexpected(malformed("slice: trailing bytes"));
  auto dict = utils::terms::TermBlocks::open(bytes.subspan(kSliceHeaderLen, *d));
  if (!dict) return unexpected(TermIndexError::malformed(fmt::format("slice dictionary: {}", dict.error().to_string())));
  return Slice{*dict, bytes.subspan(dict_end, *p)};
}

Result<std::vector<Posting>, TermIndexError> Slice::run_at(const utils::terms::DictEntry& entry) const {
  std::vector<Posting> out;
  KORVEL_TRY(append_run_at(entry, out));
  return out;
}

// Postings already in `out` stay, which lets merge_segments join the runs of several segments into
// one vector.
Result<void, TermIndexError> Slice::append_run_at(const utils::terms::DictEntry& entry, std::vector<Posting>& out) const {
  const auto* pe = std::get_if<utils::terms::PostingsEntry>(&entry);
  if (!pe) return unexpected(malformed("slice entry is not a postings range"));
  uint64_t end;
  if (__builtin_add_overflow(pe->offset, uint64_t{pe->len}, &end)) return unexpected(malformed("slice entry range"));
  if (end > postings.size()) return unexpected(malformed("slice entry range past postings region"));
  auto run = postings.subspan(pe->offset, pe->len);
  size_t pos = 0;
  auto count = varint(run, pos);
  if (!count || *count > UINT32_MAX) return unexpected(malformed("run count"));
  // A posting takes at least 7 bytes, so a count above the run's size cannot be met. It only skips
  // the reserve here, and the loop then fails when the bytes run out.
  if (*count <= run.size()) out.reserve(out.size() + *count);
  for (uint64_t i = 0; i < *count; ++i) {
    Posting p;
    KORVEL_TRY_ASSIGN(p, read_posting(run, pos));
    out.push_back(p);
  }
  // The entry's length and the run's count must agree; leftover bytes mean that one of them is
  // wrong.
  if (pos != run.size()) return unexpected(malformed("run: trailing bytes"));
  return {};
}

}  // namespace korvel::supertable::manifest::term_index::format
