#include "supertable/stamp/resident_build.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <set>

#include "runtime_bridge.h"
#include "superfile/vector/calibration.h"
#include "superfile/vector/hnsw_index.h"
#include "superfile/vector/node_scorer.h"
#include "superfile/vector/resident_envelope.h"
#include "superfile/vector/rerank_codec.h"
#include "superfile/vector/sq4_flat_index.h"
#include "supertable/drain/cell_rows.h"
#include "supertable/slow_vector_state/resident_index.h"
#include "supertable/stamp/content_addressed.h"
#include "supertable/stamp/stamp_step.h"
#include "supertable/table/supertable.h"
#include "utils/log.h"
#include "supertable/stamp/log_target.h"
#include "utils/int128.h"

namespace korvel::supertable::stamp {

namespace {

namespace sv = superfile::vector;
using error::BuildError;
using query::vector::IndexUnavailable;
using Outcome = IndexOutcome<std::vector<uint8_t>>;

// The first declared vector column, or why none can carry a resident index.
std::variant<schema::VectorConfig, IndexUnavailable> resident_column(const manifest::ManifestSnapshot& snapshot) {
  const auto& opts = *snapshot.superfile_list().options;
  const auto configs = snapshot.vector_configs();
  std::vector<std::string> declared;
  for (const auto& c : opts.vector_columns) declared.push_back(c.column);
  if (opts.vector_columns.empty() || configs.empty())
    return IndexUnavailable::unknown_column(configs.empty() ? std::string() : configs.front().column, declared);
  const auto& c = opts.vector_columns.front();
  if (c.rerank_codec != sv::RerankCodec::Sq16)
    return IndexUnavailable::unfittable_codec(c.column, std::string(sv::rerank_codec_name(c.rerank_codec)));
  if (auto why = query::vector::metric_supported(snapshot, c.column)) return *why;
  return c;
}

// The rows of one shard's cells (superseded cells left out) appended to `plane`.
Result<void, BuildError> gather_shard(const table::SupertableInner& hidden, const manifest::ManifestSnapshot& snapshot,
                                      const manifest::EntryPtr& entry, const std::string& column,
                                      std::set<UInt128>& seen, GatheredPlane& plane) {
  std::set<uint32_t> superseded;
  if (const auto& m = snapshot.manifest())
    if (auto it = m->superseded_cells.find(entry->superfile_id.value); it != m->superseded_cells.end())
      superseded = it->second;
  KORVEL_TRY_ASSIGN(auto counts, drain::cell_doc_counts_for_entry(hidden, *entry));
  const auto now = std::chrono::steady_clock::now();
  for (const auto& [cell, n] : counts) {
    if (n == 0 || superseded.contains(cell)) continue;
    KORVEL_TRY_ASSIGN(auto rows, drain::load_cell_rows(hidden, column, cell, {entry}, now));
    for (const auto& r : rows.rows) {
      if (r.row.codes.size() != 2 * plane.dim)
        return unexpected(BuildError::store(fmt::format("vector index: Sq16 row length {} != dim*2 ({}) on column `{}`",
                                                        r.row.codes.size(), 2 * plane.dim, column)));
      // A boundary replica of a row already gathered would be a second node for it.
      if (!seen.insert(r.stable_id).second) continue;
      plane.ids.push_back(r.stable_id);
      plane.codes.insert(plane.codes.end(), r.row.codes.begin(), r.row.codes.end());
    }
  }
  return {};
}

// The stable-id high water of the snapshot: the largest id-range end.
StableId high_water(const manifest::EntryList& entries) {
  StableId hw = 0;
  bool first = true;
  for (const auto& e : entries) {
    if (first || e->id_max > hw) hw = e->id_max;
    first = false;
  }
  return hw;
}

struct Gathered {
  schema::VectorConfig column;
  GatheredPlane plane;
};

// Column checks, the row cap and the gather shared by both builds.
Result<std::variant<Gathered, IndexUnavailable>, BuildError> gather_for_build(const table::SupertableInner& hidden,
                                                                            const manifest::ManifestSnapshot& snapshot,
                                                                            uint64_t cap, const char* cap_key) {
  auto col = resident_column(snapshot);
  if (auto* why = std::get_if<IndexUnavailable>(&col)) return *why;
  Gathered g{std::get<schema::VectorConfig>(col), {}};
  uint64_t count = 0;
  auto entries = snapshot.get_all_superfiles_loaded();
  if (!entries) return unexpected(BuildError::store(entries.error().to_string()));
  for (const auto& e : *entries) count += e->n_docs;
  if (count == 0) return IndexUnavailable::no_rows_materialized(g.column.column);
  if (count > cap) return IndexUnavailable::row_cap_exceeded(count, cap_key, cap);
  g.plane.dim = g.column.dim;
  std::set<UInt128> seen;
  for (const auto& e : *entries) KORVEL_TRY(gather_shard(hidden, snapshot, e, g.column.column, seen, g.plane));
  if (g.plane.ids.empty()) return IndexUnavailable::gather_empty(g.column.column, count);
  if (g.plane.codes.size() != g.plane.ids.size() * 2 * g.plane.dim)
    return unexpected(BuildError::store(fmt::format("vector index: gathered {} code bytes for {} rows of dim {}",
                                                    g.plane.codes.size(), g.plane.ids.size(), g.plane.dim)));
  return g;
}

// The reference scorer of a recall gate: the SQ16 rows themselves. Its row count comes
// from the plane, never from a count taken apart from it.
Result<sv::Sq16Scorer, BuildError> reference_scorer(const GatheredPlane& plane) {
  auto s = sv::Sq16Scorer::fixed(sv::SharedBytes(std::vector<uint8_t>(plane.codes)), plane.dim, plane.rows());
  if (!s) return unexpected(BuildError::store(s.error().to_string()));
  return std::move(*s);
}

template <class F>
auto on_reader_pool(const table::SupertableInner& hidden, std::string_view label, F job)
    -> Result<std::invoke_result_t<F>, BuildError> {
  auto r = runtime_bridge::run_on_pool(hidden.options()->reader_pool, label, std::move(job));
  if (!r) return unexpected(BuildError::store(std::string(label)));
  return std::move(*r);
}

}  // namespace

Result<GatheredPlane, BuildError> gather_sq16_rows(const table::SupertableInner& hidden,
                                                   const manifest::ManifestSnapshot& snapshot,
                                                   const std::string& column, uint64_t dim) {
  GatheredPlane plane;
  plane.dim = dim;
  auto entries = snapshot.get_all_superfiles_loaded();
  if (!entries) return unexpected(BuildError::store(entries.error().to_string()));
  std::set<UInt128> seen;
  for (const auto& e : *entries) KORVEL_TRY(gather_shard(hidden, snapshot, e, column, seen, plane));
  return plane;
}

uint64_t resident_population_key(const manifest::ManifestSnapshot& snapshot) {
  uint64_t total = 0;
  StableId lo = 0, hi = 0;
  bool first = true;
  for (const auto& e : snapshot.superfile_list().superfiles) {
    total += e->n_docs;
    if (first || e->id_min < lo) lo = e->id_min;
    if (first || e->id_max > hi) hi = e->id_max;
    first = false;
  }
  std::optional<std::span<const uint8_t>> extra;
  if (const auto& m = snapshot.manifest(); m && m->deleted_user_ids_inline) extra = *m->deleted_user_ids_inline;
  return sv::resident_index_population_key(total, static_cast<UInt128>(lo), static_cast<UInt128>(hi), extra);
}

Result<Outcome, BuildError> assemble_flat_index(const table::SupertableInner& hidden,
                                                const manifest::ManifestSnapshot& snapshot) {
  const auto& settings = hidden.options()->vector_settings;
  KORVEL_TRY_ASSIGN(auto gathered, gather_for_build(hidden, snapshot, settings.flat_max_docs, "vector.flat_max_docs"));
  if (auto* why = std::get_if<IndexUnavailable>(&gathered)) return Outcome::unavailable(std::move(*why));
  auto& g = std::get<Gathered>(gathered);
  KORVEL_TRY_ASSIGN(auto reference, reference_scorer(g.plane));
  const std::string column = g.column.column;
  auto job = [&]() -> sv::VResult<std::pair<std::vector<uint8_t>, double>> {
    KORVEL_TRY_ASSIGN(auto index, sv::Sq4FlatIndex::from_sq16_plane(g.plane.codes, g.plane.ids, column, g.plane.dim,
                                                                    false, kFlatRotationSeed));
    const double recall = index.probe_recall(reference, kGateK, kGateQueries, kGateSeed);
    KORVEL_TRY_ASSIGN(auto bytes, index.encode());
    return std::pair{std::move(bytes), recall};
  };
  KORVEL_TRY_ASSIGN(auto built, on_reader_pool(hidden, "flat build + gate: reader pool dropped result", job));
  if (!built) return unexpected(BuildError::store(built.error().to_string()));
  auto [bytes, recall] = std::move(*built);
  if (recall < settings.flat_register_floor)
    return Outcome::unavailable(IndexUnavailable::below_register_floor(recall, settings.flat_register_floor));
  log::debug(kTarget, "flat: registered",
             {{"column", column}, {"recall", std::to_string(recall)}, {"rows", std::to_string(g.plane.rows())}});
  return Outcome::ready(std::move(bytes));
}

Result<Outcome, BuildError> assemble_hnsw_index(const table::SupertableInner& hidden,
                                                const manifest::ManifestSnapshot& snapshot) {
  const auto& settings = hidden.options()->vector_settings;
  KORVEL_TRY_ASSIGN(auto gathered, gather_for_build(hidden, snapshot, settings.hnsw_max_docs, "vector.hnsw_max_docs"));
  if (auto* why = std::get_if<IndexUnavailable>(&gathered)) return Outcome::unavailable(std::move(*why));
  auto& g = std::get<Gathered>(gathered);
  KORVEL_TRY_ASSIGN(auto rerank, reference_scorer(g.plane));
  auto job = [&]() -> sv::VResult<std::pair<std::vector<uint8_t>, double>> {
    std::vector<uint64_t> m0s = settings.hnsw_m0 != 0 ? std::vector<uint64_t>{settings.hnsw_m0}
                                                      : std::vector<uint64_t>{16, 32, 48, 64};
    std::vector<uint64_t> efs;
    for (uint64_t ef = 128; ef <= std::max<uint64_t>(128, settings.hnsw_ef_ceil); ef *= 2) efs.push_back(ef);
    auto calib = sv::calibrate_graph(rerank, rerank, m0s, efs, settings.target_recall, settings.hnsw_register_floor,
                                     settings.hnsw_ef_construction, kGateQueries, kGateK, kGateSeed, true);
    if (!calib.choice.above_floor || !calib.graph) return std::pair{std::vector<uint8_t>{}, calib.choice.recall};
    sv::HnswSectionInput in;
    in.sq16 = g.plane.codes;
    in.ids = g.plane.ids;
    in.graph = &*calib.graph;
    in.dim = g.plane.dim;
    in.ef = static_cast<uint32_t>(calib.choice.ef);
    in.ef_by_k = calib.ef_by_k;
    in.column = g.column.column;
    in.walk_kind = 1;
    KORVEL_TRY_ASSIGN(auto bytes, sv::encode_hnsw(in));
    return std::pair{std::move(bytes), calib.choice.recall};
  };
  KORVEL_TRY_ASSIGN(auto built, on_reader_pool(hidden, "hnsw build + gate: reader pool dropped result", job));
  if (!built) return unexpected(BuildError::store(built.error().to_string()));
  auto [bytes, recall] = std::move(*built);
  if (bytes.empty() || recall < settings.hnsw_register_floor)
    return Outcome::unavailable(IndexUnavailable::below_register_floor(recall, settings.hnsw_register_floor));
  return Outcome::ready(std::move(bytes));
}

std::optional<manifest::list::RoutingRef> publish_resident_index(const table::SupertableInner& hidden,
                                                                 const manifest::ManifestSnapshot& snapshot,
                                                                 const std::vector<uint8_t>& payload, uint8_t kind,
                                                                 std::optional<StableId> given_high_water) {
  const std::string label = kind == kResidentGraph ? "hnsw" : "flat";
  auto entries = snapshot.get_all_superfiles_loaded();
  UInt128 hw = entries ? static_cast<UInt128>(high_water(*entries)) : 0;
  if (given_high_water) hw = static_cast<UInt128>(*given_high_water);
  auto envelope = sv::encode_resident_envelope(resident_population_key(snapshot), static_cast<uint64_t>(hw),
                                               static_cast<uint64_t>(hw >> 64), {},
                                               std::pair{kind, std::span<const uint8_t>(payload)});
  const uint64_t mib = envelope.size() >> 20;
  auto stored = put_content_addressed(hidden.options()->storage, Bytes::from_vector(std::move(envelope)),
                                      slow_state_path);
  if (!stored) {
    log::warn(kTarget, fmt::format("{}: publish failed: storage: {}", label, stored.error().to_string()));
    return std::nullopt;
  }
  log::debug(kTarget, label + ": published resident index",
             {{"uri", stored->uri}, {"blob_mib", std::to_string(mib)}});
  return *stored;
}

namespace {

// The prior graph kept (it covers the snapshot's rows) or extended with the rows
// appended since; none when it must be rebuilt in full.
std::optional<manifest::list::RoutingRef> reuse_prior_graph(const table::SupertableInner& hidden,
                                                            const manifest::ManifestSnapshot& snapshot,
                                                            const manifest::list::RoutingRef& prior_ref) {
  auto hydrated = slow_vector_state::hydrate_resident_index(*hidden.options()->storage, prior_ref,
                                                            slow_vector_state::kKeepStoredWalkPlane);
  if (!hydrated) {
    log::warn(kTarget, fmt::format("hnsw: incremental error ({}); full rebuild", hydrated.error().to_string()));
    return std::nullopt;
  }
  const auto& held = *hydrated;
  const auto* prior = held->index ? std::get_if<sv::HnswIndex>(&*held->index) : nullptr;
  if (!prior) return std::nullopt;
  auto entries = snapshot.get_all_superfiles_loaded();
  if (!entries) return std::nullopt;
  uint64_t rows = 0;
  for (const auto& e : *entries) rows += e->n_docs;
  if (rows == prior->graph.node_count && held->max_id == high_water(*entries)) return prior_ref;
  auto extended = assemble_hnsw_incremental(hidden, *prior, held->max_id, snapshot);
  if (!extended) {
    log::warn(kTarget, fmt::format("hnsw: incremental error ({}); full rebuild", extended.error().to_string()));
    return std::nullopt;
  }
  if (!extended->is_ready()) {
    log::info(kTarget, fmt::format("hnsw incremental: not applicable ({}); full rebuild", extended->reason().to_string()));
    return std::nullopt;
  }
  const auto& g = extended->value();
  log::info(kTarget, "hnsw: incremental insert into prior graph", {{"inserted", std::to_string(g.inserted)}});
  return publish_resident_index(hidden, snapshot, g.bytes, kResidentGraph, g.high_water);
}

}  // namespace

std::optional<manifest::list::RoutingRef> build_resident_index_ref(const table::SupertableInner& hidden,
                                                                   const manifest::ManifestSnapshot& snapshot,
                                                                   const std::optional<manifest::list::RoutingRef>& prior) {
  const auto mode = hidden.options()->vector_settings.search_mode;
  if (mode == config::VectorSearchMode::Ivf || !hidden.options()->storage) return std::nullopt;
  if (snapshot.superfile_list().options->vector_columns.empty()) return std::nullopt;
  const bool graph = mode == config::VectorSearchMode::HnswIvf;
  if (graph && prior)
    if (auto kept = reuse_prior_graph(hidden, snapshot, *prior)) return kept;
  const std::string label = graph ? "hnsw build" : "flat build";
  auto outcome = graph ? assemble_hnsw_index(hidden, snapshot) : assemble_flat_index(hidden, snapshot);
  if (!outcome) {
    log::warn(kTarget, fmt::format("{}: assemble failed: {}", label, outcome.error().to_string()));
    return std::nullopt;
  }
  auto bytes = std::move(*outcome).or_warn(label);
  if (!bytes) return std::nullopt;
  return publish_resident_index(hidden, snapshot, *bytes, graph ? kResidentGraph : kResidentFlat);
}

Result<bool, BuildError> stamp_resident_index(const std::shared_ptr<table::SupertableInner>& hidden,
                                              const std::optional<manifest::list::RoutingRef>& prior,
                                              bool* published) {
  if (!hidden->options()->storage ||
      hidden->options()->vector_settings.search_mode == config::VectorSearchMode::Ivf)
    return false;
  std::optional<std::pair<uint64_t, std::optional<manifest::list::RoutingRef>>> memo;
  return commit_stamp_step(hidden, [&](const manifest::ManifestSnapshot& base)
                                       -> Result<std::optional<manifest::ManifestSnapshot>, BuildError> {
    const uint64_t key = resident_population_key(base);
    if (!memo || memo->first != key) {
      auto ref = build_resident_index_ref(*hidden, base, prior);
      if (published) *published = ref.has_value() && ref != prior;
      memo.emplace(key, std::move(ref));
    }
    const auto& m = base.manifest();
    if (!m || m->slow_vector_state_graphs == memo->second) return std::nullopt;
    return base.with_resident_index(memo->second);
  });
}

}  // namespace korvel::supertable::stamp
