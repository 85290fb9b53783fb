/*
 * Makes the per-superfile searches for token match, prefix BM25 and scoped BM25. Each factory
 * returns a callable that holds the shared query state and runs once per unit on an opened reader,
 * giving local rows with scores; hits_from_rows turns such rows into table-wide hits. Token match
 * leaves deleted rows in its result, which apply_tombstone_filter_hits can remove, while the
 * prefix search keeps them out before it cuts to k. Ranged prefix units of one superfile can share
 * a cursor set through CursorSetMap.
 */
#include "supertable/query/fanout/local_hits.h"

#include <roaring/roaring.hh>

#include <algorithm>

#include "superfile/fts/reader/cursor_build.h"
#include "superfile/fts/reader/dict_expansion.h"
#include "superfile/fts/reader/fts_reader.h"
#include "superfile/fts/reader/search.h"
#include "superfile/fts/reader/wide_or.h"
#include "superfile/fts/tokenize.h"
#include "supertable/query/fanout/stable_ids.h"
#include "supertable/query/fanout/tombstone_ops.h"
#include "supertable/read_error_conversion.h"
#include "supertable/query/read_errors.h"

namespace korvel::supertable::query::fanout {

namespace se = superfile::error;
namespace fr = superfile::fts::reader;

namespace {

void add_stats(superfile::reader::FtsCallStats& into, const superfile::reader::FtsCallStats& s) {
  into.fts_postings_bytes += s.fts_postings_bytes;
  into.planned_read_ranges += s.planned_read_ranges;
  into.kernel_cpu_ns += s.kernel_cpu_ns;
}

// The rows matching atoms: phrases go through the atom matcher, plain terms through the
// prefetched token match.
Result<std::pair<std::vector<uint32_t>, superfile::reader::FtsCallStats>, QueryError> match_rows(
    const superfile::reader::SuperfileReader& reader, const std::string& alias, const std::vector<std::string>& terms,
    const std::vector<superfile::fts::query::Phrase>& phrases, bool use_atoms, const fr::FetchedTermMemo* memo,
    bool any) {
  // The memo serves plain terms only; the atom matcher is called without it.
  auto r = use_atoms ? reader.atoms_match_ids(alias, terms, phrases, any)
                     : reader.token_match_prefetched(alias, terms, memo, any);
  if (!r) return unexpected(from_read(r.error()));
  return std::move(*r);
}

// Turns a superfile without a full-text part into a read error. The prefix search calls this
// before it dereferences reader->fts().
Result<void, QueryError> require_fts(const superfile::reader::SuperfileReader& reader) {
  if (!reader.fts()) return unexpected(from_read(se::ReadError::missing_kv("krv.fts.offset")));
  return {};
}

}  // namespace

// Keeps the order of the rows, so a best-first list stays best first. Each hit carries the
// table-wide stable id as well as the superfile and local row it came from.
Hits hits_from_rows(const manifest::SuperfileEntry& entry, const RowHits& rows) {
  Hits out;
  out.reserve(rows.size());
  for (const auto& [row, score] : rows) out.push_back(SuperfileHit{dense_stable_id(entry, row), entry.superfile_id, row, score});
  return out;
}

// Judges deletions at the fan-out's start instant, the same reference time that the prefix search
// uses for its deny sets.
Result<void, QueryError> apply_tombstone_filter_hits(const FanoutContext& ctx, const manifest::SuperfileEntry& entry,
                                                     Hits& hits) {
  return apply_tombstone_filter(ctx.sidecars(), entry, hits, ctx.started());
}

// ---------------------------------------------------------------- token match

LocalSearch<manifest::SuperfileId> token_match_search(std::shared_ptr<const TokenMatchQuery> query) {
  // The closure holds its own reference to the query, which therefore outlives the factory call
  // and is only read by units running side by side.
  return [query](const ReaderPtr& reader, const EntryPtr&, const manifest::SuperfileId& superfile,
                 const FanoutContext&) -> Result<RowHits, QueryError> {
    const TokenMatchQuery& q = *query;
    const std::string alias = reader->column_alias(q.column.field_id, q.column.name);
    // Held until the end of the call, since both matches below get only a raw pointer into it.
    MemoPtr memo = q.memo ? q.memo(reader, superfile) : nullptr;
    // A negated phrase alone is enough to send the positive terms through the atom matcher too.
    const bool phrases = !q.phrases.empty() || !q.negated_phrases.empty();
    superfile::reader::FtsCallStats stats;
    KORVEL_TRY_ASSIGN(auto matched, match_rows(*reader, alias, q.terms, q.phrases, phrases, memo.get(), q.match_any));
    add_stats(stats, matched.second);
    std::vector<uint32_t> rows = std::move(matched.first);
    if (!q.negated_terms.empty() || !q.negated_phrases.empty()) {
      // The negated side is matched with any set to true whatever q.match_any says, as one
      // excluded term is enough to rule a row out. With rows 1, 4, 9 and negated rows 4, 7, the
      // rows 1 and 9 remain.
      KORVEL_TRY_ASSIGN(auto neg, match_rows(*reader, alias, q.negated_terms, q.negated_phrases,
                                             !q.negated_phrases.empty(), memo.get(), true));
      add_stats(stats, neg.second);
      ::Roaring denied;
      for (uint32_t r : neg.first) denied.add(r);
      std::erase_if(rows, [&](uint32_t r) { return denied.contains(r); });
    }
    // Reached only when both matches succeeded, so a failed unit adds nothing to the query's
    // statistics.
    add_fts_stats(q.stats, stats);
    RowHits out;
    out.reserve(rows.size());
    // Token match does not rank, so every row gets the same score of zero.
    for (uint32_t r : rows) out.emplace_back(r, 0.0f);
    return out;
  };
}

// ---------------------------------------------------------------- prefix BM25

Result<CursorSetMap::SetPtr, QueryError> CursorSetMap::get_or_build(
    const manifest::SuperfileId& id, const std::function<Result<SetPtr, QueryError>()>& build) {
  // The cell is taken out of the map under mu_ and used after that lock is released, so a slow
  // build for one superfile does not hold up units of another.
  std::shared_ptr<Cell> cell;
  {
    std::lock_guard l(mu_);
    auto& slot = cells_[id];
    if (!slot) slot = std::make_shared<Cell>();
    cell = slot;
  }
  {
    std::lock_guard l(cell->mu);
    // Once the set is there, units return here and never wait on build_mu.
    if (cell->set) return cell->set;
  }
  // One builder at a time; a waiter finds the set filled, or builds itself after a
  // failed build.
  std::lock_guard b(cell->build_mu);
  {
    std::lock_guard l(cell->mu);
    if (cell->set) return cell->set;
  }
  {
    std::lock_guard l(mu_);
    // Counts builds started, including those that fail or give a null set.
    ++builds_;
  }
  // An error returns before the cell is written, so the next unit to get build_mu tries again.
  KORVEL_TRY_ASSIGN(auto set, build());
  std::lock_guard l(cell->mu);
  // Storing a null set leaves the cell looking unbuilt, so each later caller runs its own build.
  // The prefix search relies on this for wide expansions.
  cell->set = set;
  return set;
}

size_t CursorSetMap::builds() const {
  std::lock_guard l(mu_);
  return builds_;
}

// True when the entry has no dense id minimum and the rows are not in id order. A cut by row among
// equal scores could then pick other hits than a cut by stable id, so the kernel has to return all
// ties.
bool kernel_keeps_ties(const manifest::SuperfileEntry& entry, const superfile::reader::SuperfileReader& reader) {
  return !dense_id_min(entry) && !reader.rows_in_id_order();
}

namespace {

Result<fr::PrefixExpansion, QueryError> expand_for_prefix(const PrefixQuery& q, const fr::FtsReader& fts,
                                                          const std::string& alias, const std::string& prefix,
                                                          runtime_bridge::CpuPool* pool) {
  // The expansion gets the same term threshold that prefix_is_wide tests afterwards; the two must
  // stay in step.
  auto e = fr::expand_prefix(fts, alias, prefix, fr::kWideOrMinTerms, q.budget, pool);
  if (!e) return unexpected(from_fts(std::move(e.error())));
  return std::move(*e);
}

// Best first: the k best, and with ties kept every other hit of the k-th score. A
// renumbered superfile's hits stand by document within a score, not by row, so the
// table's cut picks among its ties here.
RowHits cut_ranged_hits(RowHits hits, uint64_t k, bool all_ties) {
  if (hits.size() <= k) return hits;
  // With k = 3 and scores 9, 7, 5, 5, 5, 4, five hits stay when ties are kept and three otherwise.
  size_t n = k;
  while (all_ties && n < hits.size() && hits[n].second == hits[k - 1].second) ++n;
  hits.resize(n);
  return hits;
}

// An expansion of exactly kWideOrMinTerms values is not wide and still uses cursors.
bool prefix_is_wide(const fr::PrefixExpansion& e) { return e.values.size() > fr::kWideOrMinTerms; }

// Scores a wide expansion over blob documents [lo, hi) as one timed kernel; hits in local
// rows, best first, deleted rows never among them.
Result<RowHits, QueryError> score_wide_prefix(const PrefixQuery& q, const fr::FtsReader& fts,
                                              const std::string& alias, const fr::PrefixExpansion& e, uint32_t lo,
                                              uint32_t hi, DenySet deny, bool keep_ties) {
  auto column_id = fts.resolve_column_id(alias);
  if (!column_id) return unexpected(from_fts(std::move(column_id.error())));
  fr::WideOrInputs in;
  in.column_id = *column_id;
  // Borrowed, not copied: the expansion must live until run_wide_or has returned.
  in.values = &e.values;
  in.k = q.k;
  in.lo = lo;
  in.hi = hi;
  in.deny = std::move(deny);
  in.keep_ties = keep_ties;
  in.budget = q.budget;
  auto [r, cpu] = runtime_metrics::op_stats::timed_section([&] { return fr::run_wide_or(fts, in); });
  if (!r) return unexpected(from_fts(std::move(r.error())));
  if (q.stats) {
    q.stats->fts_postings_bytes.fetch_add(r->bytes_fetched);
    q.stats->planned_read_ranges.fetch_add(r->ranges_fetched + 1);
    q.stats->kernel_cpu_ns.fetch_add(cpu);
  }
  RowHits out;
  out.reserve(r->hits.size());
  // The kernel reports blob documents, and row_of maps each one to the local row that callers work
  // with.
  for (auto [d, s] : r->hits) out.emplace_back(fts.row_of(d), s);
  return out;
}

}  // namespace

LocalSearch<PrefixUnit> prefix_search(std::shared_ptr<const PrefixQuery> query) {
  return [query](const ReaderPtr& reader, const EntryPtr& entry, const PrefixUnit& unit,
                 const FanoutContext& ctx) -> Result<RowHits, QueryError> {
    const PrefixQuery& q = *query;
    const std::string alias = reader->column_alias(q.column.field_id, q.column.name);
    KORVEL_TRY(require_fts(*reader));
    const fr::FtsReader& fts = *reader->fts();
    const bool keep_ties = kernel_keeps_ties(*entry, *reader);
    // Indexed words are lower-cased by the analyzer's full Unicode mapping; the prefix
    // must be folded the same way to meet them.
    const std::string prefix = superfile::fts::tokenize::lower_case(q.prefix);
    // A pool named by the query wins over the reader pool of the context.
    runtime_bridge::CpuPool* pool = q.pool ? q.pool : ctx.reader_pool();
    if (unit.range) {
      // A wide expansion leaves the cell empty: every unit of the superfile expands for
      // itself and scores term at a time, holding no cursors.
      std::optional<fr::PrefixExpansion> wide;
      auto build = [&]() -> Result<CursorSetMap::SetPtr, QueryError> {
        KORVEL_TRY_ASSIGN(auto expansion, expand_for_prefix(q, fts, alias, prefix, pool));
        if (prefix_is_wide(expansion)) {
          wide = std::move(expansion);
          // A null set is a success here, not an error. It sends this unit to the wide branch
          // below, using the expansion just moved into wide.
          return CursorSetMap::SetPtr{};
        }
        auto built = fr::build_or_cursor_set(fts, alias, expansion.terms, nullptr, nullptr);
        if (!built) return unexpected(from_fts(std::move(built.error())));
        // Counted inside the build, so units that find the set ready do not add its bytes again.
        if (q.stats) {
          uint64_t bytes = 0, ranges = 0;
          for (const auto& c : (*built)->cursors) {
            bytes += c.fetched_len();
            // Only cursors that fetched something count as a range: lengths 0, 120 and 80 add 200
            // bytes and 2 ranges.
            ranges += c.fetched_len() > 0;
          }
          q.stats->fts_postings_bytes.fetch_add(bytes);
          q.stats->planned_read_ranges.fetch_add(ranges);
        }
        return *built;
      };
      // After this, either wide is filled or set is usable. A set taken from the map never comes
      // with a wide expansion, because wide is written only by this unit's own build.
      KORVEL_TRY_ASSIGN(auto set, q.fast_paths ? q.cursor_sets->get_or_build(unit.superfile, build) : build());
      const auto [lo, hi] = *unit.range;
      // The ranged kernel takes no deny set: ask for as many more hits as there are
      // deleted rows, so dropping them still leaves the unit's best k live rows.
      DenySet deny;
      if (ctx.sidecars()) {
        KORVEL_TRY_ASSIGN(deny, tombstone_deny_set(*ctx.sidecars(), unit.superfile, ctx.started()));
      }
      if (wide) {
        auto kernel = [&] { return score_wide_prefix(q, fts, alias, *wide, lo, hi, deny, keep_ties); };
        auto pooled = runtime_bridge::run_on_pool(pool, "ranged prefix kernel: reader pool dropped result", kernel);
        // The outer error means that the pool gave no result back; the inner one is the kernel's
        // own error and is passed on unchanged.
        if (!pooled) return unexpected(QueryError::internal(pooled.error().to_string()));
        if (!*pooled) return unexpected(std::move(pooled->error()));
        return cut_ranged_hits(std::move(**pooled), q.k, keep_ties || static_cast<bool>(fts.doc_map));
      }
      // With k = 10 and 3 deleted rows, 13 hits are asked for. Even if all 3 deleted rows score
      // best, 10 live ones are left.
      const uint64_t want = q.k + (deny ? deny->cardinality() : 0);
      auto kernel = [&, set = set]() {
        return runtime_metrics::op_stats::timed_kernel(q.stats, [&] {
          return reader->bm25_search_or_range_prebuilt(*set, want, lo, hi, -INFINITY, std::nullopt, nullptr, nullptr,
                                                       keep_ties);
        });
      };
      Result<RowHits, se::ReadError> hits = RowHits{};
      // Sets of one or two cursors run on the calling thread, which spares them the hand-over to
      // the pool.
      if (set->cursors.size() > 2) {
        auto pooled = runtime_bridge::run_on_pool(pool, "ranged prefix kernel: reader pool dropped result", kernel);
        if (!pooled) return unexpected(QueryError::internal(pooled.error().to_string()));
        hits = std::move(*pooled);
      } else {
        hits = kernel();
      }
      if (!hits) return unexpected(from_read(hits.error()));
      // Deleted rows must go before the cut; cutting to k first would let them use up places of
      // live rows.
      if (deny) std::erase_if(*hits, [&](const auto& h) { return deny->contains(h.first); });
      return cut_ranged_hits(std::move(*hits), q.k, keep_ties || static_cast<bool>(fts.doc_map));
    }
    KORVEL_TRY_ASSIGN(auto expansion, expand_for_prefix(q, fts, alias, prefix, pool));
    // No indexed term has the prefix, so the unit ends before it looks up any deletions.
    if (expansion.values.empty()) return RowHits{};
    // Deleted rows must not take places of the superfile's top k.
    DenySet deny;
    if (ctx.sidecars()) {
      KORVEL_TRY_ASSIGN(deny, tombstone_deny_set(*ctx.sidecars(), unit.superfile, ctx.started()));
    }
    // The bounds 0 and kNoDoc take in the whole superfile. Moving deny is fine because this branch
    // returns, and the clause path below moves it for itself.
    if (prefix_is_wide(expansion))
      return score_wide_prefix(q, fts, alias, expansion, 0, fr::kNoDoc, std::move(deny), keep_ties);
    fr::ClauseInputs in;
    in.column = alias;
    in.should_terms = std::move(expansion.terms);
    in.k = q.k;
    in.keep_ties = keep_ties;
    in.deny = std::move(deny);
    auto prepared = fr::prepare_clauses(fts, in);
    if (!prepared) return unexpected(from_fts(std::move(prepared.error())));
    // Both sizes must be read before prepared is moved into run_prepared.
    const uint64_t bytes = prepared->postings_bytes(), ranges = prepared->planned_ranges();
    auto [hits, cpu] = runtime_metrics::op_stats::timed_section(
        [&] { return reader->run_prepared(std::move(*prepared), std::nullopt); });
    // Added before the result is checked, so a kernel that fails still has its reads and CPU time
    // counted.
    if (q.stats) {
      q.stats->fts_postings_bytes.fetch_add(bytes);
      q.stats->planned_read_ranges.fetch_add(ranges);
      q.stats->kernel_cpu_ns.fetch_add(cpu);
    }
    if (!hits) return unexpected(from_read(hits.error()));
    return std::move(*hits);
  };
}

// ---------------------------------------------------------------- scoped BM25

LocalSearch<Bm25Unit> scoped_bm25_search(Bm25Kernel kernel, std::shared_ptr<const CandidateMap> candidates) {
  return [kernel = std::move(kernel), candidates](const ReaderPtr& reader, const EntryPtr& entry, const Bm25Unit& unit,
                                                  const FanoutContext& ctx) -> Result<RowHits, QueryError> {
    CandidateBitmap allowed;
    if (candidates) {
      auto it = candidates->find(unit.superfile);
      // A superfile that the map lacks, or lists with a null bitmap, gets an empty bitmap rather
      // than a null one. The kernel sees null only when no candidate map was given, so it can tell
      // an unscoped search from one with no candidates here.
      allowed = it != candidates->end() && it->second ? it->second : std::make_shared<const ::Roaring>();
    }
    return kernel(reader, entry, unit, allowed, ctx);
  };
}

}  // namespace korvel::supertable::query::fanout
