#include "supertable/query/vector/fanout_driver.h"

#include <roaring/roaring.hh>

#include <algorithm>
#include <array>
#include <map>
#include <mutex>
#include <cmath>
#include <fmt/format.h>
#include <variant>

#include "storage/io_counters.h"
#include "supertable/manifest/list/partition_strategy.h"
#include "supertable/query/fanout/drivers.h"
#include "supertable/query/fanout/tiered_open.h"
#include "supertable/query/vector/global_fine.h"
#include "supertable/query/vector/ivf_plan.h"
#include "supertable/query/vector/probe_task.h"
#include "supertable/query/vector/rerank_task.h"
#include "supertable/query/vector/global_shortlist.h"
#include "supertable/query/vector/resident_serving.h"
#include "config/config.h"
#include "utils/saturating.h"
#include "utils/trace.h"

namespace korvel::supertable::query::vector {

namespace {

// The hidden index's routing record, when the snapshot is one of its.
std::optional<manifest::list::CellRoutingParams> cell_routing(const manifest::ManifestSnapshot& snapshot) {
  // The stored strategy is read in place: copying it would copy the cell centroids.
  if (const auto* stored = snapshot.stored_partition_strategy()) {
    if (auto* cell = std::get_if<manifest::list::VectorCell>(stored)) return cell->routing;
    return std::nullopt;
  }
  auto strategy = snapshot.get_partition_strategy();
  if (auto* cell = std::get_if<manifest::list::VectorCell>(&strategy)) return cell->routing;
  return std::nullopt;
}

std::optional<uint64_t> rerank_multiplier(const VectorSearchTuning& tuning,
                                          const std::optional<manifest::list::CellRoutingParams>& routing,
                                          bool filtered, size_t k) {
  if (tuning.rerank_mult || !routing || filtered) return tuning.rerank_mult;
  return rerank_law_multiplier(routing->rerank_for_k, k);
}

size_t reader_pool_threads(const table::SupertableReader& reader) {
  const auto& options = reader.snapshot()->superfile_list().options;
  return options && options->reader_pool ? options->reader_pool->threads() : 1;
}

using ProbeUnits = std::vector<fanout::Unit<ProbeItem>>;
using ProbeWork = fanout::UnitWork<ProbeItem, std::vector<SuperfileHit>>;

// Whether every unit's superfile is held whole, so that probing it reads no storage.
bool all_held(const table::SupertableReader& reader, const ProbeUnits& units) {
  const auto& opts = reader.snapshot()->superfile_list().options;
  if (!opts) return true;
  const fanout::OpenTiers tiers{opts->reader_cache, opts->disk_cache, opts->storage};
  return std::all_of(units.begin(), units.end(),
                     [&](const fanout::Unit<ProbeItem>& u) { return fanout::held_whole(tiers, *u.entry); });
}

// The most cold superfiles probed at once: they wait on storage, not on a core.
constexpr size_t kColdProbeWave = 64;

Result<std::vector<Hits>, QueryError> run_at_once(const table::SupertableReader& reader, ProbeUnits units,
                                                   const ProbeWork& work) {
  fanout::FanoutOptions options;
  // Cell-packed superfiles split their cells between the caller and the query's awake
  // helper, one probe after another: probes side by side would only wake more threads to
  // share the same CPUs, and leave the caller waiting on the slowest of them. A superfile
  // not held whole in memory or on disk waits on storage instead: one after another, each
  // would add its reads' round trip, so then they go out together.
  const bool packed = std::all_of(units.begin(), units.end(), [](const fanout::Unit<ProbeItem>& u) {
    return u.entry->vector_layout == manifest::VectorLayout::MultiCellIvf;
  });
  // Nor is a cold wave sized by the cores a small machine has: on one core the fan-out's
  // bound of four sent 8 cold superfiles out in two waves, a round trip more. Only a
  // wave the bound would cut asks whether its superfiles are held.
  const bool side_by_side = packed && reader_pool_threads(reader) > 1;
  const bool cut = units.size() > fanout::default_fanout_limit();
  if (side_by_side || cut) {
    const bool held = all_held(reader, units);
    if (side_by_side && held)
      options.max_in_flight = 1;
    else if (cut && !held)
      options.max_in_flight = std::max(fanout::default_fanout_limit(), kColdProbeWave);
  }
  return fanout::fanout_with_counted<ProbeItem, std::vector<SuperfileHit>>(reader, std::move(units), work, options);
}

// Filtered queries go in waves of the reader pool's size, so the allow bitmaps and
// results of at most one wave are in flight.
Result<std::vector<Hits>, QueryError> run_in_waves(const table::SupertableReader& reader, ProbeUnits units,
                                                    const ProbeWork& work) {
  const size_t wave = std::max<size_t>(reader_pool_threads(reader), 1);
  std::vector<Hits> lists;
  for (size_t start = 0; start < units.size(); start += wave) {
    const auto first = units.begin() + static_cast<std::ptrdiff_t>(start);
    const auto last = units.begin() + static_cast<std::ptrdiff_t>(std::min(units.size(), start + wave));
    ProbeUnits part(std::make_move_iterator(first), std::make_move_iterator(last));
    KORVEL_TRY_ASSIGN(auto got, (fanout::fanout_with_counted<ProbeItem, std::vector<SuperfileHit>>(
                                    reader, std::move(part), work, {})));
    for (auto& l : got) lists.push_back(std::move(l));
  }
  return lists;
}

constexpr uint64_t kDefaultRerankMult = 256;
// Below this many candidates a share costs less to score than to hand over.
constexpr size_t kRerankShareFloor = 512;
// A user table's pool is never cut shallower than a top-this-many query's pool.
constexpr uint64_t kUserPoolFloorK = 10;
// The probes of a user pool share a 1-bit floor when they read at least this many rows
// per row the pool keeps.
constexpr uint64_t kPoolFloorShare = 8;

using ::korvel::utils::saturating_mul;

// The shortlist multiplier of one pooled probe: each cell keeps as many candidates as
// the pooled cut keeps over all of them. The rerank law is a rank among the 1-bit
// estimates of the probed rows taken together, and a query's neighbours crowd into few
// cells (its own cell holds most of them): a cell cut to an even share of the pooled
// list (4m / width each) lost them, and optimized tables served 0.90 recall@10 where
// the law was measured for 0.99. The cells' longer lists only cost their selection.
uint64_t pooled_probe_budget(uint64_t m, bool pinned, bool law_applied, uint64_t served_count, uint64_t served_width) {
  m = std::max<uint64_t>(m, 1);
  if (pinned || !law_applied) return m;
  const uint64_t width = std::max<uint64_t>(served_width, 1);
  const uint64_t scaled = saturating_mul(m, std::max<uint64_t>(served_count, 1));
  return scaled / width + (scaled % width != 0);
}

// How many rows a user table's pool reranks: k x m over all its superfiles, as the
// multiplier says, but never fewer than a top-10 query's pool nor than the superfiles'
// own reranks of k x m each would have scored, whichever is smaller. For a small k the
// true neighbour's rank among the pooled 1-bit estimates grows with the rows pooled: a
// written table of 16-d rows found the nearest row for 0.87 of its top-1 queries with a
// pool of k x m, against 0.98 reranked per superfile.
uint64_t user_pool_keep(uint64_t keep, uint64_t with_over, uint64_t m, size_t probes) {
  const uint64_t per_superfile = saturating_mul(saturating_mul(with_over, m), std::max<uint64_t>(probes, 1));
  const uint64_t floor = saturating_mul(std::max(with_over, kUserPoolFloorK), m);
  return std::max(keep, std::min(per_superfile, floor));
}

// Whether every superfile's vector region describes its documents one for one, as its
// summary counts them: then no probe reads rows beyond its documents, and the pool's cut
// keeps k x m rows, as long as each probe's own list.
bool regions_one_for_one(const manifest::EntryList& superfiles, std::optional<uint32_t> field) {
  if (!field) return false;
  return std::all_of(superfiles.begin(), superfiles.end(), [&](const manifest::EntryPtr& e) {
    auto it = e->vector_summary.find(*field);
    if (it == e->vector_summary.end()) return false;
    uint64_t rows = 0;
    for (const auto& cell : it->second.cells)
      for (uint32_t n : cell.clusters.counts()) rows += n;
    return rows == e->n_docs;
  });
}

// Whether an allow map admits every row of every listed superfile: each has a bitmap of
// all its n_docs local rows (none past the end, so as many rows as it holds are all).
bool admits_every_row(const AllowMap& allow, const manifest::EntryList& superfiles) {
  for (const auto& e : superfiles) {
    auto it = allow.find(e->superfile_id);
    if (it == allow.end() || !it->second) return false;
    const ::Roaring& rows = *it->second;
    if (rows.cardinality() != e->n_docs) return false;
    if (e->n_docs != 0 && rows.maximum() >= e->n_docs) return false;
  }
  return true;
}

// The rows an allow map admits in the listed superfiles.
// The pooled shortlist: every probe's 1-bit candidates cut to one table-wide list,
// reranked exactly superfile by superfile in a second fan-out.
Result<std::vector<Hits>, QueryError> rerank_pool(const table::SupertableReader& reader,
                                                  const manifest::EntryList& superfiles,
                                                  std::shared_ptr<const ProbeQuery> shared, uint64_t m, bool pinned,
                                                  bool law_applied, bool user_pool, const IvfPlan& plan) {
  // Claimed before the shortlist is cut, so that a helper that has to be woken is up
  // by the time its share is ready; after it when the probes' helper is on its way back
  // to the awake slot, where the claim then finds it.
  const bool two = reader_pool_threads(reader) > 1;
  const bool early = two && !shared->helper;
  std::optional<fanout::HelperStandby> standby;
  if (early) standby.emplace(fanout::HelperStandby::start());
  std::vector<PoolRecord> records;
  {
    std::lock_guard l(shared->pool->mu);
    records = std::move(shared->pool->records);
  }
  if (records.empty()) return std::vector<Hits>{};
  for (size_t i = 1; i < records.size(); ++i)
    if (records[i].seed != records[i - 1].seed)
      return unexpected(QueryError::make(QueryError::Kind::Internal,
                                         "pooled 1-bit estimates require one rotation seed per column"));
  const uint64_t c0 = shared->pool->max_over_fetch.load();
  const uint64_t with_over = shared->k > std::numeric_limits<uint64_t>::max() - c0 ? std::numeric_limits<uint64_t>::max()
                                                                                  : shared->k + c0;
  uint64_t keep = saturating_mul(with_over, m);
  uint64_t per_group = 0;
  if (pinned) {
    per_group = saturating_mul(shared->k, m);
  } else if (law_applied) {
    const long double scaled = std::ceil(static_cast<long double>(keep) * plan.served_count / plan.served_width);
    keep = scaled >= 18446744073709551615.0L ? std::numeric_limits<uint64_t>::max() : static_cast<uint64_t>(scaled);
  } else if (user_pool) {
    keep = user_pool_keep(keep, with_over, m, records.size());
  }
  const size_t keep_n = static_cast<size_t>(std::min<uint64_t>(keep, SIZE_MAX));
  std::map<uint64_t, RerankCandidates> by_position;
  uint64_t shortlisted = 0;
  if (per_group == 0) {
    // The probes' candidates are selected where they lie: copying every one into a
    // single list cost more than the selection.
    std::vector<PooledCandidates> lists;
    for (const auto& r : records) lists.push_back({r.position, r.candidates});
    auto chosen = select_pooled_shortlist(lists, keep_n);
    for (size_t i = 0; i < records.size(); ++i) {
      shortlisted += chosen[i].size();
      if (chosen[i].empty()) continue;
      auto& into = by_position[records[i].position];
      if (into.empty()) into = std::move(chosen[i]);
      else into.insert(into.end(), chosen[i].begin(), chosen[i].end());
    }
  } else {
    std::vector<GlobalShortlistEntry> entries;
    for (auto& r : records)
      for (auto& c : r.candidates) entries.push_back({r.position, c});
    auto shortlist =
        select_global_shortlist(std::move(entries), keep_n, static_cast<size_t>(std::min<uint64_t>(per_group, SIZE_MAX)));
    shortlisted = shortlist.size();
    for (auto& e : shortlist) by_position[e.superfile_pos].push_back(e.candidate);
  }
  if (shared->stats) shared->stats->vector_rows_reranked.fetch_add(shortlisted);
  // A long shortlist of one superfile (an optimized table's cells lie in one) is cut
  // into shares, so that the caller and an awake helper score it side by side rather
  // than the caller waiting on a pool thread that has to be woken first.
  const size_t ways = reader_pool_threads(reader);
  std::vector<fanout::Unit<RerankShare>> units;
  for (auto& [pos, cands] : by_position) {
    if (pos >= superfiles.size())
      return unexpected(QueryError::make(
          QueryError::Kind::Internal,
          fmt::format("pooled shortlist names superfile position {} past the {} listed", pos, superfiles.size())));
    for (auto& share : rerank_shares(std::move(cands), ways, kRerankShareFloor))
      units.push_back({superfiles[pos], std::move(share)});
  }
  const auto work = vector_rerank_work(shared);
  if (two && !early && units.size() >= 2) standby.emplace(fanout::HelperStandby::start());
  if (units.size() < 2 || ways < 2)
    return fanout::fanout_with_counted<RerankShare, std::vector<SuperfileHit>>(reader, std::move(units), work, {});
  return fanout::fanout_with_ordered<RerankShare, std::vector<SuperfileHit>>(
      reader, std::move(units), work, [] { return -std::numeric_limits<float>::infinity(); }, ways, {},
      standby ? std::move(*standby) : fanout::HelperStandby{});
}

// The resident graph or flat index, when the search mode asks for one and it can
// serve an unfiltered hidden query; none sends the query down the IVF path (a graph
// that cannot serve never falls back to the flat index, nor the other way).
Result<std::optional<Hits>, QueryError> serve_resident(const table::SupertableReader& reader,
                                                       const VectorSearchTuning& tuning, std::string_view column,
                                                       std::span<const float> query, size_t k, bool filtered,
                                                       bool hidden) {
  if (filtered || !hidden) return std::optional<Hits>{};
  switch (options::vector_settings_of(reader.snapshot()->superfile_list().options.get()).search_mode) {
    case config::VectorSearchMode::HnswIvf: {
      KORVEL_TRY_ASSIGN(auto outcome, hnsw_search(reader, column, query, k, tuning.probe));
      return std::move(outcome).or_warn("hnsw search");
    }
    case config::VectorSearchMode::FlatIvf: {
      KORVEL_TRY_ASSIGN(auto outcome, flat_search(reader, column, query, k));
      return std::move(outcome).or_warn("flat search");
    }
    default: return std::optional<Hits>{};
  }
}

}  // namespace

uint64_t allowed_rows(const AllowMap& allow, const manifest::EntryList& superfiles) {
  uint64_t n = 0;
  for (const auto& e : superfiles)
    if (auto it = allow.find(e->superfile_id); it != allow.end() && it->second) n += it->second->cardinality();
  return n;
}

Result<schema::VectorConfig, QueryError> vector_column_config(const manifest::ManifestSnapshot& snapshot,
                                                              std::string_view column, size_t query_dim) {
  for (auto& c : snapshot.vector_configs()) {
    if (c.column != column) continue;
    if (c.dim != query_dim)
      return unexpected(QueryError::invalid(
          fmt::format("query vector has {} dimensions; column `{}` has {}", query_dim, column, c.dim)));
    return c;
  }
  return unexpected(QueryError::invalid(fmt::format("unknown vector column `{}`", column)));
}

std::optional<uint64_t> rerank_law_multiplier(const manifest::list::Law& rerank_for_k, size_t k) {
  static constexpr std::array<size_t, 4> kAnchors{1, 10, 100, 1000};
  std::optional<size_t> last;
  for (size_t i = 0; i < kAnchors.size(); ++i)
    if (rerank_for_k[i] != 0) last = kAnchors[i];
  if (!last || k > *last) return std::nullopt;
  auto r = manifest::list::CellRoutingParams::law_at(rerank_for_k, k);
  if (!r) return std::nullopt;
  const size_t per = std::max<size_t>(k, 1);
  return std::max<uint64_t>(1, (*r + per - 1) / per);
}

Result<Hits, QueryError> vector_fanout_over_superfiles(const table::SupertableReader& reader,
                                                       const VectorSearchTuning& tuning,
                                                       const manifest::EntryList& superfiles, std::string_view column,
                                                       std::span<const float> query, size_t k, const AllowMap* allow) {
  const auto& snapshot = *reader.snapshot();
  KORVEL_TRY_ASSIGN(const auto config, vector_column_config(snapshot, column, query.size()));
  if (k == 0 || superfiles.empty()) return Hits{};
  const auto routing = cell_routing(snapshot);
  // A filter admitting every row of the user superfiles filters nothing: the query is
  // served as the unfiltered one is (deleted rows leave either through the probes' deny
  // sets), so that a filter matching everything changes no answer. The hidden cells'
  // filtered probe is wider than their unfiltered one, so it stays as it is.
  if (allow && !routing && !reader.handle()->is_vector_index() && admits_every_row(*allow, superfiles))
    allow = nullptr;
  const bool filtered = allow != nullptr;
  KORVEL_TRY_ASSIGN(auto resident, serve_resident(reader, tuning, column, query, k, filtered, routing.has_value()));
  if (resident) return std::move(*resident);
  if (!filtered && routing) {
    const auto& settings = options::vector_settings_of(snapshot.superfile_list().options.get());
    const auto stamped = routing->fanout_for_k_at(k);
    const uint64_t fanout = stamped.value_or(settings.global_fine_fanout);
    const std::optional<uint64_t> stamped_fanout =
        stamped ? std::optional<uint64_t>(*stamped) : std::nullopt;
    if (settings.search_mode == config::VectorSearchMode::Ivf && fanout != 0 &&
        resolve_ivf_router(settings.ivf_router, stamped_fanout, snapshot, column, settings))
      return global_fine_fanout(reader, superfiles, column, query, k, tuning, fanout, config.metric);
  }

  IvfQuery iq;
  iq.column = &config;
  iq.query = query;
  iq.k = k;
  iq.tuning = &tuning;
  iq.allow = allow;
  iq.routing = routing;
  // One awake helper for the query's steps beside the caller, planning and probes.
  auto helper = HelperSession::start(!filtered && reader_pool_threads(reader) > 1);
  iq.helper = helper.get();
  auto planned = storage::io_counters::phase_timed("vec.admit", [&] { return plan_ivf(reader, superfiles, iq); });
  if (!planned) return unexpected(std::move(planned).error());
  if (!*planned) return Hits{};
  auto& plan = **planned;

  // An unpinned query whose probed clusters hold few rows reranks every one of them
  // exactly: a law's 1-bit shortlist, measured with the table's own rows as queries,
  // drops true neighbours of a query far from the rows, most where the codes have few
  // dimensions, and scoring so few rows exactly costs little (pooled instead, a small
  // optimized table queried between its clusters keeps 0.92 to 0.98 recall@10, not 1.0).
  const bool rerank_all = !tuning.width && !tuning.rerank_mult && plan.rows <= kServedRowFloor;
  // A hidden query served at an applied width above one pools its probes' shortlists.
  // So does an unfiltered user-table query the engine sizes: its probes hand their 1-bit
  // shortlists to one pool, of which k x m rows are reranked over all the superfiles, as
  // the multiplier says (user_pool_keep); reranked per cell instead, every row of the
  // served cells of every written superfile was scored exactly (cells of a few dozen rows
  // each), about a third of a scan's work and more than a scan's time on text embeddings.
  const bool user_pooled = !rerank_all && !routing && !filtered && !tuning.width && !tuning.rerank_mult;
  const bool pooled =
      user_pooled || (!rerank_all && routing.has_value() && plan.applied_width && *plan.applied_width > 1);
  const auto law_mult = rerank_multiplier(VectorSearchTuning{}, routing, filtered, k);
  const uint64_t m = rerank_multiplier(tuning, routing, filtered, k).value_or(kDefaultRerankMult);
  auto shared = std::make_shared<ProbeQuery>();
  shared->column = std::string(column);
  shared->field_id = snapshot.field_id(column);
  shared->query.assign(query.begin(), query.end());
  shared->k = k;
  shared->rerank_mult = rerank_multiplier(tuning, routing, filtered, k);
  if (rerank_all && shared->rerank_mult)
    shared->rerank_mult = std::max<uint64_t>(*shared->rerank_mult, (kServedRowFloor + k - 1) / k);
  // A companion without cell routing yet is still the hidden index: its cells carry
  // no user deletions of their own.
  shared->hidden = routing.has_value() || reader.handle()->is_vector_index();
  shared->stats = runtime_metrics::op_stats::current();
  shared->widen_for_filter = filtered && !tuning.width;
  shared->score_every_allowed = filtered && !routing && !shared->hidden && !tuning.width && !tuning.rerank_mult &&
                                allowed_rows(*allow, superfiles) <= kFewAllowedRows;
  if (pooled) {
    shared->pooled = true;
    shared->pool = std::make_shared<DeferredPool>();
    const bool law_applied = !tuning.rerank_mult && law_mult.has_value();
    shared->pool_budget =
        pooled_probe_budget(m, tuning.width.has_value(), law_applied, plan.served_count, plan.served_width);
    // A user pool of a top-10 or deeper query keeps k x m rows (user_pool_keep), each
    // probe's own list is as long, so a row that k x m listed rows already beat is cut
    // from the pool whichever probe lists it. Worth its upkeep only where the probes read
    // many times the rows the pool keeps (a written table of text embeddings: twenty
    // times; of clustered rows probed in a few cells, fewer than twice).
    if (user_pooled && k >= kUserPoolFloorK && shared->pool_budget == m &&
        plan.rows >= saturating_mul(kPoolFloorShare, saturating_mul(k, m)) &&
        regions_one_for_one(superfiles, shared->field_id))
      shared->pool_floor = std::make_shared<superfile::vector::reader::ScanFloor>(saturating_mul(k, m));
  }

  std::vector<fanout::Unit<ProbeItem>> units;
  for (size_t pos = 0; pos < superfiles.size(); ++pos) {
    if (plan.clusters[pos].empty()) continue;
    ProbeItem item;
    item.position = pos;
    item.clusters = std::move(plan.clusters[pos]);
    item.nprobe = item.clusters.size();
    if (filtered) {
      auto it = allow->find(superfiles[pos]->superfile_id);
      if (it == allow->end() || !it->second || it->second->isEmpty()) continue;
      item.allow = it->second;
    }
    units.push_back({superfiles[pos], std::move(item)});
  }
  if (units.empty()) return Hits{};
  shared->helper = helper;
  const auto work = vector_probe_work(shared);
  return storage::io_counters::phase_timed("vec.fanout_wall", [&]() -> Result<Hits, QueryError> {
    const ::korvel::utils::trace::PhaseSpan span("korvel::supertable::query::vector", "vector fan-out",
                                                 {{"units", std::to_string(units.size())}});
    KORVEL_TRY_ASSIGN(auto lists, filtered ? run_in_waves(reader, std::move(units), work)
                                           : run_at_once(reader, std::move(units), work));
    // The rerank's fan-out claims the helper afresh.
    if (shared->helper) shared->helper->close();
    if (pooled) {
      const bool law_applied = !tuning.rerank_mult && law_mult.has_value();
      KORVEL_TRY_ASSIGN(auto more, rerank_pool(reader, superfiles, shared, m, tuning.width.has_value(), law_applied,
                                                   user_pooled, plan));
      for (auto& l : more) lists.push_back(std::move(l));
    }
    return top_k_ascending(std::move(lists), k);
  });
}

}  // namespace korvel::supertable::query::vector
