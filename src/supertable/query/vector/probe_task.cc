/*
 * Builds the work that a vector query's fan-out runs on each superfile, along with the row counts
 * and tallies it relies on. The closure first settles which rows may be returned, then which
 * clusters to read, and only then searches and attaches stable ids. The ProbeQuery is shared and
 * read-only, while each ProbeItem is the closure's own copy and is edited on the way. A pooled
 * probe also leaves its shortlist in the shared DeferredPool, where a mutex guards the records and
 * an atomic holds the largest over-fetch.
 */
#include "supertable/query/vector/probe_task.h"

#include <roaring/roaring.hh>

#include <limits>

#include "storage/io_counters.h"
#include "superfile/reader/superfile_reader.h"
#include "superfile/vector/reader/vector_reader.h"
#include "supertable/query/fanout/drivers.h"
#include "supertable/query/fanout/stable_ids.h"
#include "supertable/query/fanout/tombstone_ops.h"
#include "supertable/query/vector/vector_rows.h"
#include "supertable/read_error_conversion.h"
#include "supertable/query/read_errors.h"
#include "utils/saturating.h"

namespace korvel::supertable::query::vector {

namespace se = superfile::error;
namespace vr = superfile::vector::reader;
using superfile::reader::SuperfileReader;

namespace {

using ::korvel::utils::saturating_add;

// A list chosen by the driver wins over ranking. Without a vector region the item's list comes
// back as it is, even if empty, and the closure reports the missing region later. When ranking is
// needed, an nprobe of 0 counts as 1.
Result<std::vector<uint32_t>, QueryError> clusters_to_probe(const SuperfileReader& reader, const std::string& alias,
                                                            const ProbeQuery& q, const ProbeItem& item) {
  if (!item.clusters.empty() || !reader.vector_reader()) return item.clusters;
  auto ranked = reader.vector_reader()->rank_clusters(alias, q.query, std::max<uint64_t>(item.nprobe, 1));
  if (!ranked) return unexpected(from_read(se::ReadError::from_vector(std::move(ranked).error())));
  return std::move(*ranked);
}

// The rotation seed of the column in this superfile (its first cell's in a packed region).
uint64_t column_seed(const SuperfileReader& reader, const std::string& alias) {
  // Dereferences the vector reader, so callers must have checked that the region exists; the
  // closure does so before its pooled branch.
  for (const auto& c : reader.vector_reader()->columns())
    if (c->name == alias) return c->rot_seed;
  return 0;
}

void hand_to_pool(DeferredPool& pool, uint64_t position, uint64_t seed, uint64_t over_fetch,
                  std::vector<vr::ScanCandidate> candidates) {
  // Raises the shared maximum without the lock. A failed exchange reloads `seen`, so the loop ends
  // once the stored value is at least `over_fetch`: with 5 stored, a probe bringing 3 changes
  // nothing and one bringing 8 stores 8.
  uint64_t seen = pool.max_over_fetch.load();
  while (seen < over_fetch && !pool.max_over_fetch.compare_exchange_weak(seen, over_fetch)) {
  }
  // Comes after the maximum is raised, so a probe that found no candidates still counts towards
  // it.
  if (candidates.empty()) return;
  std::lock_guard l(pool.mu);
  pool.records.push_back({position, seed, over_fetch, std::move(candidates)});
}

}  // namespace

uint64_t vector_rows(const SuperfileReader& reader) {
  const auto& v = reader.vector_reader();
  if (!v) return 0;
  // A multi-cell region is counted column entry by column entry, since a row may sit in several
  // cells. Cells of 60 and 50 rows give 110, even if the superfile has only 100 documents.
  if (!v->is_multi_cell()) return v->n_docs();
  uint64_t rows = 0;
  for (const auto& c : v->columns()) rows = saturating_add(rows, c->n_docs);
  return rows;
}

uint64_t vector_over_fetch(const SuperfileReader& reader) {
  const uint64_t rows = vector_rows(reader);
  // The comparison keeps the unsigned subtraction from wrapping when the region holds fewer rows
  // than there are documents.
  return rows > reader.n_docs() ? rows - reader.n_docs() : 0;
}

// Adds rather than sets, so a probe that searches twice is counted for both searches.
void add_probe_tally(const runtime_metrics::op_stats::CollectorRef& stats, const vr::ProbeTally& t) {
  if (!stats) return;
  stats->vector_cells_scanned.fetch_add(t.cells_scanned);
  stats->vector_candidates_scanned.fetch_add(t.candidates_scanned);
  stats->planned_read_ranges.fetch_add(t.planned_read_ranges);
  stats->vector_rows_reranked.fetch_add(t.rows_reranked);
  stats->vector_rows_cut.fetch_add(t.rows_cut);
  stats->kernel_cpu_ns.fetch_add(t.kernel_cpu_ns);
}

fanout::UnitWork<ProbeItem, std::vector<SuperfileHit>> vector_probe_work(std::shared_ptr<const ProbeQuery> query) {
  return [query = std::move(query)](const fanout::ReaderPtr& reader, const fanout::EntryPtr& entry, ProbeItem item,
                                    const fanout::FanoutContext& ctx) -> Result<std::vector<SuperfileHit>, QueryError> {
    const ProbeQuery& q = *query;
    const std::string alias = reader->column_alias(q.field_id, q.column);
    const bool multi_cell = entry->vector_layout == manifest::VectorLayout::MultiCellIvf;
    // Allow and deny sets name body rows; a cell-packed region numbers its vectors apart.
    if (item.allow && multi_cell) {
      // The allow set must be in vector numbering before the deny set is subtracted below; mixing
      // the two numberings would remove the wrong rows.
      KORVEL_TRY_ASSIGN(auto rows, vector_rows_of_body_rows(*reader, *entry, *item.allow, ctx.reader_pool(), q.stats));
      item.allow = std::make_shared<const ::Roaring>(std::move(rows));
    }
    fanout::DenySet deny;
    if (!q.hidden && ctx.sidecars()) {
      KORVEL_TRY_ASSIGN(deny, fanout::tombstone_deny_set(*ctx.sidecars(), entry->superfile_id, ctx.started()));
      if (deny && multi_cell) {
        KORVEL_TRY_ASSIGN(auto rows, vector_rows_of_body_rows(*reader, *entry, *deny, ctx.reader_pool(), q.stats));
        deny = std::make_shared<const ::Roaring>(std::move(rows));
      }
      // From here on at most one of the two sets is present, and both are in the numbering the
      // search uses.
      if (deny && item.allow) {
        // Deleted rows leave the allow set before the probe, so none of them takes one
        // of the k places and is dropped afterwards, leaving the answer short.
        item.allow = std::make_shared<const ::Roaring>(*item.allow - *deny);
        deny = nullptr;
      }
    }
    // Counted after the subtraction, so deleted rows neither lengthen the shortlist nor trigger a
    // needless second probe.
    const uint64_t allowed = item.allow ? item.allow->cardinality() : 0;
    // Pooled probes are left out because they set their own rerank multiplier below. For the
    // others, a k of 10 with 95 allowed rows and no over-fetch gives a multiplier of at least 95 /
    // 10 + 1 = 10, a shortlist of 100.
    const bool every_allowed = q.score_every_allowed && item.allow && !q.pooled;
    if (every_allowed) {
      // Drops the driver's choice, so that clusters_to_probe ranks the superfile's own clusters
      // with a limit that does not leave out any of them.
      item.clusters.clear();
      item.nprobe = std::numeric_limits<uint32_t>::max();
    }
    KORVEL_TRY_ASSIGN(auto clusters, clusters_to_probe(*reader, alias, q, item));
    vr::ClusterSearch search;
    search.column = alias;
    search.query = q.query;
    search.chosen = clusters;
    // The rows the region holds beyond its documents (a packed row counted per cell).
    const uint64_t over = vector_over_fetch(*reader);
    // Copies of one packed row can fill several places. With k = 10 and 4 surplus rows the search
    // asks for 14, so 4 repeats still leave 10 distinct rows.
    search.k = saturating_add(q.k, over);
    if (q.rerank_mult) search.rerank_mult = std::max<uint64_t>(*q.rerank_mult, 1);
    // A shortlist of k x m rows holding every allowed row (a packed row counted per cell).
    if (every_allowed)
      search.rerank_mult = std::max<uint64_t>(
          search.rerank_mult, saturating_add(allowed, over) / std::max<uint64_t>(search.k, 1) + 1);
    search.allow = item.allow;
    search.deny = deny;
    search.pool = ctx.reader_pool();
    search.rotated = q.rotated;
    // The cells scan beside the awake helper the query's other steps use, instead of
    // waking a korvel-io thread of their own while that one spins idle.
    if (q.helper)
      search.hand_off = [helper = q.helper](std::function<void()> job) { helper->post(std::move(job)); };
    else if (search.pool && search.pool->threads() > 1 && !fanout::detail::inline_on_pool())
      search.hand_off = [](std::function<void()> job) {
        fanout::HelperStandby::start().run_or_submit(std::move(job));
      };
    if (!reader->vector_reader()) return unexpected(from_read(se::ReadError::missing_kv("krv.vec.offset")));
    std::vector<std::pair<uint32_t, float>> found;
    if (q.pooled) {
      // Replaces any multiplier taken from the query, because the pool's budget sets the shortlist
      // length here; a budget of 0 counts as 1.
      search.rerank_mult = std::max<uint64_t>(q.pool_budget, 1);
      search.best_overall = true;
      if (q.pool_floor && over == 0) search.shared_floor = q.pool_floor;
      auto scanned = reader->vector_reader()->search_clusters_scan(search, std::nullopt);
      if (!scanned) return unexpected(from_read(se::ReadError::from_vector(std::move(scanned).error())));
      add_probe_tally(q.stats, scanned->tally);
      hand_to_pool(*q.pool, item.position, column_seed(*reader, alias), over,
                   std::move(scanned->candidates));
      found = std::move(scanned->hits);
    } else {
      auto searched = reader->vector_reader()->search_clusters(search);
      if (!searched) return unexpected(from_read(se::ReadError::from_vector(std::move(searched).error())));
      add_probe_tally(q.stats, searched->second);
      // The target is capped by the allowed rows. With k = 10 and 3 allowed rows, 3 hits are
      // complete and 2 hits start the second probe.
      if (q.widen_for_filter && item.allow && searched->first.size() < std::min<uint64_t>(q.k, allowed)) {
        // The allowed rows lie outside the probed clusters: probe them all once more.
        ProbeItem every = item;
        every.clusters.clear();
        every.nprobe = std::numeric_limits<uint32_t>::max();
        KORVEL_TRY_ASSIGN(auto all, clusters_to_probe(*reader, alias, q, every));
        // A list that is no longer than the first offers no further clusters, so the second search
        // is skipped.
        if (all.size() > clusters.size()) {
          clusters = std::move(all);
          search.chosen = clusters;
          // The wider result replaces the first one instead of being merged with it, so no hit is
          // carried over twice.
          searched = reader->vector_reader()->search_clusters(search);
          if (!searched) return unexpected(from_read(se::ReadError::from_vector(std::move(searched).error())));
          add_probe_tally(q.stats, searched->second);
        }
      }
      found = std::move(searched->first);
    }

    // The search may have been asked for more than q.k rows, and the hits are not trimmed back to
    // q.k here.
    return storage::io_counters::phase_timed(
        "vec.stable_id", [&] { return fanout::hits_with_stable_ids(*reader, *entry, found, q.stats); });
  };
}

}  // namespace korvel::supertable::query::vector
