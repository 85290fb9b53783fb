/*
 * Converts full-text summaries to and from a length-prefixed byte layout, singly or as a map keyed
 * by field id. A summary is written as bloom, distinct term count, minimum term, maximum term and
 * then the optional length totals; the decoder reads the same order, so both sides must change
 * together. The map form wraps each summary in a key and a value length, which lets the decoder
 * step over an entry without understanding it.
 */
#include "supertable/manifest/encoding/fts_summary_codec.h"

#include <fmt/format.h>

#include <algorithm>

#include "utils/utf8.h"

namespace korvel::supertable::manifest::encoding {


std::string encode_fts_summary(const list::FtsSummaryAgg& s) {
  std::string out;
  if (s.bloom) {
    auto b = s.bloom->to_bytes();
    utils::le::put_u32(out, static_cast<uint32_t>(b.size()));
    utils::le::put_bytes(out, b);
  } else {
    utils::le::put_u32(out, 0);
  }
  // The field is 32 bits wide, so larger counts are capped: 5,000,000,000 is stored as
  // 4,294,967,295 instead of wrapping to a small number.
  utils::le::put_u32(out, static_cast<uint32_t>(std::min<uint64_t>(s.n_terms_distinct, 0xFFFFFFFFull)));
  if (s.term_range) {
    utils::le::put_u32(out, static_cast<uint32_t>(s.term_range->min_term.size()));
    utils::le::put_bytes(out, s.term_range->min_term);
    utils::le::put_u32(out, static_cast<uint32_t>(s.term_range->max_term.size()));
    utils::le::put_bytes(out, s.term_range->max_term);
  } else {
    utils::le::put_u32(out, 0);
    utils::le::put_u32(out, 0);
  }
  // No flag marks the totals; the decoder infers them from bytes remaining, so they must stay
  // last. A summary encoded without them is refused on decoding as too old.
  if (s.length_totals) {
    utils::le::put_u64(out, s.length_totals->total_tokens);
    utils::le::put_u64(out, s.length_totals->n_scored_docs);
  }
  return out;
}

Result<list::FtsSummaryAgg, DecodeError> decode_fts_summary(std::span<const uint8_t> bytes) {
  ByteCursor c(bytes);
  list::FtsSummaryAgg s;
  KORVEL_TRY_ASSIGN(uint32_t blen, read_u32_le(c, "bloom_len"));
  KORVEL_TRY_ASSIGN(auto bbytes, read_n(c, blen, "bloom_bytes"));
  if (blen != 0) {
    auto b = bloom::Bloom::from_bytes(bbytes);
    if (!b) return unexpected(DecodeError::invalid_bloom_layout(blen));
    s.bloom = std::move(*b);
  }
  KORVEL_TRY_ASSIGN(uint32_t nt, read_u32_le(c, "n_terms_distinct"));
  s.n_terms_distinct = nt;
  KORVEL_TRY_ASSIGN(uint32_t mlen, read_u32_le(c, "min_term_len"));
  KORVEL_TRY_ASSIGN(auto mn, read_n(c, mlen, "min_term"));
  KORVEL_TRY_ASSIGN(uint32_t xlen, read_u32_le(c, "max_term_len"));
  KORVEL_TRY_ASSIGN(auto mx, read_n(c, xlen, "max_term"));
  // Two zero lengths mean no range. One empty term still makes a range, such as "" to "b".
  if (mlen != 0 || xlen != 0) {
    // Terms are ordered by unsigned bytes, and equal bounds pass.
    if (std::lexicographical_compare(mx.begin(), mx.end(), mn.begin(), mn.end()))
      return unexpected(DecodeError::invalid_term_range());
    s.term_range = list::TermRange{{mn.begin(), mn.end()}, {mx.begin(), mx.end()}};
  }
  if (c.remaining() == 0) return unexpected(DecodeError::fts_summary_too_old());
  KORVEL_TRY_ASSIGN(uint64_t tt, read_u64_le(c, "total_tokens"));
  KORVEL_TRY_ASSIGN(uint64_t nd, read_u64_le(c, "n_scored_docs"));
  s.length_totals = list::LengthTotals{tt, nd};
  return s;
}

std::string encode_fts_summary_map(const list::FtsSummaryMap& map) {
  std::string out;
  utils::le::put_u32(out, static_cast<uint32_t>(map.size()));
  for (const auto& [id, s] : map) {
    std::string key = std::to_string(id);
    std::string val = encode_fts_summary(s);
    utils::le::put_u32(out, static_cast<uint32_t>(key.size()));
    out += key;
    utils::le::put_u32(out, static_cast<uint32_t>(val.size()));
    out += val;
  }
  return out;
}

Result<list::FtsSummaryMap, DecodeError> decode_fts_summary_map(std::span<const uint8_t> bytes,
                                                                const LegacyNames* legacy) {
  ByteCursor c(bytes);
  list::FtsSummaryMap out;
  KORVEL_TRY_ASSIGN(uint32_t n, read_u32_le(c, "fts_map_n"));
  // The count is not used to allocate; if it is too large, the loop ends in a Truncated error once
  // the bytes run out.
  for (uint32_t i = 0; i < n; ++i) {
    KORVEL_TRY_ASSIGN(uint32_t klen, read_u32_le(c, "fts_key_len"));
    KORVEL_TRY_ASSIGN(auto key, read_n(c, klen, "fts_key"));
    if (auto bad = utils::utf8_problem(key))
      return unexpected(DecodeError::arrow_ipc(fmt::format("fts key utf-8: {}", bad->to_string())));
    KORVEL_TRY_ASSIGN(uint32_t vlen, read_u32_le(c, "fts_value_len"));
    KORVEL_TRY_ASSIGN(auto val, read_n(c, vlen, "fts_value"));
    auto id = schema::parse_wire_key({reinterpret_cast<const char*>(key.data()), key.size()}, legacy);
    // The value was already consumed, so the cursor stands at the next entry. A skipped value is
    // not decoded, and damage inside it goes unreported.
    if (!id) continue;
    KORVEL_TRY_ASSIGN(auto s, decode_fts_summary(val));
    // If two keys resolve to the same id, the later entry replaces the earlier one.
    out.insert_or_assign(id->value, std::move(s));
  }
  return out;
}

}  // namespace korvel::supertable::manifest::encoding
