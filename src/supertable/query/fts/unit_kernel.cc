#include "supertable/query/fts/unit_kernel.h"

#include <roaring/roaring.hh>

#include <algorithm>
#include <tuple>

#include "runtime_bridge.h"
#include "superfile/fts/reader/fts_reader.h"
#include "superfile/fts/reader/norms_alongside.h"
#include "superfile/fts/reader/search.h"
#include "superfile/reader/superfile_reader.h"
#include "supertable/pools.h"
#include "supertable/query/superfile_hit.h"
#include "supertable/read_error_conversion.h"
#include "supertable/tombstones/sidecar_cache.h"
#include "supertable/query/read_errors.h"

namespace korvel::supertable::query::fts {

namespace fr = superfile::fts::reader;
using superfile::error::ReadError;

namespace {

runtime_bridge::CpuPool* pool_of(const UnitContext& ctx) {
  return ctx.pool ? ctx.pool : &options::shared_reader_pool();
}

// Runs `kernel` timed, on the calling thread or as a job of the reader pool (inside its
// arena on this thread when a slot is free: a hand-off to a pool thread and back cost
// more than a warm kernel's own time).
template <class F>
Result<RowHits, QueryError> run_kernel(const UnitContext& ctx, bool on_pool, const char* label, F kernel) {
  auto timed = [&]() { return runtime_metrics::op_stats::timed_kernel(ctx.stats, kernel); };
  // A one-thread pool cannot run the kernel beside the caller, which would only wait for
  // it; its worker, once woken, keeps polling for work and takes turns with later queries.
  if (!on_pool || pool_of(ctx)->threads() < 2) {
    auto r = timed();
    if (!r) return unexpected(from_read(r.error()));
    return std::move(*r);
  }
  auto job = runtime_bridge::run_in_pool(pool_of(ctx), label, runtime_bridge::carry_span(timed));
  if (!job) return unexpected(QueryError::internal(label));
  if (!*job) return unexpected(from_read(job->error()));
  return std::move(**job);
}

// The shared cursor set of a superfile's ranged units, built once per query.
Result<std::shared_ptr<const OrCursorSet>, QueryError> cursor_set(const UnitContext& ctx, const SuperfileId& id,
                                                                  const superfile::reader::SuperfileReader& reader,
                                                                  const std::string& column,
                                                                  const FetchedTermMemo* memo) {
  auto build = [&]() -> Result<std::shared_ptr<const OrCursorSet>, QueryError> {
    auto view = reader.fts_scored(ctx.bm25, ctx.fast_paths);
    if (!view) return unexpected(from_read(view.error()));
    auto built = fr::build_or_cursor_set(**view, column, ctx.clauses->should_terms, ctx.idf.get(), memo);
    if (!built) return unexpected(from_fts(std::move(built).error()));
    uint64_t bytes = 0, ranges = 0;
    for (const auto& c : (*built)->cursors) {
      bytes += c.fetched_len();
      ranges += c.fetched_len() != 0;
    }
    add_fetch_stats(ctx, bytes, ranges);
    return *built;
  };
  return ctx.fast_paths ? ctx.cursor_sets->get_or_build(id, build) : build();
}

// The work a prepared query will do: postings walked by its cheapest driving clause.
uint64_t estimate_work(const fr::PreparedClauses& p) {
  using Shape = fr::PreparedClauses::Shape;
  if (p.cursors.empty()) return 0;
  if (p.shape == Shape::Or) {
    uint64_t sum = 0;
    for (const auto& c : p.cursors) sum += c.df();
    return sum;
  }
  uint64_t least = p.cursors.front().df();
  for (const auto& c : p.cursors) least = std::min(least, c.df());
  return least;
}

// Reads a lazily opened superfile's stable-id region on another thread while a cold
// unit reads its postings: the winners take their ids from it once the top k is known,
// and without this that read would be one more round trip after the search. Nothing
// happens for a warm search, when the ids follow from the entry's dense span, over
// resident bytes, or for the later ranges of a superfile cut into several units (the
// first one reads it). The destructor
// waits for the read; a failed one is left for the ids' own read to report.
class IdsAlongside {
 public:
  IdsAlongside(bool cold, const manifest::SuperfileEntry& entry, const superfile::reader::SuperfileReader& reader,
               const std::optional<std::pair<uint32_t, uint32_t>>& range) {
    if (!cold || !reader.is_lazy() || !reader.id_sidecar_range() || query::dense_id_min(entry)) return;
    if (range && range->first != 0) return;
    group_.emplace(1);
    group_->spawn([&reader](std::stop_token) -> Result<void, NoError> {
      (void)reader.stable_ids_at({});
      return {};
    });
  }
  ~IdsAlongside() {
    if (group_) (void)group_->join();
  }
  IdsAlongside(const IdsAlongside&) = delete;
  IdsAlongside& operator=(const IdsAlongside&) = delete;

