/*
 * Builds a graph over the fine-cluster centroids of a table's superfiles, stores and reloads it,
 * measures which fan-out reaches which cluster, and decides whether queries should route through
 * it. Node i of the graph corresponds to entries[i], a pair of superfile position and cluster
 * number. Positions index the entry list given at build time, so encoding replaces them with
 * superfile ids and decoding maps those back onto its own list. Centroid vectors are not part of
 * the encoded bytes; decoding reads them again from the centroid section. Readers and entries are
 * parallel lists throughout.
 */
#include "supertable/query/vector/centroid_router.h"

#include <fmt/format.h>

#include <cmath>
#include <cstring>
#include <map>
#include <set>

#include "superfile/vector/reader/vector_reader.h"
#include "utils/le_bytes.h"

namespace korvel::supertable::query::vector {

namespace {

namespace sv = superfile::vector;
namespace le = ::korvel::utils::le;
constexpr char kMagic[8] = {'K', 'R', 'V', 'C', 'G', 'R', '0', '1'};
constexpr sv::HnswParams kRouterParams{16, 32, 200, 0x51ed270b2e676da5ull};
// Routers up to this many nodes insert them in order. A parallel build's links follow
// the threads' order, so two builds over the same centroids would differ: the router a
// recalibration measures its fan-out laws on would not be the one the stamp publishes
// or a reader builds, and on a router this small one bad link decides whether a narrow
// walk reaches a query's cluster at all. In order, small routers build in well under a
// second.
constexpr size_t kOrderedRouterNodes = 1024;

// Scales in place. A zero vector, or one whose squared sum overflows to infinity or is NaN, is
// left as it came.
void unit_length(std::vector<float>& v) {
  float s = 0;
  for (float x : v) s += x * x;
  if (!(s > 0) || !std::isfinite(s)) return;  // 1/√s only for a finite positive sum
  const float inv = 1.0f / std::sqrt(s);
  for (float& x : v) x *= inv;
}

using Gathered = std::vector<std::pair<uint32_t, std::vector<float>>>;

// Every gathered vector of every listed reader, keyed by (position, cluster).
Result<std::map<std::pair<size_t, uint32_t>, std::vector<float>>, QueryError> gather_all(
    const manifest::EntryList& entries, const ReaderList& readers, std::string_view column, uint32_t field_id,
    const slow_vector_state::CentroidSection& section, uint64_t dim) {
  std::map<std::pair<size_t, uint32_t>, std::vector<float>> out;
  for (size_t i = 0; i < readers.size() && i < entries.size(); ++i) {
    // A superfile without an open reader or without vectors contributes nothing, but keeps its
    // position i, so the keys of later superfiles do not shift.
    if (!readers[i] || !readers[i]->vector_reader()) continue;
    KORVEL_TRY_ASSIGN(auto got,
                      global_fine_cluster_vectors(*readers[i], column, field_id, section, entries[i]->superfile_id, dim));
    for (auto& [cluster, v] : got) out[{i, cluster}] = std::move(v);
  }
  return out;
}

uint64_t fine_cluster_total(const manifest::ManifestSnapshot& snapshot, std::string_view column, uint64_t* docs) {
  uint64_t t = 0, d = 0;
  const auto field = snapshot.field_id(column);
  // The complete flat list is preferred when the snapshot has one; otherwise the count covers the
  // superfiles of its own list.
  const auto* list = snapshot.complete_flat_superfiles();
  const auto& entries = list ? *list : snapshot.superfile_list().superfiles;
  for (const auto& e : entries) {
    // Documents are summed before the column is looked at, so docs covers superfiles without this
    // column too, and is filled in even when the column is unknown and the result is 0.
    d += e->n_docs;
    if (!field) continue;
    auto it = e->vector_summary.find(*field);
    if (it == e->vector_summary.end()) continue;
    for (const auto& s : it->second.cells) {
      const auto& counts = s.clusters.counts();
      // A cell counts with its full cluster number as soon as one cluster has rows: counts 0, 3,
      // 0, 0 add 4, while four zeros add nothing.
      if (s.clusters.n_cent() != 0 && std::any_of(counts.begin(), counts.end(), [](uint32_t c) { return c != 0; }))
        t += s.clusters.n_cent();
    }
  }
  if (docs) *docs = d;
  return field ? t : 0;
}

}  // namespace

Result<Gathered, QueryError> global_fine_cluster_vectors(const superfile::reader::SuperfileReader& reader,
                                                         std::string_view column, uint32_t field_id,
                                                         const slow_vector_state::CentroidSection& section,
                                                         const manifest::SuperfileId& superfile_id, uint64_t dim) {
  Gathered out;
  const auto& vr = reader.vector_reader();
  if (!vr || vr->cell_ids().empty() || vr->columns().empty()) return out;
  const auto& cols = vr->columns();
  if (std::none_of(cols.begin(), cols.end(), [&](const auto& c) { return c->name == column; })) return out;
  const auto& ids = vr->cell_ids();
  const auto& firsts = vr->cell_first_cluster();
  // Index i ties together the column, its cell id and its first cluster number, so skipping a cell
  // must not renumber the others.
  for (size_t i = 0; i < cols.size(); ++i) {
    const auto& c = *cols[i];
    if (c.n_docs == 0 || c.n_clusters == 0) continue;
    std::optional<uint32_t> cell;
    if (i < ids.size()) cell = ids[i];
    // A wrong dimension fails the call instead of skipping the cell, since its bytes would be cut
    // into rows of the wrong length.
    if (c.dim != dim)
      return unexpected(QueryError::internal(
          fmt::format("centroid router: superfile {} cell {} has dimension {}, column `{}` has {}",
                      superfile_id.to_string(), cell ? std::to_string(*cell) : "-", c.dim, column, dim)));
    auto bytes = section.read_cell_bytes(superfile_id, field_id, cell);
    if (!bytes) return unexpected(QueryError::internal("centroid section read: " + bytes.error().to_string()));
    // A cell with no stored bytes is skipped, unlike a failed read, which is an error.
    if (!*bytes) continue;
    const uint64_t row = dim * 4;
    // Cluster numbers run across the whole superfile, not per cell: if a cell's first cluster is
    // 4, its row j = 2 is cluster 6.
    const uint32_t first = i < firsts.size() ? firsts[i] : 0;
    const auto& b = **bytes;
    // Stops at the last complete row. With dim 2 a row takes 8 bytes, so 20 bytes yield two
    // vectors even if the cell lists four clusters. The row > 0 test keeps a zero dimension from
    // producing empty vectors.
    for (uint32_t j = 0; j < c.n_clusters && row > 0 && (uint64_t{j} + 1) * row <= b.size(); ++j) {
      std::vector<float> v(dim);
      for (uint64_t d = 0; d < dim; ++d) v[d] = le::load_f32(b.data() + j * row + 4 * d);
      out.emplace_back(first + j, std::move(v));
    }
  }
  return out;
}

CentroidRouterGraph build_centroid_router_from_cluster_vectors(std::vector<ClusterVector> vectors, uint64_t dim,
                                                               sv::Metric metric) {
  std::vector<std::vector<float>> nodes;
  std::vector<std::pair<size_t, uint32_t>> entries;
  nodes.reserve(vectors.size());
  // Nodes and entries grow in the same step; searches return node numbers that are looked up in
  // entries, so the two must stay aligned. Cosine centroids are scaled to unit length before the
  // scorer and graph see them.
  for (auto& v : vectors) {
    if (metric == sv::Metric::Cosine) unit_length(v.centroid);
    nodes.push_back(std::move(v.centroid));
    entries.emplace_back(v.position, v.cluster);
  }
  auto scorer = sv::Fp32Scorer::from_vectors(nodes, dim, metric);
  sv::Hnsw graph;
  // With no vectors, or when the build yields no value, the graph stays default-constructed and
  // the router is still returned with its entries.
  if (!nodes.empty()) {
    auto built = sv::Hnsw::build_impl(scorer, kRouterParams, nodes.size() > kOrderedRouterNodes);
    if (built) graph = std::move(*built);
  }
  return {std::move(scorer), std::move(graph), std::move(entries), metric};
}

Result<CentroidRouterGraph, QueryError> build_centroid_router(const manifest::EntryList& entries,
                                                              const ReaderList& readers, std::string_view column,
                                                              uint32_t field_id,
                                                              const slow_vector_state::CentroidSection& section,
                                                              uint64_t dim, sv::Metric metric) {
  std::vector<ClusterVector> vectors;
  for (size_t i = 0; i < readers.size() && i < entries.size(); ++i) {
    if (!readers[i] || !readers[i]->vector_reader()) continue;
    KORVEL_TRY_ASSIGN(auto got,
                      global_fine_cluster_vectors(*readers[i], column, field_id, section, entries[i]->superfile_id, dim));
    for (auto& [cluster, v] : got) vectors.push_back({i, cluster, std::move(v)});
  }
  return build_centroid_router_from_cluster_vectors(std::move(vectors), dim, metric);
}

// Layout: 8 magic bytes, dim as u32 at 8, node count n as u64 at 12, then n entries of 20 bytes (a
// 16-byte superfile id and a u32 cluster) from 20, the graph length as u64, and the graph. For n =
// 3 the length sits at 80 and the graph starts at 88. The decoder uses these same offsets, so both
// must change together.
std::vector<uint8_t> encode_centroid_router_section(const CentroidRouterGraph& router,
                                                    const manifest::EntryList& entries, uint64_t dim) {
  const auto graph = router.graph.to_bytes();
  const uint64_t n = router.entries.size();
  std::vector<uint8_t> out(kMagic, kMagic + 8);
  out.reserve(28 + 20 * n + graph.size());
  le::put_u32(out, static_cast<uint32_t>(dim));
  le::put_u64(out, n);
  for (auto [pos, cluster] : router.entries) {
    // The lookup is bounds-checked and throws if the router was built over a longer list than the
    // one passed here.
    const auto& id = entries.at(pos)->superfile_id.value.bytes;
    out.insert(out.end(), id.begin(), id.end());
    le::put_u32(out, cluster);
  }
  le::put_u64(out, graph.size());
  out.insert(out.end(), graph.begin(), graph.end());
  return out;
}

// Any mismatch gives no router, not an error, and that includes a failed centroid read. The checks
// go from cheap to costly: header and sizes, then the graph, then the centroids of the listed
// superfiles.
std::optional<CentroidRouterGraph> decode_centroid_router_section(std::span<const uint8_t> bytes,
                                                                  const manifest::EntryList& entries,
                                                                  const ReaderList& readers, std::string_view column,
                                                                  uint32_t field_id,
                                                                  const slow_vector_state::CentroidSection& section,
                                                                  uint64_t dim, sv::Metric metric) {
  if (bytes.size() < 8 || std::memcmp(bytes.data(), kMagic, 8) != 0) return std::nullopt;
  if (bytes.size() < 12 || le::u32_at(bytes, 8) != dim) return std::nullopt;
  if (bytes.size() < 20) return std::nullopt;
  // Dividing first bounds n, so 20 * n cannot overflow in the second test. In 100 bytes n = 4
  // passes the division but needs 108 bytes and is refused; n = 3 needs 88 and passes.
  const uint64_t n = le::u64_at(bytes, 12);
  // Sizes are checked before anything is reserved for the entries.
  if (n > (bytes.size() - 20) / 20 || 20 + 20 * n + 8 > bytes.size()) return std::nullopt;
  const size_t graph_at = 20 + 20 * n;
  const uint64_t g = le::u64_at(bytes, graph_at);
  // The subtraction cannot wrap, because the size test above already made room for the 8 length
  // bytes.
  if (g > bytes.size() - graph_at - 8) return std::nullopt;
  auto graph = sv::Hnsw::from_bytes(bytes.subspan(graph_at + 8, g));
  // Node numbers index the entry and vector lists, so a graph of another size cannot be paired
  // with them.
  if (!graph || graph->node_count != n) return std::nullopt;

  // Maps stored ids to positions in the current list, which may be ordered differently from the
  // one at encoding time.
  std::map<manifest::Uuid, size_t> position_of;
  for (size_t i = 0; i < entries.size(); ++i) position_of.emplace(entries[i]->superfile_id.value, i);
  auto gathered = gather_all(entries, readers, column, field_id, section, dim);
  if (!gathered) return std::nullopt;
  std::vector<std::vector<float>> nodes;
  std::vector<std::pair<size_t, uint32_t>> routed;
  std::set<std::pair<size_t, uint32_t>> covered;
  for (uint64_t i = 0; i < n; ++i) {
    manifest::Uuid id;
    std::memcpy(id.bytes.data(), bytes.data() + 20 + 20 * i, 16);
    const uint32_t cluster = le::u32_at(bytes, 20 + 20 * i + 16);
    auto pos = position_of.find(id);
    // One superfile that has left the list rejects the whole section, since the graph's links run
    // through its nodes.
    if (pos == position_of.end()) return std::nullopt;
    auto v = gathered->find({pos->second, cluster});
    if (v == gathered->end() || v->second.size() != dim) return std::nullopt;
    std::vector<float> node = v->second;
    // Must match the scaling done at build time, as the stored links were chosen by distances
    // between scaled vectors.
    if (metric == sv::Metric::Cosine) unit_length(node);
    nodes.push_back(std::move(node));
    routed.emplace_back(pos->second, cluster);
    covered.insert({pos->second, cluster});
  }
  // A fine cluster the router cannot reach would never be searched again.
  for (const auto& [key, v] : *gathered)
    if (!covered.contains(key)) return std::nullopt;
  return CentroidRouterGraph{sv::Fp32Scorer::from_vectors(nodes, dim, metric), std::move(*graph), std::move(routed),
                             metric};
}

namespace {

// The beam a served walk of fan-out f searches with (global_fine_fanout's rule).
uint64_t serving_width(uint64_t f, const config::VectorSettings& settings) {
  // With the setting at 0, fan-out 16 searches with beam 32. With the setting at 64, fan-out 16
  // uses 64 and fan-out 100 uses 100, because the beam may not be narrower than the fan-out.
  return std::max(settings.global_fine_graph_ef != 0 ? settings.global_fine_graph_ef : 2 * f, f);
}

// Per node the walk ranks, the position at which a served walk first selects it. A
// graph walk of a small beam can stop short of a query's nearest clusters, so each
// rank comes from walks of the width a query of that fan-out is served with, at
// fan-outs 1, 2, 4, ... up to the ceiling: a node first selected at fan-out F (missed
// at the fan-out before, P) ranks max(P, its position), so a fan-out law fitted on
// these ranks counts only what a served walk reaches. Over a graph whose walks are
// exact the ranks are the distance ranks.
std::vector<std::pair<uint32_t, uint32_t>> served_ranks(const CentroidRouterGraph& router, std::span<const float> q,
                                                        uint64_t ceiling, const config::VectorSettings& settings) {
  std::vector<std::pair<uint32_t, uint32_t>> out;
  std::unordered_map<uint32_t, uint32_t> seen;
  uint64_t previous = 0;
  // The last step is cut to the ceiling: 6 gives fan-outs 1, 2, 4, 6. A node first seen at fan-out
  // 4 in position 1 ranks max(2, 1) = 2, since the walk at fan-out 2 missed it; in position 3 it
  // ranks 3. Ranks can therefore repeat within one query.
  for (uint64_t f = 1;; f = std::min(2 * f, ceiling)) {
    auto found = router.graph.search_scratch(router.scorer, q, f, serving_width(f, settings), sv::thread_search_scratch());
    // Sorting by a total order key gives NaN distances a fixed place, and the stable sort leaves
    // equal distances in the order the walk returned them.
    std::stable_sort(found.begin(), found.end(), [](const auto& x, const auto& y) {
      return sv::total_order_key(x.second) < sv::total_order_key(y.second);
    });
    for (uint64_t r = 0; r < found.size() && r < f; ++r)
      if (seen.emplace(found[r].first, uint32_t(std::max(previous, r))).second)
        out.emplace_back(found[r].first, uint32_t(std::max(previous, r)));
    if (f >= ceiling) break;
    previous = f;
  }
  return out;
}

}  // namespace

// Produces selections[position][query][cluster] = rank, so a reader of the result can tell at
// which fan-out a cluster is first reached. A cluster missing from the map was not reached within
// the ceiling. Queries are slightly perturbed before they are walked.
RouterFanoutSelection build_router_fanout_selection(const CentroidRouterGraph& router,
                                                    std::span<const float> query_rows, uint64_t dim,
                                                    size_t position_count, const config::VectorSettings& settings) {
  RouterFanoutSelection out;
  const uint64_t e = router.entries.size();
  // The ceiling is at least 1 and at most the node count: 500 nodes with a setting of 64 give 64,
  // 40 nodes give 40, and an empty router gives 1.
  out.fanout_ceiling = static_cast<size_t>(
      std::min(std::max<uint64_t>(e, 1), std::max<uint64_t>(settings.centroid_graph_max_fanout, 1)));
  out.recall_floor = settings.hnsw_register_floor;
  out.parity_gap = settings.centroid_graph_parity_gap;
  const uint64_t c = out.fanout_ceiling;
  // A trailing partial row is dropped by the integer division, and a zero dimension means no
  // queries.
  const size_t queries = dim == 0 ? 0 : query_rows.size() / dim;
  out.selections.assign(position_count, std::vector<std::unordered_map<uint32_t, uint32_t>>(queries));
  // The generator starts from a constant on each call, so the same query rows receive the same
  // noise and repeated measurements can be compared. Reordering the queries changes which noise
  // each one gets.
  uint64_t state = 0x2ba44a351b835d03ull;
  auto draw = [&state] {
    state += 0x9e3779b97f4a7c15ull;
    uint64_t z = state;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    z ^= z >> 31;
    // The shift leaves 24 bits, which a float holds exactly, so dividing by 2^24 gives a value
    // from 0 up to but not including 1.
    return static_cast<float>(z >> 40) / 16777216.0f;
  };
  for (size_t q = 0; q < queries; ++q) {
    std::vector<float> v(query_rows.begin() + q * dim, query_rows.begin() + (q + 1) * dim);
    float s = 0;
    for (float x : v) s += x * x;
    // The amplitude is 5 % of the query's length: for length 2 each component moves by at most
    // 0.1. A zero or NaN length fails the test below, so that query is walked without noise and
    // takes no draws.
    const float a = 0.05f * std::sqrt(s);
    if (a > 0)
      for (float& x : v) x += (2 * draw() - 1) * a;
    if (router.metric == sv::Metric::Cosine) unit_length(v);
    // The query's maps stay empty when there is no graph to walk, but the outer shape is already
    // in place.
    if (router.graph.node_count == 0) continue;
    for (auto [node, rank] : served_ranks(router, v, c, settings)) {
      // Nodes without an entry, and below it positions past position_count, are left out instead
      // of being written outside the lists.
      if (node >= e) continue;
      auto [pos, cluster] = router.entries[node];
      if (pos < position_count) out.selections[pos][q][cluster] = rank;
    }
  }
  return out;
}

bool auto_prefers_centroid_graph(const manifest::ManifestSnapshot& snapshot, std::string_view column,
                                 const config::VectorSettings& settings) {
  const auto strategy = snapshot.get_partition_strategy();
  const auto* cell = std::get_if<manifest::list::VectorCell>(&strategy);
  // Tables not partitioned by vector cell have no fan-out law to compare, so the answer is no.
  if (!cell) return false;
  uint64_t docs = 0;
  const uint64_t t = fine_cluster_total(snapshot, column, &docs);
  if (t == 0 || docs < settings.centroid_graph_scale_floor_docs) return false;
  const double x = static_cast<double>(t) * settings.centroid_graph_concentration_ratio;
  // Zero entries are skipped, as they would otherwise fall below any positive limit. With 400
  // clusters and ratio 0.25 the limit is 100, so fan-outs 0, 120, 80 give true because of the 80.
  for (uint32_t f : cell->routing.fanout_for_k)
    if (f != 0 && static_cast<double>(f) < x) return true;
  return false;
}

bool resolve_ivf_router(config::IvfRouter router, std::optional<uint64_t> stamped_fanout,
                        const manifest::ManifestSnapshot& snapshot, std::string_view column,
                        const config::VectorSettings& settings) {
  // The two explicit choices are settled without reading the snapshot; the remaining case needs a
  // stamped fan-out before the clusters are counted.
  if (router == config::IvfRouter::Stamped) return false;
  if (router == config::IvfRouter::CentroidGraph) return true;
  if (!stamped_fanout) return false;
  uint64_t docs = 0;
  const uint64_t t = fine_cluster_total(snapshot, column, &docs);
  // The comparison is strict: 400 clusters at ratio 0.25 prefer the graph for a stamped fan-out of
  // 99 but not for 100. The document floor is inclusive.
  return t > 0 && static_cast<double>(t) * settings.centroid_graph_concentration_ratio > static_cast<double>(*stamped_fanout) &&
         docs >= settings.centroid_graph_scale_floor_docs;
}

}  // namespace korvel::supertable::query::vector
