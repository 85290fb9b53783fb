/*
 * Reduces source names to storage-safe stems, and writes and reads the binary record of a
 * superfile's region offsets. Encoder and decoder walk the fields in the same order, with
 * put_range matched by read_flagged and put_list by decode_range_list, so a layout change must
 * touch both sides. Decoding passes one Reader through the helpers, stops at the first error and
 * finally requires that no input is left. The open blob alone depends on the shared budget, so a
 * successful decode can return fewer pieces than were encoded.
 */
#include "supertable/manifest/subsection_offsets.h"

#include <fmt/format.h>

#include "supertable/manifest/encoding/decode_error.h"

namespace korvel::supertable::manifest {

// Builds the stem in one pass. "My File (2).csv" becomes "my_file_2_csv": the space and "(" share
// one underscore, as do ")" and ".". A name without any ASCII letter or digit gives none.
std::optional<std::string> superfile_stem(std::string_view name) {
  std::string stem;
  size_t i = 0;
  while (i < name.size()) {
    // The limit applies before trailing underscores are trimmed, so a stem whose 64th character is
    // a separator comes out shorter than 64.
    if (stem.size() >= 64) break;
    unsigned char c = static_cast<unsigned char>(name[i]);
    // Step over one Unicode scalar value; any non-ASCII character is a separator.
    size_t len = 1;
    // The step is taken from the lead byte alone, so "é" (C3 A9) advances by two and counts as one
    // separator. A sequence cut off at the end moves i past the size, which simply ends the loop.
    if (c >= 0xF0) len = 4;
    else if (c >= 0xE0) len = 3;
    else if (c >= 0xC0) len = 2;
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z')) {
      stem.push_back(static_cast<char>(c));
    } else if (c >= 'A' && c <= 'Z') {
      stem.push_back(static_cast<char>(c - 'A' + 'a'));
    } else if (!stem.empty() && stem.back() != '_') {
      stem.push_back('_');
    }
    i += len;
  }
  while (!stem.empty() && stem.back() == '_') stem.pop_back();
  // An underscore is only ever appended to a non-empty stem, so lead is 0 here, or npos when
  // nothing was kept.
  size_t lead = stem.find_first_not_of('_');
  if (lead == std::string::npos) return std::nullopt;
  stem.erase(0, lead);
  if (stem.empty()) return std::nullopt;
  return stem;
}

}  // namespace korvel::supertable::manifest

