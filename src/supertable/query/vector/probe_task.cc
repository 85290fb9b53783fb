#include "supertable/query/vector/probe_task.h"

#include <roaring/roaring.hh>

#include <limits>

#include "storage/io_counters.h"
#include "superfile/reader/superfile_reader.h"
#include "superfile/vector/reader/vector_reader.h"
#include "supertable/query/fanout/stable_ids.h"
#include "supertable/query/fanout/tombstone_ops.h"
#include "supertable/read_error_conversion.h"
#include "supertable/query/read_errors.h"

namespace korvel::supertable::query::vector {

namespace se = superfile::error;
namespace vr = superfile::vector::reader;
using superfile::reader::SuperfileReader;

namespace {

uint64_t saturating_add(uint64_t a, uint64_t b) {
  return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max() : a + b;
}

Result<std::vector<uint32_t>, QueryError> clusters_to_probe(const SuperfileReader& reader, const std::string& alias,
                                                            const ProbeQuery& q, const ProbeItem& item) {
  if (!item.clusters.empty() || !reader.vector_reader()) return item.clusters;
  auto ranked = reader.vector_reader()->rank_clusters(alias, q.query, std::max<uint64_t>(item.nprobe, 1));
  if (!ranked) return unexpected(from_read(se::ReadError::from_vector(std::move(ranked).error())));
  return std::move(*ranked);
}

void add_tally(const runtime_metrics::op_stats::CollectorRef& stats, const vr::ProbeTally& t) {
  if (!stats) return;
  stats->vector_cells_scanned.fetch_add(t.cells_scanned);
  stats->vector_candidates_scanned.fetch_add(t.candidates_scanned);
  stats->planned_read_ranges.fetch_add(t.planned_read_ranges);
  stats->vector_rows_reranked.fetch_add(t.rows_reranked);
  stats->kernel_cpu_ns.fetch_add(t.kernel_cpu_ns);
}

// The rotation seed of the column in this superfile (its first cell's in a packed region).
uint64_t column_seed(const SuperfileReader& reader, const std::string& alias) {
  for (const auto& c : reader.vector_reader()->columns())
    if (c->name == alias) return c->rot_seed;
  return 0;
}

void hand_to_pool(DeferredPool& pool, uint64_t position, uint64_t seed, uint64_t over_fetch,
                  std::vector<vr::ScanCandidate> candidates) {
  uint64_t seen = pool.max_over_fetch.load();
  while (seen < over_fetch && !pool.max_over_fetch.compare_exchange_weak(seen, over_fetch)) {
  }
  if (candidates.empty()) return;
  std::lock_guard l(pool.mu);
  pool.records.push_back({position, seed, over_fetch, std::move(candidates)});
}

}  // namespace

uint64_t vector_over_fetch(const SuperfileReader& reader) {
  const auto& v = reader.vector_reader();
  if (!v) return 0;
  uint64_t rows = 0;
  if (v->is_multi_cell()) {
    for (const auto& c : v->columns()) rows = saturating_add(rows, c->n_docs);
  } else {
    rows = v->n_docs();
  }
  return rows > reader.n_docs() ? rows - reader.n_docs() : 0;
}

fanout::UnitWork<ProbeItem, std::vector<SuperfileHit>> vector_probe_work(std::shared_ptr<const ProbeQuery> query) {
  return [query = std::move(query)](const fanout::ReaderPtr& reader, const fanout::EntryPtr& entry, ProbeItem item,
                                    const fanout::FanoutContext& ctx) -> Result<std::vector<SuperfileHit>, QueryError> {
    const ProbeQuery& q = *query;
    const std::string alias = reader->column_alias(q.field_id, q.column);
    const bool multi_cell = entry->vector_layout == manifest::VectorLayout::MultiCellIvf;
    fanout::DenySet deny;
    if (!q.hidden && !multi_cell && ctx.sidecars()) {
      if (item.allow) {
        // Deleted rows leave the allow set before the probe, so none of them takes one
        // of the k places and is dropped afterwards, leaving the answer short.
        auto live = std::make_shared<::Roaring>(*item.allow);
        KORVEL_TRY(fanout::subtract_tombstones(*live, *entry, ctx.sidecars(), ctx.started()));
        item.allow = std::move(live);
      } else {
        KORVEL_TRY_ASSIGN(deny, fanout::tombstone_deny_set(*ctx.sidecars(), entry->superfile_id, ctx.started()));
      }
    }
    // A cell-packed superfile filters deleted rows only after the search: it asks for
    // as many more rows as it has deleted, so the filter still leaves its k best live.
    uint64_t deleted_count = 0;
    if (!q.hidden && multi_cell && ctx.sidecars()) {
      KORVEL_TRY_ASSIGN(auto deleted, fanout::tombstone_deny_set(*ctx.sidecars(), entry->superfile_id, ctx.started()));
      if (deleted) deleted_count = deleted->cardinality();
    }
    KORVEL_TRY_ASSIGN(auto clusters, clusters_to_probe(*reader, alias, q, item));
    vr::ClusterSearch search;
    search.column = alias;
    search.query = q.query;
    search.chosen = clusters;
    search.k = saturating_add(saturating_add(q.k, vector_over_fetch(*reader)), deleted_count);
    if (q.rerank_mult) search.rerank_mult = std::max<uint64_t>(*q.rerank_mult, 1);
    search.allow = item.allow;
    search.deny = deny;
    search.pool = ctx.reader_pool();
    if (!reader->vector_reader()) return unexpected(from_read(se::ReadError::missing_kv("krv.vec.offset")));
    std::vector<std::pair<uint32_t, float>> found;
    if (q.pooled) {
      search.rerank_mult = std::max<uint64_t>(q.pool_budget, 1);
      auto scanned = reader->vector_reader()->search_clusters_scan(search, std::nullopt);
      if (!scanned) return unexpected(from_read(se::ReadError::from_vector(std::move(scanned).error())));
      add_tally(q.stats, scanned->tally);
      hand_to_pool(*q.pool, item.position, column_seed(*reader, alias), vector_over_fetch(*reader),
                   std::move(scanned->candidates));
      found = std::move(scanned->hits);
    } else {
      auto searched = reader->vector_reader()->search_clusters(search);
      if (!searched) return unexpected(from_read(se::ReadError::from_vector(std::move(searched).error())));
      add_tally(q.stats, searched->second);
      found = std::move(searched->first);
    }

    const auto id_min = dense_id_min(*entry);
    std::vector<SuperfileHit> hits;
    hits.reserve(found.size());
    for (const auto& [row, distance] : found) {
      SuperfileHit h;
      h.superfile_id = entry->superfile_id;
      h.local_doc_id = row;
      h.score = distance;
      if (id_min && row < entry->n_docs) h.stable_id = *id_min + static_cast<manifest::Int128>(row);
      hits.push_back(h);
    }
    KORVEL_TRY(storage::io_counters::phase_timed(
        "vec.stable_id", [&] { return fanout::attach_stable_ids(hits, *reader, *entry, q.stats); }));
    if (q.hidden || !multi_cell) return hits;
    // The hits name cell-ordered vector rows, the sidecar body rows: match by stable id.
    KORVEL_TRY(fanout::apply_resolved_tombstone_filter(ctx.sidecars(), *reader, *entry, hits, ctx.started(), q.stats));
    return hits;
  };
}

}  // namespace korvel::supertable::query::vector
