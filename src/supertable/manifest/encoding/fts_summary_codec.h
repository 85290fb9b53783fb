// Byte encodings of full-text summaries inside a manifest part.
//
// One summary (little-endian; B, M, X = bloom, min-term, max-term lengths):
//   0       u32 bloom_len (0: no bloom)      4+B      u32 n_terms_distinct (saturated)
//   4       B   bloom bytes                  8+B      u32 min_term_len, then M bytes
//   12+B+M  u32 max_term_len, then X bytes   16+B+M+X u64 total_tokens, u64 n_scored_docs
// Both term lengths 0 mean no term range. A summary without the two trailing totals is
// the form of old writers and is refused on decode.
//
// Summary map: u32 count, then per entry u32 key length, UTF-8 key (field id in
// decimal), u32 value length, value; ascending field id; trailing bytes ignored.
#pragma once
#include <span>
#include <string>

#include "supertable/manifest/encoding/decode_error.h"
#include "supertable/manifest/legacy_names.h"
#include "supertable/manifest/list/fts_summary_agg.h"

namespace korvel::supertable::manifest::encoding {

std::string encode_fts_summary(const list::FtsSummaryAgg& summary);
Result<list::FtsSummaryAgg, DecodeError> decode_fts_summary(std::span<const uint8_t> bytes);

std::string encode_fts_summary_map(const list::FtsSummaryMap& map);
Result<list::FtsSummaryMap, DecodeError> decode_fts_summary_map(std::span<const uint8_t> bytes,
                                                                const LegacyNames* legacy);


}  // namespace korvel::supertable::manifest::encoding
