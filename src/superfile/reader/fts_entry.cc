// The full-text entry points of one superfile: unranked atom and token matches, ranked
// search over clauses prepared for this superfile, and per-term document frequencies.
// Each checks for a region and resolves the column before reading anything, runs its
// kernel as a timed section, and answers local rows (through the region's document map
// when it has one) with the statistics of the call.
#include <fmt/format.h>

#include <algorithm>

#include "runtime_metrics/op_stats.h"
#include "superfile/fts/query.h"
#include "superfile/fts/reader/cursor_build.h"
#include "superfile/fts/reader/fts_reader.h"
#include "superfile/fts/reader/match.h"
#include "superfile/fts/reader/phrase_cursor.h"
#include "superfile/fts/reader/search.h"
#include "superfile/reader/superfile_reader.h"
#include "utils/terms/term_blocks.h"
#include "utils/varint.h"
#include "utils/le_bytes.h"

namespace korvel::superfile::reader {

namespace fr = fts::reader;
namespace os = runtime_metrics::op_stats;
using error::FtsError;

namespace {

// A null `fts` stands for a superfile without a full-text region and is reported as the missing
// offset key, the same error `fts_scored` gives in that case.
Result<uint32_t, ReadError> resolve(const std::shared_ptr<const fr::FtsReader>& fts, std::string_view column) {
  if (!fts) return unexpected(ReadError::missing_kv("krv.fts.offset"));
  auto id = fts->resolve_column_id(column);
  if (!id) return unexpected(ReadError::from_fts(std::move(id.error())));
  return *id;
}

// The document map read before rows are named, so that its read's failure is reported.
Result<void, ReadError> load_doc_map(const fr::FtsReader& fts) {
  if (auto l = fts.doc_map.load(); !l) return unexpected(ReadError::from_fts(std::move(l.error())));
  return {};
}

// Region documents to rows in place, sorted when a document map reorders them.
void translate(const fr::FtsReader& fts, std::vector<uint32_t>& ids) {
  // Without a document map the region's documents already are the rows, so the ids stay as the
  // kernel left them. With one, mapping can break their order: documents 3 and 5 that map to rows
  // 9 and 2 are handed on as 2, 9.
  if (!fts.doc_map) return;
  for (auto& d : ids) d = fts.row_of(d);
  if (ids.size() >= 2) std::sort(ids.begin(), ids.end());
}

void add_cursor_stats(const std::vector<std::optional<fr::AnyCursor>>& atoms, FtsCallStats& s) {
  for (const auto& a : atoms) {
    // An empty slot is an atom that got no cursor, so it adds nothing to the statistics.
    if (!a) continue;
    s.fts_postings_bytes += a->fetched_bytes();
    s.planned_read_ranges += a->planned_ranges();
  }
}

// Moves the cursors out of their slots in order. The slots stay engaged afterwards but hold
// moved-from cursors, so `add_cursor_stats` and the test for absent atoms must run before this.
std::vector<fr::AnyCursor> present(std::vector<std::optional<fr::AnyCursor>>& atoms) {
  std::vector<fr::AnyCursor> out;
  for (auto& a : atoms)
    if (a) out.push_back(std::move(*a));
  return out;
}

// Keeps the order of the hits, unlike `translate`: each row stays paired with its score and
// nothing is sorted by row.
RowHits to_rows(const fr::FtsReader& fts, fr::Hits hits) {
  RowHits out;
  out.reserve(hits.size());
  for (auto [d, s] : hits) out.emplace_back(fts.row_of(d), s);
  return out;
}

// Builds the positive atom cursors and runs the unranked walk; shared by the id and
// count entry points.
template <class Sink>
Result<FtsCallStats, ReadError> walk_atoms(const fr::FtsReader& fts, uint32_t column_id,
                                           const std::vector<std::string>& terms,
                                           const std::vector<fts::query::Phrase>& phrases,
                                           const std::vector<std::string>* excluded_terms,
                                           const std::vector<fts::query::Phrase>* excluded_phrases, bool match_any,
                                           Sink&& sink) {
  FtsCallStats stats;
  auto built = fr::build_atom_cursors(fts, column_id, terms, phrases, nullptr, nullptr, /*unscored=*/true);
  if (!built) return unexpected(ReadError::from_fts(std::move(built.error())));
  add_cursor_stats(built->atoms, stats);
  stats.planned_read_ranges += built->lookup_groups;
  // When all atoms are required, one without a cursor rules out every match. The walk ends before
  // the excluded atoms are built, so their reads are saved; the sink does not run, and the
  // caller's ids or count keep their initial empty or zero value.
  if (!match_any && std::any_of(built->atoms.begin(), built->atoms.end(), [](const auto& a) { return !a; }))
    return stats;
  std::vector<fr::AnyCursor> cursors = present(built->atoms);
  // Reached in match-any mode when no atom has a cursor, and in either mode when no terms or
  // phrases were given. Both answer no matches, not an error.
  if (cursors.empty()) return stats;
  std::optional<fr::AtomExcludeFilter> exclude;
  // Both lists must be given for exclusion to apply, though one of them may be empty.
  // `atoms_match_ids` passes null for both and so skips this block.
  if (excluded_terms && excluded_phrases && (!excluded_terms->empty() || !excluded_phrases->empty())) {
    auto ex = fr::build_atom_cursors(fts, column_id, *excluded_terms, *excluded_phrases, nullptr, nullptr, true);
    if (!ex) return unexpected(ReadError::from_fts(std::move(ex.error())));
    add_cursor_stats(ex->atoms, stats);
    stats.planned_read_ranges += ex->lookup_groups;
    // Excluded atoms without a cursor cannot remove a document and are dropped. If none is left,
    // `exclude` stays empty and the sink gets a null filter.
    auto must_not = present(ex->atoms);
    if (!must_not.empty()) {
      exclude.emplace();
      exclude->must_not = std::move(must_not);
    }
  }
  // Only the sink is timed, so `kernel_cpu_ns` leaves out the cursor building above. The filter
  // pointer refers to the local `exclude` and is valid only during this call.
  auto [r, ns] = os::timed_section([&]() {
    return sink(cursors, match_any ? fr::MatchMode::Or : fr::MatchMode::And, exclude ? &*exclude : nullptr);
  });
  if (!r) return unexpected(ReadError::from_fts(std::move(r.error())));
  stats.kernel_cpu_ns = ns;
  return stats;
}

}  // namespace

Result<std::pair<std::vector<RowId>, FtsCallStats>, ReadError> SuperfileReader::atoms_match_ids(
    std::string_view column, const std::vector<std::string>& terms, const std::vector<fts::query::Phrase>& phrases,
    bool match_any) const {
  KORVEL_TRY_ASSIGN(uint32_t column_id, resolve(fts_, column));
  KORVEL_TRY(load_doc_map(*fts_));
  std::vector<uint32_t> ids;
  KORVEL_TRY_ASSIGN(FtsCallStats stats,
                    walk_atoms(*fts_, column_id, terms, phrases, nullptr, nullptr, match_any,
                               [&](std::vector<fr::AnyCursor>& c, fr::MatchMode m, fr::AtomExcludeFilter*) {
                                 // The walk fills `ids` with region documents, not rows, which is
                                 // why `translate` has to follow before they are returned.
                                 return fr::walk_atoms_match(c, m, nullptr, &ids, nullptr);
                               }));
  translate(*fts_, ids);
  return std::pair{std::move(ids), stats};
}

Result<std::pair<uint64_t, FtsCallStats>, ReadError> SuperfileReader::atoms_match_count(
    std::string_view column, const std::vector<std::string>& terms, const std::vector<fts::query::Phrase>& phrases,
    const std::vector<std::string>& excluded_terms, const std::vector<fts::query::Phrase>& excluded_phrases,
    bool match_any) const {
  // A count names no rows, so the document map is neither loaded nor applied here, in contrast to
  // `atoms_match_ids`.
  KORVEL_TRY_ASSIGN(uint32_t column_id, resolve(fts_, column));
  uint64_t count = 0;
  KORVEL_TRY_ASSIGN(FtsCallStats stats,
                    walk_atoms(*fts_, column_id, terms, phrases, &excluded_terms, &excluded_phrases, match_any,
                               [&](std::vector<fr::AnyCursor>& c, fr::MatchMode m, fr::AtomExcludeFilter* ex) {
                                 return fr::walk_atoms_match(c, m, ex, nullptr, &count);
                               }));
  return std::pair{count, stats};
}

Result<std::pair<std::vector<RowId>, FtsCallStats>, ReadError> SuperfileReader::token_match_prefetched(
    std::string_view column, const std::vector<std::string>& terms, const fr::FetchedTermMemo* memo,
    bool match_any) const {
  KORVEL_TRY_ASSIGN(uint32_t column_id, resolve(fts_, column));
  KORVEL_TRY(load_doc_map(*fts_));
  FtsCallStats stats;
  // No terms means no rows, even when all terms must match; an empty conjunction is not taken as
  // matching everything.
  if (terms.empty()) return std::pair{std::vector<RowId>{}, stats};
  fr::CursorBuildInputs in;
  in.memo = memo;
  in.mode = fr::CursorMode::DocIdsOnly;
  auto cursors = fr::build_term_cursors(*fts_, column_id, terms, in);
  if (!cursors) return unexpected(ReadError::from_fts(std::move(cursors.error())));
  for (const auto& c : *cursors) {
    stats.fts_postings_bytes += c.fetched_len();
    // A cursor that fetched no bytes cost no postings read, so it is not counted as a range.
    if (c.fetched_len() != 0) ++stats.planned_read_ranges;
  }
  // One more range is counted unless the memo covers the terms; a null memo counts as not covering
  // them.
  if (!memo || !memo->covers(terms)) ++stats.planned_read_ranges;
  auto [r, ns] = os::timed_section(
      [&]() { return fr::token_match(*cursors, match_any ? fr::MatchMode::Or : fr::MatchMode::And, terms.size()); });
  if (!r) return unexpected(ReadError::from_fts(std::move(r.error())));
  stats.kernel_cpu_ns = ns;
  translate(*fts_, *r);
  return std::pair{std::move(*r), stats};
}

Result<RowHits, ReadError> SuperfileReader::run_prepared(fr::PreparedClauses prepared, Bm25Override bm25) const {
  KORVEL_TRY_ASSIGN(auto view, fts_scored(bm25));
  // These hits carry region documents and need `to_rows`, while the range search below gets local
  // rows from its kernel and must not be mapped again.
  auto hits = fr::run_prepared_in_blob_ids(*view, std::move(prepared));
  if (!hits) return unexpected(ReadError::from_fts(std::move(hits.error())));
  return to_rows(*view, std::move(*hits));
}

Result<RowHits, ReadError> SuperfileReader::bm25_search_or_range_prebuilt(const fr::OrCursorSet& set, uint64_t k,
                                                                          uint32_t lo, uint32_t hi, float floor,
                                                                          Bm25Override bm25,
                                                                          std::shared_ptr<const ::Roaring> deny,
                                                                          std::atomic<uint32_t>* shared_kth,
                                                                          bool keep_ties) const {
  KORVEL_TRY_ASSIGN(auto view, fts_scored(bm25));
  // This check comes after `fts_scored`, so a superfile without a full-text region reports an
  // error even when the range is empty or `k` is zero.
  if (lo >= hi || k == 0 || set.cursors.empty()) return RowHits{};
  auto hits = fr::search_or_range_prebuilt(*view, set, k, lo, hi, floor, std::move(deny), shared_kth, keep_ties);
  if (!hits) return unexpected(ReadError::from_fts(std::move(hits.error())));
  // Already in local rows.
  return RowHits(hits->begin(), hits->end());
}

Result<std::pair<std::vector<uint64_t>, FtsCallStats>, ReadError> SuperfileReader::term_dfs(
    std::string_view column, const std::vector<std::string>& terms) const {
  KORVEL_TRY_ASSIGN(uint32_t column_id, resolve(fts_, column));
  FtsCallStats stats;
  // One slot per term, in the order of `terms`; a term missing from the dictionary keeps its 0.
  // For an absent term, an inline one, a short-form one in 5 documents and a long-form one in
  // 1000, the answer is 0, 1, 5, 1000, with three planned ranges: one for the dictionary and two
  // for the requests.
  std::vector<uint64_t> dfs(terms.size(), 0);
  if (terms.empty()) return std::pair{std::move(dfs), stats};
  auto fts_err = [](FtsError e) { return ReadError::from_fts(std::move(e)); };
  auto dict_bytes = fts_->dict_bytes();
  if (!dict_bytes) return unexpected(fts_err(std::move(dict_bytes.error())));
  auto dict = fr::FtsReader::open_dict(*dict_bytes);
  if (!dict) return unexpected(fts_err(std::move(dict.error())));
  stats.planned_read_ranges = 1;
  const std::string& name = fts_->columns[column_id].name;
  struct Request {
    size_t term;
    bool short_form;
  };
  // `requests` and `ranges` grow together, so entry q of the fetched buffers belongs to
  // `requests[q]`, whose `term` leads back to the slot in `dfs`.
  std::vector<Request> requests;
  std::vector<std::pair<uint64_t, uint64_t>> ranges;
  for (size_t i = 0; i < terms.size(); ++i) {
    auto e = dict->lookup(utils::terms::make_key(name, terms[i]));
    // The lookup has two levels: an outer error means the dictionary could not be parsed, while an
    // empty inner value, tested next, means the term is absent.
    if (!e) return unexpected(fts_err(FtsError::malformed(fmt::format("term dictionary parse failed: {}", e.error().message))));
    if (!*e) continue;
    if (std::holds_alternative<utils::terms::InlineEntry>(**e)) {
      // An inline entry stands for a single document, so its frequency is known without a postings
      // read.
      dfs[i] = 1;
      continue;
    }
    const auto& p = std::get<utils::terms::PostingsEntry>(**e);
    requests.push_back({i, p.short_form});
    // A short-form body is fetched whole. For a longer list the first 20 bytes are enough, since
    // the frequency is read from its first four.
    ranges.emplace_back(p.offset, p.short_form ? uint64_t{p.len} : 20);
  }
  if (requests.empty()) return std::pair{std::move(dfs), stats};
  auto fetched = fts_->fetch_term_postings(ranges);
  if (!fetched) return unexpected(fts_err(std::move(fetched.error())));
  stats.planned_read_ranges += requests.size();
  auto malformed = [&](const char* t) { return fts_err(FtsError::malformed(t)); };
  auto [r, ns] = os::timed_section([&]() -> Result<void, ReadError> {
    // Guards the indexing of `fetched` in the loop below.
    if (fetched->size() < requests.size()) return unexpected(malformed("term_dfs: fetched fewer headers than requested"));
    for (size_t q = 0; q < requests.size(); ++q) {
      const Bytes& b = (*fetched)[q];
      stats.fts_postings_bytes += b.size();
      if (requests[q].short_form) {
        size_t pos = 0;
        auto n = utils::varint::read_u64_varint(b.span(), pos);
        // A short form holds 1 to 128 documents, so a count outside that range is reported as
        // damage, like a varint that does not decode.
        if (!n || *n < 1 || *n > 128) return unexpected(malformed("term_dfs: short-form term body does not decode"));
        dfs[requests[q].term] = *n;
      } else {
        if (b.size() < 4) return unexpected(malformed("term_dfs: short postings header"));
        dfs[requests[q].term] = utils::le::u32_at(b.span());
      }
    }
    return {};
  });
  if (!r) return unexpected(std::move(r.error()));
  stats.kernel_cpu_ns = ns;
  return std::pair{std::move(dfs), stats};
}

}  // namespace korvel::superfile::reader