namespace korvel::supertable::manifest::part {

namespace {


constexpr const char* kTruncated = "subsection_offsets truncated";

using Reader = utils::le::Reader;

// An absent range takes one byte and a present one 17, so later fields have no fixed position and
// the record must be read from the front.
void put_range(std::string& out, const std::optional<ByteRange>& r) {
  out.push_back(r ? 1 : 0);
  if (r) {
    utils::le::put_u64(out, r->offset);
    utils::le::put_u64(out, r->length);
  }
}

void put_list(std::string& out, const std::vector<ByteRange>& l) {
  utils::le::put_u32(out, static_cast<uint32_t>(l.size()));
  for (const auto& r : l) {
    utils::le::put_u64(out, r.offset);
    utils::le::put_u64(out, r.length);
  }
}

Result<std::optional<ByteRange>, std::string> read_flagged(Reader& r) {
  uint8_t flag;
  if (!r.u8(flag)) return unexpected(std::string(kTruncated));
  if (flag != 1) return std::optional<ByteRange>{};
  ByteRange br;
  if (!r.u64(br.offset) || !r.u64(br.length)) return unexpected(std::string(kTruncated));
  return std::optional<ByteRange>{br};
}

Result<std::vector<ByteRange>, std::string> decode_range_list(Reader& r) {
  uint32_t n;
  if (!r.u32(n)) return unexpected(std::string(kTruncated));
  std::vector<ByteRange> out;
  // A range takes 16 bytes, so the bytes left cap the reservation. A corrupt count of four billion
  // with 32 bytes left reserves two entries, and the loop then fails on the third.
  out.reserve(std::min<size_t>(n, r.remaining() / 16));
  for (uint32_t i = 0; i < n; ++i) {
    ByteRange br;
    if (!r.u64(br.offset) || !r.u64(br.length)) return unexpected(std::string(kTruncated));
    out.push_back(br);
  }
  return out;
}

Result<std::vector<OpenBlobPiece>, std::string> decode_open_blob(Reader& r, BlobBudget& budget) {
  uint32_t n;
  if (!r.u32(n)) return unexpected(std::string(kTruncated));
  std::vector<OpenBlobPiece> out;
  // 12 bytes is the smallest possible piece, an offset and a length with an empty payload.
  out.reserve(std::min<size_t>(n, r.remaining() / 12));
  for (uint32_t i = 0; i < n; ++i) {
    uint64_t off;
    uint32_t len;
    if (!r.u64(off) || !r.u32(len)) return unexpected(std::string(kTruncated));
    // The payload must lie inside the input before the budget is touched: a corrupt
    // length must neither charge the budget nor be kept.
    std::span<const uint8_t> payload;
    if (!r.bytes(len, payload)) return unexpected(std::string("open_blob payload runs past the buffer"));
    uint64_t have = budget.load(std::memory_order_relaxed);
    bool keep = false;
    // A failed exchange reloads `have`, so the fit is tested again against what other decodes have
    // left. With 100 bytes allowed, a 60-byte piece is kept and leaves 40, a 50-byte piece is
    // skipped, and a later 30-byte piece still fits. An empty piece fits even at zero.
    while (have >= len) {
      // Relaxed order is enough because the counter guards no other data: each decode copies
      // payloads into its own vector.
      if (budget.compare_exchange_weak(have, have - len, std::memory_order_relaxed)) {
        keep = true;
        break;
      }
    }
    if (keep) out.push_back(OpenBlobPiece{off, std::vector<uint8_t>(payload.begin(), payload.end())});
  }
  return out;
}

}  // namespace

std::string encode_subsection_offsets(const SubsectionOffsets& o) {
  std::string out;
  out.push_back(3);
  utils::le::put_u64(out, o.total_size);
  put_range(out, o.vec);
  put_range(out, o.fts);
  put_list(out, o.vec_open_ranges);
  put_list(out, o.fts_open_ranges);
  utils::le::put_u32(out, static_cast<uint32_t>(o.open_blob.size()));
  for (const auto& p : o.open_blob) {
    utils::le::put_u64(out, p.offset);
    utils::le::put_u32(out, static_cast<uint32_t>(p.bytes.size()));
    out.append(reinterpret_cast<const char*>(p.bytes.data()), p.bytes.size());
  }
  return out;
}

Result<SubsectionOffsets, std::string> decode_subsection_offsets(std::span<const uint8_t> bytes, BlobBudget& budget) {
  Reader r(bytes);
  uint8_t version;
  if (!r.u8(version)) return unexpected(std::string(kTruncated));
  if (version != 2 && version != 3) return unexpected(fmt::format("subsection_offsets unknown version {}", version));
  SubsectionOffsets o;
  if (!r.u64(o.total_size)) return unexpected(std::string(kTruncated));
  KORVEL_TRY_ASSIGN(o.vec, read_flagged(r));
  KORVEL_TRY_ASSIGN(o.fts, read_flagged(r));
  KORVEL_TRY_ASSIGN(o.vec_open_ranges, decode_range_list(r));
  KORVEL_TRY_ASSIGN(o.fts_open_ranges, decode_range_list(r));
  // A version 2 record ends after the open ranges, so open_blob stays empty and the budget is
  // untouched.
  if (version == 3) {
    KORVEL_TRY_ASSIGN(o.open_blob, decode_open_blob(r, budget));
  }
  if (r.remaining() != 0) return unexpected(std::string("subsection_offsets has trailing bytes"));
  return o;
}

}  // namespace korvel::supertable::manifest::part
