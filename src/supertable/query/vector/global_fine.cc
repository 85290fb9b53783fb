/*
 * Answers a vector query by searching one graph over the fine clusters of the listed superfiles,
 * scanning the clusters it picks, reranking the scans' pooled candidates and merging the results
 * into one top k. The graph is taken from a one-record cache, else from a blob the manifest refers
 * to, else built on the spot. A warm-up path fills the same cache ahead of queries, and a
 * publishing path encodes a freshly built graph to bytes. Entries, readers and the graph's
 * superfile positions share one indexing, so the lists must keep the same order from graph
 * building to the final merge.
 */
#include "supertable/query/vector/global_fine.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <map>
#include <mutex>

#include "config/config.h"
#include "runtime_bridge.h"
#include "runtime_bridge_fan_out.h"
#include "runtime_metrics/op_stats.h"
#include "superfile/vector/reader/vector_reader.h"
#include "supertable/query/fanout/stable_ids.h"
#include "supertable/query/fanout/tiered_open.h"
#include "supertable/query/read_errors.h"
#include "supertable/query/vector/cell_selection.h"
#include "supertable/query/vector/deferred_rescore.h"
#include "supertable/query/vector/global_shortlist.h"
#include "supertable/query/vector/ivf_plan.h"
#include "supertable/query/vector/probe_task.h"
#include "supertable/slow_vector_state/blob_store.h"
#include "supertable/table/supertable.h"
#include "supertable/table/supertable_reader.h"
#include "utils/log.h"
#include "utils/saturating.h"
#include "supertable/query/vector/log_target.h"

