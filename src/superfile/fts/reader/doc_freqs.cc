/*
 * Looks up a list of terms of one column in the term dictionary and works out how many documents
 * hold each, or collects their postings for later use. term_dfs and term_dfs_with check the column
 * and then share dfs_over, which fetches just the head of a block-form body. fetch_scored_terms
 * makes the same walk but fetches whole bodies and stores them in a memo, with the count taken by
 * body_df. In both walks ranges and wanted grow in step, so fetched slice j belongs to term
 * wanted[j].first.
 */
#include "superfile/fts/reader/doc_freqs.h"

#include <fmt/format.h>

#include "runtime_metrics/op_stats.h"
#include "utils/varint.h"
#include "utils/le_bytes.h"

namespace korvel::superfile::fts::reader {

namespace {
Result<TermDfs, FtsError> dfs_over(const FtsReader& reader, const Bytes& dict_bytes, std::string_view column,
                                   const std::vector<std::string>& terms) {
  KORVEL_TRY_ASSIGN(auto dict, FtsReader::open_dict(dict_bytes));
  TermDfs out;
  // Absent terms keep this zero. A term given twice is looked up twice and fills both of its
  // slots.
  out.dfs.assign(terms.size(), 0);
  std::vector<std::pair<uint64_t, uint64_t>> ranges;
  std::vector<std::pair<size_t, bool>> wanted;  // (term index, short form)
  for (size_t i = 0; i < terms.size(); ++i) {
    auto e = dict.lookup(utils::terms::make_key(column, terms[i]));
    if (!e) return unexpected(FtsError::malformed(fmt::format("term dictionary parse failed: {}", e.error().message)));
    if (!*e) continue;
    if (std::holds_alternative<utils::terms::InlineEntry>(**e)) {
      out.dfs[i] = 1;
      continue;
    }
    // A short body is requested whole, while a block-form body of 5000 bytes costs a 20-byte
    // request and one of 12 bytes a 12-byte request.
    const auto& pe = std::get<utils::terms::PostingsEntry>(**e);
    // A block-form body opens with its 20-byte header; never ask past the body itself.
    ranges.emplace_back(pe.offset, pe.short_form ? uint64_t{pe.len} : std::min<uint64_t>(20, pe.len));
    wanted.emplace_back(i, pe.short_form);
  }
  // The 1 stands for the dictionary and is counted even when the caller passed its bytes in. Three
  // terms with postings give 4 in total.
  out.requests = 1;
  if (ranges.empty()) return out;
  KORVEL_TRY_ASSIGN(auto slices, reader.fetch_term_postings(ranges));
  out.requests += ranges.size();
  auto [parsed, cpu] = runtime_metrics::op_stats::timed_section([&]() -> Result<void, FtsError> {
    for (size_t j = 0; j < wanted.size(); ++j) {
      if (j >= slices.size()) return unexpected(FtsError::malformed("term_dfs: fetched fewer headers than requested"));
      const auto s = slices[j].span();
      out.bytes += s.size();
      if (wanted[j].second) {
        // The count is a varint at the very start of the body. Values outside 1 to 128 are taken
        // as corruption, so 0 or 129 fails the whole call instead of becoming a df.
        size_t pos = 0;
        auto n = utils::varint::read_u64_varint(s, pos);
        if (!n || *n < 1 || *n > 128)
          return unexpected(FtsError::malformed("term_dfs: short-form term body does not decode"));
        out.dfs[wanted[j].first] = *n;
      } else {
        // The df is the little-endian u32 in the first four bytes, so a slice of 4 bytes is enough
        // here.
        if (s.size() < 4) return unexpected(FtsError::malformed("term_dfs: short postings header"));
        out.dfs[wanted[j].first] = utils::le::u32_at(s);
      }
    }
    return {};
  });
  KORVEL_TRY(parsed);
  out.cpu_ns += cpu;
  return out;
}

// The df a postings body records at its head.
Result<uint64_t, FtsError> body_df(std::span<const uint8_t> s, bool short_form) {
  if (short_form) {
    size_t pos = 0;
    auto n = utils::varint::read_u64_varint(s, pos);
    if (!n || *n < 1 || *n > 128) return unexpected(FtsError::malformed("term_dfs: short-form term body does not decode"));
    return *n;
  }
  if (s.size() < 4) return unexpected(FtsError::malformed("term_dfs: short postings header"));
  return uint64_t{utils::le::u32_at(s)};
}
}  // namespace

Result<FetchedTermMemo, FtsError> fetch_scored_terms(const FtsReader& reader, std::string_view column,
                                                     const std::vector<std::string>& terms) {
  // Checked before the empty test, so an unknown column is an error even with no terms. The id is
  // dropped because dictionary keys are built from the column name.
  KORVEL_TRY(reader.resolve_column_id(column));
  FetchedTermMemo memo;
  if (terms.empty()) return memo;
  KORVEL_TRY_ASSIGN(Bytes dict_bytes, reader.dict_bytes());
  KORVEL_TRY_ASSIGN(auto dict, FtsReader::open_dict(dict_bytes));
  std::vector<std::pair<uint64_t, uint64_t>> ranges;
  std::vector<std::pair<size_t, bool>> wanted;  // (term index, short form)
  for (size_t i = 0; i < terms.size(); ++i) {
    auto e = dict.lookup(utils::terms::make_key(column, terms[i]));
    if (!e) return unexpected(FtsError::malformed(fmt::format("term dictionary parse failed: {}", e.error().message)));
    if (!*e) {
      memo.note_absent(terms[i]);
      continue;
    }
    if (const auto* il = std::get_if<utils::terms::InlineEntry>(&**e)) {
      memo.insert(terms[i], FetchedTermSlot{FetchedTermSlot::Inline{il->doc, il->payload}});
      continue;
    }
    const auto& pe = std::get<utils::terms::PostingsEntry>(**e);
    ranges.emplace_back(pe.offset, pe.len);
    wanted.emplace_back(i, pe.short_form);
  }
  // Inline and absent terms are already settled in the memo, so a list made up of those alone
  // costs no postings read.
  if (ranges.empty()) return memo;
  KORVEL_TRY_ASSIGN(auto bodies, reader.fetch_term_postings(ranges));
  // The loop below pairs bodies with wanted by position, so the counts must agree before anything
  // is indexed.
  if (bodies.size() != wanted.size()) return unexpected(FtsError::invariant("one fetched body per postings term"));
  for (size_t j = 0; j < wanted.size(); ++j) {
    KORVEL_TRY_ASSIGN(uint64_t df, body_df(bodies[j].span(), wanted[j].second));
    memo.insert(terms[wanted[j].first], FetchedTermSlot{FetchedTermSlot::Fetched{bodies[j], wanted[j].second, df, nullptr}});
  }
  return memo;
}

Result<TermDfs, FtsError> term_dfs(const FtsReader& reader, std::string_view column,
                                   const std::vector<std::string>& terms) {
  KORVEL_TRY(reader.resolve_column_id(column));
  if (terms.empty()) return TermDfs{};
  KORVEL_TRY_ASSIGN(Bytes dict, reader.dict_bytes());
  return dfs_over(reader, dict, column, terms);
}

Result<TermDfs, FtsError> term_dfs_with(const FtsReader& reader, const Bytes& dict_bytes, std::string_view column,
                                        const std::vector<std::string>& terms) {
  KORVEL_TRY(reader.resolve_column_id(column));
  if (terms.empty()) return TermDfs{};
  return dfs_over(reader, dict_bytes, column, terms);
}

}  // namespace korvel::superfile::fts::reader