 private:
  struct NoError {
    static NoError invariant(std::string_view) { return {}; }
  };
  std::optional<runtime_bridge::TaskGroup<NoError>> group_;
};

}  // namespace

void add_fetch_stats(const UnitContext& ctx, uint64_t bytes, uint64_t ranges) {
  if (!ctx.stats) return;
  ctx.stats->fts_postings_bytes.fetch_add(bytes);
  ctx.stats->planned_read_ranges.fetch_add(ranges);
}

KeptMemos::KeptMemos(size_t superfiles, std::shared_ptr<fr::LayoutBudget> layouts)
    : n_(superfiles), slots_(std::make_unique<std::atomic<Kept*>[]>(superfiles)), layouts_(std::move(layouts)) {
  for (size_t i = 0; i < n_; ++i) slots_[i].store(nullptr, std::memory_order_relaxed);
}

KeptMemos::~KeptMemos() {
  for (size_t i = 0; i < n_; ++i) delete slots_[i].load(std::memory_order_relaxed);
}

const FetchedTermMemo* KeptMemos::find(size_t order, const ReaderRef& reader) const {
  if (order >= n_ || !reader) return nullptr;
  const Kept* k = slots_[order].load(std::memory_order_acquire);
  if (!k || k->reader.owner_before(reader) || reader.owner_before(k->reader)) return nullptr;
  return &k->memo;
}

const FetchedTermMemo* KeptMemos::fill(size_t order, const ReaderRef& reader, const LocatedTerms& located,
                                       const SuperfileId& id) const {
  if (order >= n_ || !reader || slots_[order].load(std::memory_order_acquire)) return find(order, reader);
  // A lazy region is asked on every call until it is held: cheaply, before any allocation.
  const auto& fts = reader->fts();
  if (!fts || !fts->source.is_resident() || located.of(id, order).empty()) return nullptr;
  auto k = std::make_unique<Kept>();
  k->reader = reader;
  if (!fill_borrowed_memo(*reader, located, id, k->memo, layouts_, order)) return nullptr;
  Kept* expect = nullptr;
  if (!slots_[order].compare_exchange_strong(expect, k.get(), std::memory_order_acq_rel)) return find(order, reader);
  return &k.release()->memo;
}

const FetchedTermMemo* unit_memo(const UnitContext& ctx, const SuperfileId& id,
                                 const superfile::reader::SuperfileReader& reader, FetchedTermMemo& own,
                                 const KeptMemoRef& kept, size_t place) {
  if (ctx.prefetched) {
    auto it = ctx.prefetched->find(id);
    if (it != ctx.prefetched->end() && it->second) return it->second.get();
  }
  if (kept.memos && kept.reader && ctx.located && kept.reader->get() == &reader)
    if (const auto* m = kept.memos->fill(kept.order, *kept.reader, *ctx.located, id)) return m;
  if (ctx.located && fill_memo_from_locations(reader, *ctx.located, id, own, place)) return &own;
  return nullptr;
}

namespace {

// The term driving a conjunction's or a phrase query's walk (see driver_cuts), by the
// memo's dfs; null when there is none.
const std::string* driving_term(const ClauseLists& c, const FetchedTermMemo& memo) {
  auto rarest = [&](const std::vector<std::string>& terms) -> std::pair<const std::string*, uint64_t> {
    std::pair<const std::string*, uint64_t> best{nullptr, 0};
    for (const auto& t : terms) {
      const uint64_t df = memo.df(t);
      if (!best.first || df < best.second) best = {&t, df};
    }
    return best;
  };
  if (c.conjunction()) return rarest(c.must_terms).first;
  std::pair<const std::string*, uint64_t> most{nullptr, 0};
  for (const auto* list : {&c.must_phrases, &c.should_phrases})
    for (const auto& p : *list)
      if (auto r = rarest(p.terms); r.first && (!most.first || r.second > most.second)) most = r;
  return most.first;
}

}  // namespace

std::vector<uint32_t> driver_cuts(const UnitContext& ctx, const manifest::SuperfileEntry& entry,
                                  const superfile::reader::SuperfileReader& reader, size_t parts) {
  const uint32_t n = static_cast<uint32_t>(entry.n_docs);
  if (parts < 2 || n == 0 || !reader.fts()) return {};
  const std::string column = reader.column_alias(ctx.field_id, ctx.column);
  const auto column_id = reader.fts()->resolve_column_id(column);
  if (!column_id) return {};
  FetchedTermMemo own;
  const FetchedTermMemo* memo = unit_memo(ctx, entry.superfile_id, reader, own);
  if (!memo) return {};
  const std::string* term = driving_term(*ctx.clauses, *memo);
  if (!term) return {};
  auto view = reader.fts_scored(ctx.bm25, ctx.fast_paths);
  if (!view) return {};
  fr::CursorBuildInputs in;
  in.memo = memo;
  in.mode = fr::CursorMode::DocIdsOnly;
  in.blocks_by_caller = true;
  auto built = fr::build_term_cursors(**view, *column_id, {*term}, in);
  if (!built || built->size() != 1) return {};
  const fr::TermCursor& c = built->front();
  const size_t blocks = c.n_blocks();
  if (blocks < parts) return {};
  std::vector<uint32_t> cuts;
  cuts.reserve(parts - 1);
  for (size_t i = 1; i < parts; ++i) {
    const uint32_t last = c.block_ref(blocks * i / parts - 1).last_doc;
    if (last >= n - 1 || (!cuts.empty() && last + 1 <= cuts.back())) return {};
    cuts.push_back(last + 1);
  }
  return cuts;
}

namespace {
// Gives a unit's own memo's room back when the unit ends, whichever way it returns.
struct RoomBack {
  FetchedTermMemo& memo;
  ~RoomBack() { memo.recycle_room(); }
};
}  // namespace

Result<UnitResult, QueryError> run_unit(const UnitContext& ctx, const manifest::SuperfileEntry& entry,
                                        std::optional<std::pair<uint32_t, uint32_t>> range,
                                        const superfile::reader::SuperfileReader& reader,
                                        std::shared_ptr<const RowSet> allowed,
                                        std::chrono::steady_clock::time_point started,
                                        fr::KnownBound* must_bounds, const KeptMemoRef& kept) {
  // A superfile written before the column was indexed holds no postings: it cannot
  // match, and one such superfile must not fail the whole search.
  if (!reader.fts()) return UnitResult{};
  std::string column = reader.column_alias(ctx.field_id, ctx.column);
  const auto column_id = reader.fts()->resolve_column_id(column);
  if (!column_id) return UnitResult{};
  const IdsAlongside ids(ctx.cold, entry, reader, range);
  // Cursors keep what they need of the memo.
  FetchedTermMemo own_memo;
  own_memo.take_spare_room();
  const RoomBack room_back{own_memo};
  const FetchedTermMemo* memo = nullptr;
  {
    // The lengths come in while the postings are fetched.
    std::optional<superfile::fts::reader::NormsAlongside> norms;
    if (!reader.fts()->source.is_resident()) norms.emplace(*reader.fts(), *column_id);
    memo = unit_memo(ctx, entry.superfile_id, reader, own_memo, range ? KeptMemoRef{} : kept,
                     kept.reader ? kept.order : LocatedTerms::kAnyPlace);
  }
  const float floor = ctx.top->threshold();

  // The one tombstone lookup of this unit: the same bitmap is the kernel's deny set,
  // the merge's deny set and the caller's filter.
  std::shared_ptr<const RowSet> deleted;
  if (ctx.tombstones) {
    auto got = ctx.tombstones->fetch_sidecar(entry.superfile_id, started, false);
    if (!got)
      return unexpected(QueryError::tombstone_cache(
          error::LowerError::other(error::LowerError::Origin::Cache, got.error().to_string())));
    if (got->deleted && !got->deleted->isEmpty()) deleted = got->deleted;
  }

  UnitResult out;
  auto view = reader.fts_scored(ctx.bm25, ctx.fast_paths);
  if (!view) return unexpected(from_read(view.error()));
  const bool ties = fanout::kernel_keeps_ties(entry, reader);
  if (range && ctx.clauses->pure_disjunction()) {
    auto set = cursor_set(ctx, entry.superfile_id, reader, column, memo);
    if (!set) return unexpected(std::move(set).error());
    const bool on_pool = ctx.clauses->should_terms.size() >= kPoolRangedTerms;
    auto hits = run_kernel(ctx, on_pool, "ranged fts kernel: reader pool dropped result", [&] {
      return reader.bm25_search_or_range_prebuilt(**set, ctx.k, range->first, range->second, floor, ctx.bm25,
                                                  deleted, &ctx.top->threshold_bits(), ties);
    });
    if (!hits) return unexpected(std::move(hits).error());
    out.candidates = std::move(*hits);
  } else {
    fr::ClauseOptions in;
    in.column = std::move(column);
    in.global_idf = ctx.idf.get();
    in.memo = memo;
    in.allow = std::move(allowed);
    in.deny = deleted;
    // The shared k-th score counts live rows only (merges refuse deleted rows) and the
    // kernel refuses them too, so it may prune against the live threshold.
    in.shared_kth = &ctx.top->threshold_bits();
    in.k = ctx.k;
    in.threshold = floor;
    in.keep_ties = ties;
    in.must_bounds = must_bounds;
    if (range) std::tie(in.lo, in.hi) = *range;
    auto prepared = fr::prepare_clauses(**view, *ctx.clauses, in);
    if (!prepared) return unexpected(from_fts(std::move(prepared).error()));
    add_fetch_stats(ctx, prepared->postings_bytes(), prepared->planned_ranges());
    RowHits hits;
    if (prepared->shape == fr::PreparedClauses::Shape::Hits) {
      if (ctx.stats) ctx.stats->kernel_cpu_ns.fetch_add(prepared->kernel_cpu_ns);
      auto r = reader.run_prepared(std::move(*prepared), ctx.bm25);
      if (!r) return unexpected(from_read(r.error()));
      hits = std::move(*r);
    } else {
      const bool on_pool = estimate_work(*prepared) >= kPoolWorkThreshold;
      // run_kernel waits for the kernel, so it may take the prepared clauses by reference.
      auto r = run_kernel(ctx, on_pool, "un-ranged fts kernel: reader pool dropped result",
                          [&] { return reader.run_prepared(std::move(*prepared), ctx.bm25); });
      if (!r) return unexpected(std::move(r).error());
      hits = std::move(*r);
    }
    out.candidates = std::move(hits);
  }
  ctx.top->merge(out.candidates, deleted.get());
  out.deleted = std::move(deleted);
  return out;
}

}  // namespace korvel::supertable::query::fts