namespace korvel::supertable::query::vector {

namespace {

namespace sv = superfile::vector;
namespace se = superfile::error;

using ::korvel::utils::saturating_mul;

// Yields nullopt when the snapshot refers to no graph, the blob can't be fetched or the column is
// unknown, and otherwise passes on what the decoder gives. The caller treats nullopt as "build it
// instead", so a failure here costs time and does not fail the query. Only a failed fetch is
// logged here, since a snapshot without a persisted graph is an ordinary state.
std::optional<CentroidRouterGraph> load_persisted_centroid_router(const table::SupertableReader& reader,
                                                                  std::string_view column,
                                                                  const manifest::EntryList& entries,
                                                                  const ReaderList& readers, uint64_t dim,
                                                                  const slow_vector_state::CentroidSection& section,
                                                                  sv::Metric metric) {
  const auto& snap = *reader.snapshot();
  const auto& m = snap.manifest();
  const auto& options = snap.superfile_list().options;
  if (!m || !m->slow_vector_state_centroid_graph || !options || !options->storage) return std::nullopt;
  const auto& ref = *m->slow_vector_state_centroid_graph;
  auto blob = slow_vector_state::fetch_resident_index_blob(*options->storage, ref);
  if (!blob) {
    log::warn(kTarget, "centroid-router section fetch failed", {{"uri", ref.uri}, {"error", blob.error().to_string()}});
    return std::nullopt;
  }
  const auto field = snap.field_id(column);
  if (!field) return std::nullopt;
  return decode_centroid_router_section(std::span<const uint8_t>(blob->bytes.data(), blob->bytes.size()), entries,
                                        readers, column, *field, section, dim, metric);
}

// One superfile's share of the fan-out. `position` indexes both the superfile list and the reader
// list. A scan task writes only the element of its own index, so the vector needs no lock as long
// as it isn't resized while tasks run.
struct Scan {
  size_t position = 0;
  std::vector<uint32_t> clusters;
  std::optional<sv::reader::VectorReader::ScanResult> outcome;
};

}  // namespace

// Opens the readers one after another so that `out[i]` belongs to `entries[i]`; the router and the
// scans rely on that match. The first failure ends the call with its error, because leaving out
// one reader would shift the positions after it.
Result<ReaderList, QueryError> open_readers_from_options(const options::SupertableOptions& options,
                                                         const manifest::EntryList& entries) {
  const fanout::OpenTiers tiers{options.reader_cache, options.disk_cache, options.storage};
  ReaderList out;
  out.reserve(entries.size());
  for (const auto& e : entries) {
    KORVEL_TRY_ASSIGN(auto r, fanout::open_reader(tiers, *e, fanout::OpenMode::fill()));
    out.push_back(std::move(r));
  }
  return out;
}

// Builds a router from scratch and encodes it, without looking at the cache. Every early exit is
// nullopt, meaning there are no bytes to publish: an empty list or unknown column ends quietly,
// while failed opens and builds are logged.
std::optional<std::vector<uint8_t>> compose_centroid_router_section(const options::SupertableOptions& options,
                                                                    const manifest::ManifestSnapshot& snapshot,
                                                                    const manifest::EntryList& entries,
                                                                    std::string_view column, uint64_t dim,
                                                                    const slow_vector_state::CentroidSection& section) {
  if (entries.empty()) return std::nullopt;
  std::optional<sv::Metric> metric;
  for (const auto& c : snapshot.vector_configs())
    if (c.column == column) {
      metric = c.metric;
      break;
    }
  if (!metric) return std::nullopt;
  auto readers = open_readers_from_options(options, entries);
  if (!readers) {
    log::warn(kTarget, "centroid-router publish: reader open failed", {{"error", readers.error().to_string()}});
    return std::nullopt;
  }
  const auto field = snapshot.field_id(column);
  if (!field) return std::nullopt;
  auto graph = build_centroid_router(entries, *readers, column, *field, section, dim, *metric);
  if (!graph) {
    log::warn(kTarget, "centroid-router publish: build failed", {{"error", graph.error().to_string()}});
    return std::nullopt;
  }
  return encode_centroid_router_section(*graph, entries, dim);
}

// Returns the router for this column and stamp, looking in the cache first, then the persisted
// blob, then building. The entry list is not part of the cache key, though the router names
// superfiles by position in it, so calls with the same column and stamp must pass the same entries
// in the same order. The returned pointer keeps the record alive even after the cache moves on to
// another.
Result<std::shared_ptr<const StampedCentroidRouter>, QueryError> resident_centroid_router(
    const table::SupertableReader& reader, std::string_view column, const manifest::EntryList& entries,
    const ReaderList& readers, uint64_t stamp, uint64_t dim, const slow_vector_state::CentroidSection& section,
    sv::Metric metric) {
  const auto& snap = *reader.snapshot();
  auto& cache = *snap.superfile_list().options->centroid_router;
  // A record counts only when both stamp and column match. The load needs no lock, which lets a
  // hit return without waiting for a build in progress.
  auto current = [&]() -> std::shared_ptr<const StampedCentroidRouter> {
    auto r = std::static_pointer_cast<const StampedCentroidRouter>(cache.record.load());
    return r && r->stamp == stamp && r->column == column ? r : nullptr;
  };
  if (auto r = current()) return r;
  // The lock is held through load and build, so threads that miss together do the work once. The
  // second look is for those that waited: the record they need may have been stored meanwhile.
  std::lock_guard l(cache.lock);
  if (auto r = current()) return r;
  auto router = load_persisted_centroid_router(reader, column, entries, readers, dim, section, metric);
  if (!router) {
    const auto field = snap.field_id(column);
    if (!field) return unexpected(QueryError::internal(fmt::format("unknown vector column `{}`", column)));
    KORVEL_TRY_ASSIGN(auto built, build_centroid_router(entries, readers, column, *field, section, dim, metric));
    router = std::move(built);
  }
  auto record = std::make_shared<const StampedCentroidRouter>(
      StampedCentroidRouter{std::string(column), std::move(*router), stamp});
  // A reader of an older snapshot never pushes out the router of a newer one.
  auto held = std::static_pointer_cast<const StampedCentroidRouter>(cache.record.load());
  // With stamp 7 held and 5 just built for the same column, the cache keeps 7 and this caller
  // still gets its own 5. A held record of another column is replaced whatever its stamp, as there
  // is only one slot.
  if (!(held && held->column == column && held->stamp > stamp)) cache.record.store(record);
  return record;
}

// Goes through the same cache function as a query and drops the returned router; filling the cache
// is the whole effect. The snapshot version serves as the stamp here as in the query path, which
// is what lets a later query on that version hit. An empty table is a success with nothing cached.
Result<void, QueryError> build_and_cache_centroid_router(const table::SupertableReader& reader,
                                                         std::string_view column) {
  const auto& snap = *reader.snapshot();
  const auto& options = *snap.superfile_list().options;
  auto it = std::find_if(options.vector_columns.begin(), options.vector_columns.end(),
                         [&](const auto& c) { return c.column == column; });
  if (it == options.vector_columns.end())
    return unexpected(QueryError::internal(fmt::format("eager centroid-router: unknown column `{}`", column)));
  auto section = centroid_section(reader);
  if (!section) return unexpected(QueryError::internal("eager centroid-router: centroid section unavailable"));
  auto entries = snap.get_all_superfiles_loaded();
  if (!entries) return unexpected(QueryError::manifest_load(manifest::to_lower(entries.error())));
  if (entries->empty()) return {};
  KORVEL_TRY_ASSIGN(auto readers, open_readers_from_options(options, *entries));
  KORVEL_TRY(resident_centroid_router(reader, column, *entries, readers, snap.version(), it->dim, *section, it->metric));
  return {};
}

// Warms the router cache when the settings make its use likely. It returns nothing and only logs
// failures, because a query that misses the cache loads or builds the router itself.
void refresh_centroid_router_cache(const table::Supertable& table) {
  const auto& settings = table.inner()->options()->vector_settings;
  if (settings.ivf_router == config::IvfRouter::Stamped || settings.search_mode != config::VectorSearchMode::Ivf ||
      settings.global_fine_fanout == 0)
    return;
  const auto configs = table.pinned_reader().snapshot()->vector_configs();
  if (configs.empty()) return;
  const auto& hidden = table.inner()->hidden_index();
  if (!hidden) return;
  // Only the first configured vector column is warmed; the cache holds a single record, so warming
  // a second column would push out the first.
  const std::string column = configs.front().column;
  // Only the automatic mode asks the snapshot whether the graph is preferred; a mode that passed
  // the checks above and isn't automatic goes straight to the build.
  if (settings.ivf_router == config::IvfRouter::Auto &&
      !auto_prefers_centroid_graph(*hidden->pinned_reader().snapshot(), column, settings))
    return;
  auto reader = hidden->reader();
  if (!reader) {
    log::warn(kTarget, "eager centroid-router build: hidden reader unavailable", {{"error", reader.error().to_string()}});
    return;
  }
  if (auto built = build_and_cache_centroid_router(*reader, column); !built)
    log::warn(kTarget, "eager centroid-router build failed; query path will rebuild lazily",
              {{"error", built.error().to_string()}});
}

// Runs in stages: pick clusters through the router, scan them per superfile in parallel, rerank
// the pooled candidates, merge. An error in any stage fails the query instead of returning a
// partial answer.
Result<Hits, QueryError> global_fine_fanout(const table::SupertableReader& reader,
                                            const manifest::EntryList& superfiles, std::string_view column,
                                            std::span<const float> query, size_t k, const VectorSearchTuning& tuning,
                                            uint64_t fanout, sv::Metric metric) {
  const auto& snap = *reader.snapshot();
  const auto& options = *snap.superfile_list().options;
  const auto& settings = options.vector_settings;
  const auto stats = runtime_metrics::op_stats::current();
  const auto field = snap.field_id(column);
  auto section = centroid_section(reader);
  if (!section) return unexpected(QueryError::internal("global-fine: centroid section unavailable"));
  // The query's own multiplier wins over the setting. The same value goes to the scans and into
  // the shortlist size below.
  const uint64_t m = tuning.rerank_mult.value_or(settings.global_fine_rerank_mult);
  KORVEL_TRY_ASSIGN(auto readers, open_readers_from_options(options, superfiles));
  KORVEL_TRY_ASSIGN(auto stamped, resident_centroid_router(reader, column, superfiles, readers, snap.version(),
                                                           query.size(), *section, metric));
  // This is a reference into the shared record, so `stamped` must stay in scope for as long as
  // `router` is used.
  const auto& router = stamped->router;

  // The metric preparation changes the vector in place, so the walk gets a copy; the scans and the
  // rerank are given the caller's query as it came.
  std::vector<float> walk_query(query.begin(), query.end());
  gfc_prepare_for_metric(router.metric, walk_query);
  const uint64_t n = router.entries.size();
  // A stamped fan-out is measured with the table's own rows as queries; a query far from
  // the rows finds its neighbours over more clusters. Unpinned, the clusters fanned out
  // to hold the served row floor on average, as a cell-served query's cells do (a
  // stamped fan-out of 2 alone finds 0.71 to 0.78 of such a query's ten neighbours).
  uint64_t rows = 0;
  for (const auto& e : superfiles) rows += e->n_docs;
  // The division rounds up. For example, a floor of 1000 rows with 50 clusters over 20000 rows
  // gives (50000 + 19999) / 20000 = 3 clusters, which hold 1200 rows on average. The test for
  // `rows` also guards the division.
  if (!tuning.width && rows > 0)
    fanout = std::max<uint64_t>(fanout, (saturating_mul(kServedRowFloor, n) + rows - 1) / rows);
  // Keeps the fan-out between 1 and the number of clusters: 0 becomes 1, and 80 over 50 clusters
  // becomes 50. With no clusters it is still 1.
  const uint64_t f = fanout == 0 ? 1 : std::min<uint64_t>(fanout, std::max<uint64_t>(n, 1));
  // The search width is the setting, or twice the fan-out when that is 0, and at least the
  // fan-out. For a fan-out of 8, a setting of 0 gives 16 and a setting of 5 gives 8.
  const uint64_t w = std::max(settings.global_fine_graph_ef != 0 ? settings.global_fine_graph_ef : 2 * f, f);
  std::vector<std::pair<uint32_t, float>> walked;
  if (router.graph.node_count != 0)
    walked = router.graph.search_scratch(router.scorer, walk_query, f, w, sv::thread_search_scratch());

  std::map<size_t, std::vector<uint32_t>> selection;
  for (auto [node, d] : walked) {
    // A node without an entry is skipped, while an entry whose position lies outside the lists
    // fails the query, since that position is about to index both of them.
    if (node >= n) continue;
    auto [pos, cluster] = router.entries[node];
    if (pos >= superfiles.size() || pos >= readers.size())
      return unexpected(
          QueryError::internal(fmt::format("centroid router names superfile position {} past the {} listed", pos,
                                           std::min(superfiles.size(), readers.size()))));
    selection[pos].push_back(cluster);
  }
  if (selection.empty()) return Hits{};

  std::vector<Scan> scans;
  // A superfile whose reader offers no vector reader is passed over. The cluster lists are moved
  // out, so `selection` must not be read after this loop.
  for (auto& [pos, clusters] : selection)
    if (readers[pos]->vector_reader()) scans.push_back({pos, std::move(clusters), std::nullopt});
  auto* pool = options.reader_pool;
  const size_t limit = std::max<size_t>(1, pool ? pool->threads() : 1);
  const auto rotated = std::make_shared<sv::reader::RotatedQueries>();
  auto scanned = runtime_bridge::caller_fan_out<QueryError>(
      scans.size(), limit,
      [&](size_t i) -> Result<void, QueryError> {
        auto& s = scans[i];
        const auto& r = *readers[s.position];
        const std::string alias = r.column_alias(field, std::string(column));
        // This must come before `search.chosen` is set, as it replaces the cluster list that the
        // search is given.
        if (settings.global_fine_coalesce) s.clusters = r.vector_reader()->coalesce_flats_to_cell_spans(s.clusters);
        sv::reader::ClusterSearch search;
        search.column = alias;
        search.query = query;
        search.chosen = s.clusters;
        search.k = k;
        search.rerank_mult = m;
        search.pool = pool;
        search.budget = options.memory_budget;
        search.rotated = rotated;
        auto got = r.vector_reader()->search_clusters_scan(search, std::nullopt);
        if (!got) return unexpected(from_read(se::ReadError::from_vector(std::move(got).error())));
        s.outcome = std::move(*got);
        return {};
      },
      [](std::string_view what) { return QueryError::internal(std::string(what)); });
  // The loop below dereferences every scan's outcome, which is set only when its task succeeded,
  // so a failure has to end the query here.
  if (!scanned) return unexpected(std::move(scanned).error());

  std::vector<Hits> lists;
  std::vector<GlobalShortlistEntry> candidates;
  for (auto& s : scans) {
    add_probe_tally(stats, s.outcome->tally);
    // A scan can give finished hits, candidates or both. Hits get their stable ids and go straight
    // to the final merge; candidates first compete across superfiles for a place in the shortlist.
    if (!s.outcome->hits.empty()) {
      KORVEL_TRY_ASSIGN(auto hits, fanout::hits_with_stable_ids(*readers[s.position], *superfiles[s.position],
                                                                s.outcome->hits, stats));
      lists.push_back(std::move(hits));
    }
    for (const auto& c : s.outcome->candidates) candidates.push_back({s.position, c});
  }
  if (!candidates.empty()) {
    // Keeps k times the multiplier, or 3% of the candidates if that is more. With k = 10 and a
    // multiplier of 4, 1000 candidates keep 40 (3% is 30) and 5000 keep 150. The count must be
    // read before the vector is moved on the next line.
    const uint64_t keep = std::max<uint64_t>(saturating_mul(k, m), 3 * uint64_t{candidates.size()} / 100);
    auto shortlist = select_global_shortlist(std::move(candidates), static_cast<size_t>(keep), 0);
    // The rerank call works on one reader, so the shortlist is split back by superfile.
    std::map<uint64_t, std::vector<sv::reader::ScanCandidate>> groups;
    for (auto& e : shortlist) groups[e.superfile_pos].push_back(e.candidate);
    if (stats) stats->vector_rows_reranked.fetch_add(shortlist.size());
    for (auto& [pos, cands] : groups) {
      if (pos >= superfiles.size() || pos >= readers.size())
        return unexpected(QueryError::internal(fmt::format("shortlist names superfile position {} past the {} listed",
                                                           pos, std::min(superfiles.size(), readers.size()))));
      const auto& r = *readers[pos];
      const std::string alias = r.column_alias(field, std::string(column));
      sv::reader::SelectedRerank rr;
      rr.column = alias;
      rr.query = query;
      rr.selected = std::move(cands);
      // Each superfile is asked for the full k, because the best k overall may all sit in one of
      // them; a smaller share could lose hits.
      rr.k = k;
      auto got = r.vector_rerank_selected(rr);
      if (!got) return unexpected(from_read(got.error()));
      if (stats) stats->kernel_cpu_ns.fetch_add(got->second);
      KORVEL_TRY_ASSIGN(auto hits, fanout::hits_with_stable_ids(r, *superfiles[pos], got->first, stats));
      lists.push_back(std::move(hits));
    }
  }
  // The lists together may hold far more than k hits. The merge keeps the k lowest scores, lower
  // being nearer, so hits from the scans and from the rerank must be on the same scale.
  return top_k_ascending(std::move(lists), k);
}

}  // namespace korvel::supertable::query::vector
