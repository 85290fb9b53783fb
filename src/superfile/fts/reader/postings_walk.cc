#include "superfile/fts/reader/postings_walk.h"

#include <fmt/format.h>

#include "superfile/fts/positions.h"
#include "superfile/fts/reader/term_cursor.h"
#include "superfile/fts/short.h"
#include "superfile/fts/term_body.h"

namespace korvel::superfile::fts::reader {

Result<std::vector<std::pair<std::string, DictEntry>>, FtsError> column_terms_from(
    const utils::terms::TermBlocks& dict, std::string_view column, std::string_view start, size_t max) {
  std::vector<std::pair<std::string, DictEntry>> out;
  const std::string prefix = utils::terms::make_key(column, "");
  const std::string from = utils::terms::make_key(column, start);
  auto r = dict.for_each_from(prefix, from, [&](std::string_view key, const DictEntry& e) {
    if (out.size() >= max) return utils::terms::TermBlocks::Visit::Stop;
    out.emplace_back(std::string(key.substr(prefix.size())), e);
    return utils::terms::TermBlocks::Visit::Continue;
  });
  if (!r) return unexpected(FtsError::malformed(fmt::format("term dictionary parse failed: {}", r.error().message)));
  return out;
}

Result<uint64_t, FtsError> term_postings_at_most(const FtsReader& reader, const DictEntry& entry) {
  if (std::holds_alternative<utils::terms::InlineEntry>(entry)) return uint64_t{1};
  const auto& pe = std::get<utils::terms::PostingsEntry>(entry);
  if (pe.short_form) return uint64_t{128};
  KORVEL_TRY_ASSIGN(auto b, reader.fetch_term_postings({{pe.offset, std::min<uint64_t>(pe.len, 4)}}));
  if (b[0].size() < 4) return unexpected(FtsError::malformed("term metadata offset out of postings region"));
  return uint64_t{read_u32_le(b[0].span())};
}

Result<void, FtsError> for_each_posting_in(const FtsReader& reader, uint32_t column_id, const DictEntry& entry,
                                           const PostingVisitor& visit) {
  if (column_id >= reader.columns.size()) return unexpected(FtsError::invariant("column id below the column count"));
  const ColumnMeta& col = reader.columns[column_id];
  const bool positional = col.positions;
  if (auto* il = std::get_if<utils::terms::InlineEntry>(&entry)) {
    if (il->doc >= reader.n_docs) return unexpected(FtsError::malformed("inline posting names a document past the region"));
    if (positional) {
      const uint32_t p = il->payload;
      visit(il->doc, 1, std::span<const uint32_t>(&p, 1));
    } else {
      visit(il->doc, il->payload, {});
    }
    return {};
  }
  const auto& pe = std::get<utils::terms::PostingsEntry>(entry);
  KORVEL_TRY_ASSIGN(auto bodies, reader.fetch_term_postings({{pe.offset, pe.len}}));
  const auto body = bodies[0].span();
  if (pe.short_form) {
    uint32_t docs[128], tfs[128];
    auto dec = short_form::decode_short(body, positional, docs, tfs);
    if (!dec || dec->count == 0) return unexpected(FtsError::malformed("short-form term body does not decode"));
    positions::GroupIndex group;
    std::vector<uint32_t> ps;
    std::span<const uint8_t> tail;
    if (positional) {
      if (!dec->positions_offset) return unexpected(FtsError::invariant("positional short body"));
      tail = body.subspan(*dec->positions_offset);
      size_t at = 0;
      if (!group.locate(tail, at, std::span<const uint32_t>(tfs, dec->count)))
        return unexpected(FtsError::malformed("position group truncated or undecodable"));
    }
    for (uint32_t i = 0; i < dec->count; ++i) {
      if (docs[i] >= reader.n_docs || (i > 0 && docs[i] <= docs[i - 1]))
        return unexpected(FtsError::malformed("short-form term body does not decode"));
      ps.clear();
      if (positional && !group.run_positions(tail, i, tfs[i], ps))
        return unexpected(FtsError::malformed("position run truncated or overflowing"));
      visit(docs[i], tfs[i], ps);
    }
    return {};
  }
  KORVEL_TRY_ASSIGN(TermMeta meta, TermMeta::parse(body, 0, positional));
  utils::Bytes stream;
  if (positional && meta.term_positions_length > 0) {
    const uint64_t start = reader.positions_range.first;
    const uint64_t len = reader.positions_range.second >= start ? reader.positions_range.second - start : 0;
    if (meta.term_positions_offset > len || meta.term_positions_length > len - meta.term_positions_offset)
      return unexpected(FtsError::malformed("term positions range runs past positions region"));
    auto got = reader.source.get_range(start + meta.term_positions_offset,
                                       start + meta.term_positions_offset + meta.term_positions_length);
    if (!got) return unexpected(FtsError::range_fetch("fts/positions term", std::move(got.error())));
    stream = std::move(*got);
  }
  auto dec = term_body::decode_block_body(body, positional, stream.span());
  if (!dec || (positional && dec->positions.size() != dec->postings.size()))
    return unexpected(FtsError::malformed("term postings body does not decode"));
  for (size_t i = 0; i < dec->postings.size(); ++i) {
    const auto [d, tf] = dec->postings[i];
    if (d >= reader.n_docs || (i > 0 && d <= dec->postings[i - 1].first))
      return unexpected(FtsError::malformed("term postings body does not decode"));
    visit(d, tf, positional ? std::span<const uint32_t>(dec->positions[i]) : std::span<const uint32_t>());
  }
  return {};
}

}  // namespace korvel::superfile::fts::reader
