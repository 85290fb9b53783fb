/*
 * Turns a full-text query on a table into hits or a count by running a job on the superfiles the
 * query may match and joining what they give back. The three entry points take the same path:
 * choose superfiles, look the terms up in the term index, move the query into a shared object, run
 * one unit per superfile, then join hits or add counts. The shared object is filled before the
 * fan-out, and the tasks then read it without a lock, adding to nothing shared but the stats
 * counters. Counting takes the cheapest source that is still exact: the term index alone, a term's
 * document frequency, merged cursors, or row lists when rows are deleted.
 */
#include "supertable/query/fts/matches.h"

#include <roaring/roaring.hh>

#include "superfile/fts/reader/match.h"
#include "superfile/fts/reader/row_bitset.h"
#include "superfile/fts/tokenize.h"
#include "supertable/manifest/term_index/term_index.h"
#include "supertable/query/fanout/local_hits.h"
#include "supertable/query/fanout/stable_ids.h"
#include "supertable/query/fanout/task_bodies.h"
#include "supertable/query/fanout/tombstone_ops.h"
#include "supertable/query/fts/locations.h"
#include "supertable/read_error_conversion.h"
#include "supertable/tombstones/sidecar_cache.h"

namespace korvel::supertable::query::fts {

namespace fo = fanout;
namespace fr = superfile::fts::reader;
using superfile::error::ReadError;

namespace {

QueryError from_read(const ReadError& e) { return QueryError::from_read(error::to_lower(e)); }

// Whether the superfile holds the column's postings at all. One written before the
// column was indexed cannot match and must not fail the call.
bool holds_column(const superfile::reader::SuperfileReader& reader, const std::string& alias) {
  // The null test comes first because a superfile may have no full-text region at all, and the
  // column lookup would then go through a null pointer.
  return reader.fts() && reader.fts()->resolve_column_id(alias).has_value();
}

// The returned function holds its own reference to the located postings, so they live as long as
// the query object that stores it. The memo is built per superfile when the function is called,
// and may be null.
fo::MemoFn memo_fn(LocatedPtr located) {
  return [located](const fo::ReaderPtr& reader, const manifest::SuperfileId& id) -> fo::MemoPtr {
    return memo_from_locations(*reader, *located, id);
  };
}

// The positive terms followed by the negated ones, repeats kept, so one index lookup serves both
// sides. The phrase lists are not read here. Call it before the term lists are moved out of the
// pruned query.
std::vector<std::string> lookup_keys(const PrunedQuery& q) {
  std::vector<std::string> keys = q.positive.terms;
  keys.insert(keys.end(), q.negatives.terms.begin(), q.negatives.terms.end());
  return keys;
}

// Does nothing without a collector. The counters are added to atomically because units of one call
// may finish at the same time on different threads.
void add_stats(const runtime_metrics::op_stats::CollectorRef& c, const superfile::reader::FtsCallStats& s) {
  if (!c) return;
  c->fts_postings_bytes.fetch_add(s.fts_postings_bytes);
  c->planned_read_ranges.fetch_add(s.planned_read_ranges);
  c->kernel_cpu_ns.fetch_add(s.kernel_cpu_ns);
}

}  // namespace

Result<std::vector<SuperfileHit>, QueryError> token_match_hits(const SupertableReader& reader, std::string_view column,
                                                               std::string_view query, MatchMode mode) {
  const auto& snapshot = *reader.snapshot();
  KORVEL_TRY_ASSIGN(auto pruned, parse_and_prune(snapshot, column, query, mode));
  if (pruned.superfiles.empty()) return std::vector<SuperfileHit>{};
  auto q = std::make_shared<fo::TokenMatchQuery>();
  q->column = fo::ColumnRef{std::string(column), snapshot.field_id(column)};
  // The lookup copies the term lists and so must come before the moves below, which leave them
  // empty.
  q->memo = memo_fn(index_locations_for(snapshot, column, lookup_keys(pruned), pruned.superfiles));
  q->terms = std::move(pruned.positive.terms);
  q->phrases = std::move(pruned.positive.phrases);
  q->negated_terms = std::move(pruned.negatives.terms);
  q->negated_phrases = std::move(pruned.negatives.phrases);
  q->match_any = pruned.positive.any;
  q->stats = runtime_metrics::op_stats::current();
  auto inner = fo::token_match_search(q);
  fo::LocalSearch<manifest::SuperfileId> search = [q, inner](const fo::ReaderPtr& r, const fo::EntryPtr& e,
                                                             const manifest::SuperfileId& id,
                                                             const fo::FanoutContext& ctx) -> Result<fo::RowHits, QueryError> {
    // The column's name inside a superfile can differ from the table's, so it is resolved per
    // reader from the field id and name. A superfile without the column's postings gives no hits,
    // and the call goes on.
    if (!holds_column(*r, r->column_alias(q->column.field_id, q->column.name))) return fo::RowHits{};
    return inner(r, e, id, ctx);
  };
  std::vector<fo::Unit<manifest::SuperfileId>> units;
  for (const auto& e : pruned.superfiles) units.push_back({e, e->superfile_id});
  KORVEL_TRY_ASSIGN(auto lists, fo::fanout_local_hits<manifest::SuperfileId>(reader, std::move(units), search));
  std::vector<SuperfileHit> hits;
  for (auto& l : lists) hits.insert(hits.end(), l.begin(), l.end());
  // Stable ids are attached once, over the joined list, so the units need to return no more than
  // local rows.
  KORVEL_TRY(fo::attach_stable_ids_to_hits(reader, hits));
  return hits;
}

// Finds candidates by the value's tokens, then compares values in the units. The tokens can only
// narrow the search: a row with the same tokens may still hold a different string, which is why
// the query carries the whole value as well.
Result<std::vector<SuperfileHit>, QueryError> exact_match_hits(const SupertableReader& reader, std::string_view column,
                                                               std::string_view value) {
  const auto& snapshot = *reader.snapshot();
  KORVEL_TRY_ASSIGN(auto analyzer, column_analyzer(snapshot, column));
  auto tokens = analyzer->tokenize(value);
  std::vector<prune::PruneLeaf> leaves;
  // A value that yields no tokens adds no leaf, so the selection is then not narrowed by term
  // presence.
  if (!tokens.empty()) leaves.push_back(presence_leaf(column, tokens, {}, false));
  KORVEL_TRY_ASSIGN(auto selected, select_fts_superfiles(snapshot, leaves, column));
  if (selected.empty()) return std::vector<SuperfileHit>{};
  auto q = std::make_shared<fo::ExactMatchQuery>();
  q->column = fo::ColumnRef{std::string(column), snapshot.field_id(column)};
  q->value = std::string(value);
  // Must run before the tokens are moved into the query on the next line.
  q->memo = memo_fn(index_locations_for(snapshot, column, tokens, selected));
  q->terms = std::move(tokens);
  q->stats = runtime_metrics::op_stats::current();
  std::vector<fo::Unit<fo::NoPayload>> units;
  for (const auto& e : selected) units.push_back({e, fo::NoPayload{}});
  auto inner = fo::exact_match_work(q);
  fo::UnitWork<fo::NoPayload, fo::Hits> work = [q, inner](const fo::ReaderPtr& r, const fo::EntryPtr& e,
                                                          fo::NoPayload p, const fo::FanoutContext& ctx)
      -> Result<fo::Hits, QueryError> {
    if (!holds_column(*r, r->column_alias(q->column.field_id, q->column.name))) return fo::Hits{};
    return inner(r, e, p, ctx);
  };
  fo::FanoutOptions options;
  KORVEL_TRY_ASSIGN(auto lists, (fo::fanout_with<fo::NoPayload, fo::Hits>(reader, std::move(units), work, options)));
  std::vector<SuperfileHit> hits;
  for (auto& l : lists) hits.insert(hits.end(), l.begin(), l.end());
  KORVEL_TRY(fo::attach_stable_ids_to_hits(reader, hits));
  return hits;
}

// Adds up the term's document frequencies over the selected superfiles, for example 3 and 4 give
// 7, without opening one. No value means that the index cannot answer, not that the count is zero;
// the caller then counts superfile by superfile.
std::optional<uint64_t> count_from_term_index(const manifest::ManifestSnapshot& snapshot, std::string_view column,
                                              const std::string& term, const EntryList& selected) {
  auto index = snapshot.term_index();
  if (!index || index->root().superfile_ids.empty()) return std::nullopt;
  manifest::term_index::SuperfileSet wanted;
  for (const auto& e : selected) {
    // One superfile missing from the index is enough to give up, since its rows would be left out
    // of the sum.
    if (!index->covers(e->superfile_id)) return std::nullopt;
    wanted.insert(e->superfile_id);
  }
  // The index knows nothing of deleted rows: only superfiles that never had a tombstone.
  if (const auto& m = snapshot.manifest())
    for (const auto& e : selected)
      if (m->tombstone_seqs.contains(e->superfile_id.value)) return std::nullopt;
  const auto field = snapshot.field_id(column);
  if (!field) return std::nullopt;
  auto total = index->df_total(*field, term, wanted);
  // Two layers are tested: the lookup itself may fail, or succeed without a total. Both fall back
  // to the slower count instead of failing the call.
  if (!total || !*total) return std::nullopt;
  return **total;
}

namespace {

// One count call's query, shared by its units. The flags are worked out once from the clause lists
// and choose the path count_superfile takes.
struct CountQuery {
  std::string column;
  std::optional<uint32_t> field_id;
  UnrankedMatchSet positive;
  UnrankedNegatives negatives;
  LocatedPtr located;
  runtime_metrics::op_stats::CollectorRef stats;
  // Also set when the phrases are all negated ones.
  bool has_phrases = false;
  bool has_negatives = false;
  bool single_term = false;
};

// Rows holding the atoms (phrases verified on positions) or, without phrases, the terms.
Result<std::vector<uint32_t>, QueryError> rows_of(const superfile::reader::SuperfileReader& r, const std::string& alias,
                                                  const std::vector<std::string>& terms,
                                                  const std::vector<superfile::fts::query::Phrase>& phrases,
                                                  bool atoms, const FetchedTermMemo* memo, bool any,
                                                  const runtime_metrics::op_stats::CollectorRef& stats) {
  // The memo serves the terms-only read; the atoms read is not given it.
  auto got = atoms ? r.atoms_match_ids(alias, terms, phrases, any) : r.token_match_prefetched(alias, terms, memo, any);
  if (!got) return unexpected(from_read(got.error()));
  add_stats(stats, got->second);
  return std::move(got->first);
}

// The number of documents holding any (or all) of the keys, by merging their cursors.
Result<uint64_t, QueryError> count_by_cursors(const superfile::reader::SuperfileReader& r, const std::string& alias,
                                              const CountQuery& q, const FetchedTermMemo* memo) {
  // The caller must have checked holds_column, as the full-text region is dereferenced here
  // without a test.
  const auto& fts = *r.fts();
  auto column_id = fts.resolve_column_id(alias);
  if (!column_id) return unexpected(from_read(ReadError::from_fts(std::move(column_id).error())));
  const auto& keys = q.positive.terms;
  if (keys.empty()) return uint64_t{0};
  fr::CursorBuildInputs in;
  in.memo = memo;
  // Counting needs document ids alone, so the cursors are asked for nothing more.
  in.mode = fr::CursorMode::DocIdsOnly;
  auto cursors = fr::build_term_cursors(fts, *column_id, keys, in);
  if (!cursors) return unexpected(from_read(ReadError::from_fts(std::move(cursors).error())));
  superfile::reader::FtsCallStats s;
  for (const auto& c : *cursors) {
    s.fts_postings_bytes += c.df();
    // A cursor counts as one range unless its frequency is zero, and a memo that is absent or does
    // not cover the keys adds one more. Frequencies 5 and 0 give 1 with a covering memo, 2
    // without.
    s.planned_read_ranges += c.df() != 0;
  }
  if (!memo || !memo->covers(keys)) s.planned_read_ranges += 1;
  auto [count, cpu] = runtime_metrics::op_stats::timed_section([&]() -> Result<uint64_t, fr::FtsError> {
    if (q.positive.any) return fr::or_count_unranked(*cursors);
    // Fewer cursors than keys means some key has no cursor, so no document can hold them all.
    // Matching any key needs no such test.
    if (cursors->size() != keys.size()) return uint64_t{0};
    return fr::count_and_intersect(std::move(*cursors));
  });
  s.kernel_cpu_ns = cpu;
  // Added before the result is checked, so the work of a failed merge is counted too.
  add_stats(q.stats, s);
  if (!count) return unexpected(from_read(ReadError::from_fts(std::move(count).error())));
  return *count;
}

// Counts one superfile's matching live rows. The order of the branches matters: deletions are
// handled first, because the counting paths further down are not given the deleted rows and would
// include them.
Result<uint64_t, QueryError> count_superfile(const CountQuery& q, const fo::ReaderPtr& reader,
                                             const manifest::SuperfileEntry& entry, const fo::FanoutContext& ctx) {
  const auto& r = *reader;
  const std::string alias = r.column_alias(q.field_id, q.column);
  if (!holds_column(r, alias)) return uint64_t{0};
  auto memo = q.located ? memo_from_locations(r, *q.located, entry.superfile_id) : nullptr;
  fo::DenySet deleted;
  if (ctx.sidecars()) {
    KORVEL_TRY_ASSIGN(deleted, fo::tombstone_deny_set(*ctx.sidecars(), entry.superfile_id, ctx.started()));
  }
  const auto& pos = q.positive;
  const auto& neg = q.negatives;
  // Deleted rows can be taken out only when row ids are known, so the matches are listed here
  // instead of counted.
  if (deleted) {
    KORVEL_TRY_ASSIGN(auto rows, rows_of(r, alias, pos.terms, pos.phrases, q.has_phrases, memo.get(), pos.any, q.stats));
    ::Roaring denied;
    if (q.has_negatives) {
      // Negated atoms are always matched as any, whatever the query's own mode: one of them is
      // enough to exclude a row.
      KORVEL_TRY_ASSIGN(auto n, rows_of(r, alias, neg.terms, neg.phrases, !neg.phrases.empty(), memo.get(), true,
                                        q.stats));
      for (uint32_t x : n) denied.add(x);
    }
    uint64_t count = 0;
    // A row that is both negated and deleted is dropped once. With rows 1, 4, 7 and 9, 4 negated
    // and 9 deleted, the count is 2.
    for (uint32_t x : rows) count += !denied.contains(x) && !deleted->contains(x);
    return count;
  }
  if (q.has_negatives || q.has_phrases) {
    auto got = r.atoms_match_count(alias, pos.terms, pos.phrases, q.has_negatives ? neg.terms : std::vector<std::string>{},
                                   q.has_negatives ? neg.phrases : std::vector<superfile::fts::query::Phrase>{}, pos.any);
    if (!got) return unexpected(from_read(got.error()));
    add_stats(q.stats, got->second);
    return got->first;
  }
  // With no deletions, phrases or negated atoms left at this point, a lone term's document
  // frequency is the number of matching rows.
  if (q.single_term) {
    auto got = r.term_dfs(alias, pos.terms);
    if (!got) return unexpected(from_read(got.error()));
    add_stats(q.stats, got->second);
    return got->first.empty() ? uint64_t{0} : got->first.front();
  }
  return count_by_cursors(r, alias, q, memo.get());
}

}  // namespace

Result<uint64_t, QueryError> token_match_count(const SupertableReader& reader, std::string_view column,
                                               std::string_view query, MatchMode mode) {
  const auto& snapshot = *reader.snapshot();
  KORVEL_TRY_ASSIGN(auto pruned, parse_and_prune(snapshot, column, query, mode));
  if (pruned.superfiles.empty()) return uint64_t{0};
  // Read before the lists are moved into the shared query below.
  const bool plain_single = pruned.positive.terms.size() == 1 && pruned.positive.phrases.empty() &&
                            pruned.negatives.terms.empty() && pruned.negatives.phrases.empty();
  if (plain_single)
    if (auto n = count_from_term_index(snapshot, column, pruned.positive.terms.front(), pruned.superfiles)) return *n;
  auto q = std::make_shared<CountQuery>();
  q->column = std::string(column);
  q->field_id = snapshot.field_id(column);
  q->located = index_locations_for(snapshot, column, lookup_keys(pruned), pruned.superfiles);
  q->has_phrases = !pruned.positive.phrases.empty() || !pruned.negatives.phrases.empty();
  q->has_negatives = !pruned.negatives.terms.empty() || !pruned.negatives.phrases.empty();
  q->single_term = plain_single;
  q->positive = std::move(pruned.positive);
  q->negatives = std::move(pruned.negatives);
  q->stats = runtime_metrics::op_stats::current();
  std::vector<fo::Unit<fo::NoPayload>> units;
  for (const auto& e : pruned.superfiles) units.push_back({e, fo::NoPayload{}});
  fo::UnitWork<fo::NoPayload, uint64_t> work = [q](const fo::ReaderPtr& r, const fo::EntryPtr& e, fo::NoPayload,
                                                   const fo::FanoutContext& ctx) { return count_superfile(*q, r, *e, ctx); };
  fo::FanoutOptions options;
  KORVEL_TRY_ASSIGN(auto counts, (fo::fanout_with_counted<fo::NoPayload, uint64_t>(reader, std::move(units), work, options)));
  uint64_t total = 0;
  // A row lies in one superfile, so the counts add up without overlap: 3, 0 and 5 give 8.
  for (uint64_t c : counts) total += c;
  return total;
}

}  // namespace korvel::supertable::query::fts
