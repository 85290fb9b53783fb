// The centroid router and the global fine fan-out over a hidden index whose cells the
// real writer packed and whose centroid section is published: recall against the live
// rows, the router cache, the persisted router section and the checks that keep a
// stale or partial router from serving.
#include <gtest/gtest.h>

#include "cell_table_support.h"
#include "cloud/cloud_test_util.h"
#include "supertable/query/vector/deferred_rescore.h"
#include "supertable/query/vector/global_fine.h"
#include "supertable/query/vector/table_search.h"
#include "supertable/slow_vector_state/blob_store.h"
#include "supertable/slow_vector_state/centroid_section.h"
#include "utils/int128.h"

namespace {

namespace qv = korvel::supertable::query::vector;
namespace svs = korvel::supertable::slow_vector_state;
using tvtest::sch::Metric;
using korvel::supertable::error::QueryError;

// Writes a section's bytes to the table's storage and returns the reference, key and hash, by
// which a hidden index names it. It serves both centroid sections and router sections.
tvtest::mf::list::RoutingRef store(const tvtest::CellTable& t, std::vector<uint8_t> bytes) {
  auto stored = svs::write_bytes(t.storage(), korvel::utils::Bytes::from_vector(std::move(bytes)));
  EXPECT_TRUE(stored.has_value());
  return {stored->key, stored->hash};
}

// Builds a table of 1,200 rows in two appends, then composes and stores a centroid section from
// the entries as they stand after both. Appending after that would leave the section behind the
// table. The row total matters as well: the scale-floor checks further down sit exactly on 1,200.
struct FineFixture {
  explicit FineFixture(Metric m) : t(m) {
    t.append(tvtest::mixture_rows(0, 700, 21));
    t.append(tvtest::mixture_rows(0, 500, 22));
    entries = t.entries();
    auto section = svs::compose_centroid_section(entries, nullptr);
    EXPECT_TRUE(section.has_value()) << (section ? "" : section.error().to_string());
    centroids = store(t, std::move(*section));
    // No fan-out per k is set here, so a hidden index made from this routing counts as having none
    // stamped.
    routing.nprobe_max = 4;
    routing.fine_nprobe = 8;
  }
  // Makes a new hidden-index handle on each call, over the same table and options, so handles from
  // one fixture share the cached router and section. By default it names the centroid section but
  // no router section; passing false leaves the centroid section out.
  korvel::supertable::table::SupertableReader hidden(std::optional<tvtest::mf::list::RoutingRef> router = std::nullopt,
                                                     bool with_section = true) const {
    return t.as_hidden_index(t.snapshot(), routing, {}, std::nullopt, nullptr,
                             with_section ? std::optional(centroids) : std::nullopt, router)
        .pinned_reader();
  }
  tvtest::CellTable t;
  tvtest::mf::EntryList entries;
  tvtest::mf::list::RoutingRef centroids;
  tvtest::mf::list::CellRoutingParams routing;
};

// Draws one row from the mixture with seed 700 + i and calibrates it for the table's metric. Tests
// that need the raw vector for a brute-force search draw it again with the same seed.
std::vector<float> query(const tvtest::CellTable& t, uint32_t i) {
  auto q = tvtest::mixture_rows(0, 1, 700 + i)[0].emb;
  return qv::calibrated_query({.column = "emb", .dim = tvtest::kDim, .metric = t.metric()}, q);
}

TEST(TableVectorGlobalFine, RecallForEveryMetricAndTheRouterIsCached) {
  for (Metric m : {Metric::L2Sq, Metric::Cosine, Metric::NegDot}) {
    SCOPED_TRACE(static_cast<int>(m));
    FineFixture f(m);
    auto reader = f.hidden();
    double total = 0;
    for (uint32_t i = 0; i < 10; ++i) {
      // The 24 is the requested cluster fan-out.
      auto hits = qv::global_fine_fanout(reader, f.entries, "emb", query(f.t, i), 10, {}, 24, m);
      ASSERT_TRUE(hits.has_value()) << hits.error().to_string();
      ASSERT_EQ(hits->size(), 10u);
      EXPECT_TRUE(std::is_sorted(hits->begin(), hits->end(), qv::hit_before));
      std::vector<korvel::StableId> got;
      for (const auto& h : *hits) got.push_back(*h.stable_id);
      // The brute-force search gets the raw vector, while the fan-out above got its calibrated
      // form.
      const auto want = f.t.brute_force(tvtest::mixture_rows(0, 1, 700 + i)[0].emb, 10);
      size_t found = 0;
      for (auto id : want) found += std::count(got.begin(), got.end(), id);
      // Each query adds the share of the true ten it found: 9 of 10 adds 0.9, so ten such queries
      // average to the 0.9 required below.
      total += double(found) / 10;
    }
    EXPECT_GE(total / 10, 0.9);
    auto record = f.t.options()->centroid_router->record.load();
    ASSERT_NE(record, nullptr);
    (void)qv::global_fine_fanout(reader, f.entries, "emb", query(f.t, 0), 10, {}, 24, m);
    // This compares identity, not content: a router rebuilt with equal entries would be a
    // different object and fail the check.
    EXPECT_EQ(f.t.options()->centroid_router->record.load(), record) << "the same snapshot reuses its router";
  }
}

TEST(TableVectorGlobalFine, AFewClustersStampedStillReachTheNeighboursOfQueriesBetweenTheRows) {
  // A fan-out measured with the table's own rows as queries can be a handful of
  // clusters; a query lying between the mixture's clusters has its neighbours in many.
  const auto between = korvel::testing::normal_floats(12 * tvtest::kDim, 9);
  for (Metric m : {Metric::L2Sq, Metric::Cosine, Metric::NegDot}) {
    SCOPED_TRACE(static_cast<int>(m));
    FineFixture f(m);
    auto reader = f.hidden();
    size_t found = 0;
    for (size_t i = 0; i < 12; ++i) {
      std::vector<float> raw(tvtest::kDim);
      // Tripling normal noise spreads the queries widely, independent of where the mixture's rows
      // lie.
      for (int d = 0; d < tvtest::kDim; ++d) raw[d] = 3 * between[i * tvtest::kDim + d];
      const auto q = qv::calibrated_query({.column = "emb", .dim = tvtest::kDim, .metric = m}, raw);
      auto hits = qv::global_fine_fanout(reader, f.entries, "emb", q, 10, {}, 2, m);
      ASSERT_TRUE(hits.has_value()) << hits.error().to_string();
      const auto want = f.t.brute_force(raw, 10);
      for (const auto& h : *hits) found += std::count(want.begin(), want.end(), *h.stable_id);
    }
    // Twelve queries with ten neighbours each give 120, so at least 114 must be found although the
    // requested fan-out is only 2.
    EXPECT_GE(double(found) / 120, 0.95);
  }
}

// The entries passed in are the ones the section was composed from, yet they are no substitute:
// once the snapshot names no section, the fan-out returns an error instead of fewer hits.
TEST(TableVectorGlobalFine, WithoutACentroidSectionTheQueryFails) {
  FineFixture f(Metric::L2Sq);
  auto r = qv::global_fine_fanout(f.hidden(std::nullopt, false), f.entries, "emb", query(f.t, 0), 10, {}, 24,
                                  Metric::L2Sq);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), QueryError::Kind::Internal);
  EXPECT_EQ(r.error().text(), "global-fine: centroid section unavailable");
}

// One download per section object: every snapshot naming it shares it. A fetch that
// fails answers none with a warning naming the object, and the section held stays.
TEST(TableVectorGlobalFine, ASectionIsFetchedOnceAndAFailedFetchKeepsIt) {
  FineFixture f(Metric::L2Sq);
  // The two calls to `hidden` create separate handles, so equal pointers show that the held
  // section is shared across them rather than kept per handle.
  const auto held = qv::centroid_section(f.hidden());
  ASSERT_NE(held, nullptr);
  EXPECT_EQ(qv::centroid_section(f.hidden()), held);
  EXPECT_EQ(qv::centroid_section(f.hidden(std::nullopt, false)), nullptr) << "a snapshot naming no section";

  // Only the key changes; the hash stays that of the real section. The reference therefore points
  // at an object that was never written.
  auto missing = f.centroids;
  missing.uri += ".gone";
  const auto elsewhere =
      f.t.as_hidden_index(f.t.snapshot(), f.routing, {}, std::nullopt, nullptr, missing).pinned_reader();
  korvel::storage::testing::LogCapture logs;
  EXPECT_EQ(qv::centroid_section(elsewhere), nullptr);
  // The second call has to try again: a failure is not remembered, which is why two warnings are
  // expected.
  EXPECT_EQ(qv::centroid_section(elsewhere), nullptr);
  int warned = 0;
  // A line counts only when it holds all three pieces of text, so a warning about another object
  // does not add to the total.
  for (const auto& line : logs.take())
    warned += line.find("centroid section unavailable (") != std::string::npos &&
              line.find("); deferred rescores will fail unless the parts cache covers their cells") !=
                  std::string::npos &&
              line.find("uri=" + missing.uri) != std::string::npos;
  EXPECT_EQ(warned, 2) << "one warning per failed fetch";
  EXPECT_EQ(qv::centroid_section(f.hidden()), held) << "the failed fetch replaced the section held";
}

// Deferred cells are scored from the centroid section exactly as their resident
// summaries score; a cell no source covers fails the query, naming the first of them
// and how many there are. A hidden index has no full parts to fall back on.
TEST(TableVectorGlobalFine, DeferredCellsRescoreFromTheSectionOrFail) {
  FineFixture f(Metric::L2Sq);
  const auto reader = f.hidden();
  const auto& entries = reader.snapshot()->superfile_list().superfiles;
  const auto field = reader.snapshot()->field_id("emb");
  ASSERT_TRUE(field);
  const auto q = query(f.t, 0);
  std::vector<qv::DeferredCellRescore> deferred;
  std::vector<qv::FineCandidate> want;
  for (size_t pos = 0; pos < entries.size(); ++pos) {
    // Tracks the number of each cell's first cluster within its superfile. Summaries of 3 and 2
    // clusters start at 0 and 3, and the count begins again at 0 for the next superfile.
    uint32_t first = 0;
    for (const auto& s : entries[pos]->vector_summary.at(*field).cells) {
      deferred.push_back({s.cell_id, pos, first});
      // Scores each cell from its resident centroids, giving the reference that the rescore has to
      // reproduce.
      ASSERT_TRUE(qv::score_cell_fp32(entries, *field, deferred.back(), s.clusters.centroids(), q, Metric::L2Sq, want));
      first += s.clusters.n_cent();
    }
  }
  ASSERT_GT(deferred.size(), 1u);
  std::vector<qv::FineCandidate> got;
  auto r = qv::rescore_deferred_cells(reader, entries, "emb", q, deferred, got, Metric::L2Sq);
  ASSERT_TRUE(r) << r.error().to_string();
  // This compares whole candidates in order, so the rescore must keep the order of the deferred
  // list as well as the scores.
  EXPECT_EQ(got, want);

  // Builds the full error text for an uncovered cell of the first superfile. The deferred cells
  // used in the failing calls all have position 0, which is why `entries[0]` supplies the id.
  auto uncovered = [&](const std::string& cell, size_t count) {
    return "failed to run the query: deferred admit rescore: no manifest-published fp32 covers superfile " +
           entries[0]->superfile_id.to_string() + " column emb cell " + cell + " (" + std::to_string(count) +
           " cell(s) uncovered) — the centroid section / full parts must cover every stripped summary cell";
  };
  got.clear();
  // The covered cell sits between two unknown ones. The error must name 999, the first in list
  // order, and count 2, leaving the covered cell out of the total.
  r = qv::rescore_deferred_cells(reader, entries, "emb", q, {{999u, 0, 0}, deferred[0], {998u, 0, 0}}, got,
                                 Metric::L2Sq);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), uncovered("Some(999)", 2));
  // The same cell that was scored above now fails, because this handle names no centroid section.
  r = qv::rescore_deferred_cells(f.hidden(std::nullopt, false), entries, "emb", q, {deferred[0]}, got, Metric::L2Sq);
  ASSERT_FALSE(r);
  const std::string cell = deferred[0].cell ? "Some(" + std::to_string(*deferred[0].cell) + ")" : "None";
  EXPECT_EQ(r.error().to_string(), uncovered(cell, 1));
}

TEST(TableVectorGlobalFine, PersistedRouterSection) {
  FineFixture f(Metric::Cosine);
  auto reader = f.hidden();
  auto section = qv::centroid_section(reader);
  ASSERT_NE(section, nullptr);
  // The readers are in the order of the entries. Router entries hold positions that index both
  // lists, so the two must be reordered or shortened together.
  auto readers = qv::open_readers_from_options(*f.t.options(), f.entries);
  ASSERT_TRUE(readers.has_value());
  const uint32_t field = *reader.snapshot()->field_id("emb");
  auto built = qv::build_centroid_router(f.entries, *readers, "emb", field, *section, tvtest::kDim, Metric::Cosine);
  ASSERT_TRUE(built.has_value()) << built.error().to_string();
  ASSERT_GT(built->entries.size(), 0u);
  const auto bytes = qv::encode_centroid_router_section(*built, f.entries, tvtest::kDim);
  EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 8), "KRVCGR01");

  // Decodes against the same section, column and metric each time, so that a check varies only the
  // bytes, the lists or the dimension.
  auto decode = [&](std::span<const uint8_t> b, const tvtest::mf::EntryList& entries, const qv::ReaderList& rs,
                    uint64_t dim = tvtest::kDim) {
    return qv::decode_centroid_router_section(b, entries, rs, "emb", field, *section, dim, Metric::Cosine);
  };
  auto same = decode(bytes, f.entries, *readers);
  ASSERT_TRUE(same.has_value());
  EXPECT_EQ(same->entries, built->entries);
  // Extra bytes after the router are tolerated, while a section one byte short is refused further
  // down.
  auto trailing = bytes;
  trailing.push_back(0);
  EXPECT_TRUE(decode(trailing, f.entries, *readers).has_value());

  // A reordered list decodes to positions in the new order.
  tvtest::mf::EntryList reversed(f.entries.rbegin(), f.entries.rend());
  qv::ReaderList reversed_readers(readers->rbegin(), readers->rend());
  auto moved = decode(bytes, reversed, reversed_readers);
  ASSERT_TRUE(moved.has_value());
  // Position p becomes n - 1 - p in the reversed list: with two superfiles, 0 turns into 1. The
  // section therefore has to identify superfiles by something other than their position.
  EXPECT_EQ(moved->entries.front().first, f.entries.size() - 1 - built->entries.front().first);

  EXPECT_FALSE(decode(bytes, f.entries, *readers, tvtest::kDim + 1)) << "another dimension";
  EXPECT_FALSE(decode(std::span(bytes).first(bytes.size() - 1), f.entries, *readers)) << "truncated graph";
  auto huge = bytes;
  // Overwrites bytes of the entry count with 0xff, giving a number the section cannot hold.
  // Decoding must refuse it rather than read on.
  huge[12] = huge[13] = huge[14] = huge[15] = 0xff;
  EXPECT_FALSE(decode(huge, f.entries, *readers)) << "an entry count past the section";
  // The first superfile is dropped from both lists, so the router still names clusters in a
  // superfile that cannot be resolved.
  tvtest::mf::EntryList fewer(f.entries.begin() + 1, f.entries.end());
  qv::ReaderList fewer_readers(readers->begin() + 1, readers->end());
  EXPECT_FALSE(decode(bytes, fewer, fewer_readers)) << "a superfile no longer listed";

  // A router that misses fine clusters the centroid section holds would leave them
  // unsearchable: its section is refused and the router is built afresh.
  std::vector<qv::ClusterVector> partial;
  // Copies every entry but the last. Row i of the scorer is the vector of entry i, so the smaller
  // router is well formed and differs only in the one cluster it lacks.
  for (size_t i = 0; i + 1 < built->entries.size(); ++i) {
    auto [pos, cluster] = built->entries[i];
    auto row = built->scorer.row(static_cast<uint32_t>(i));
    std::vector<float> v(row.begin(), row.end());
    partial.push_back(qv::ClusterVector{pos, cluster, v});
  }
  auto small = qv::build_centroid_router_from_cluster_vectors(partial, tvtest::kDim, Metric::Cosine);
  EXPECT_FALSE(decode(qv::encode_centroid_router_section(small, f.entries, tvtest::kDim), f.entries, *readers));

  // A published section serves the query path.
  auto with_router = f.hidden(store(f.t, bytes));
  auto hits = qv::global_fine_fanout(with_router, f.entries, "emb", query(f.t, 1), 10, {}, 24, Metric::Cosine);
  ASSERT_TRUE(hits.has_value()) << hits.error().to_string();
  EXPECT_EQ(hits->size(), 10u);

  // Gathering checks the dimension of every cell against the column's.
  auto wrong = qv::global_fine_cluster_vectors(*readers->at(0), "emb", field, *section, f.entries[0]->superfile_id,
                                               tvtest::kDim * 2);
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().kind(), QueryError::Kind::Internal);
}

// A fixed choice wins outright: the centroid graph is used even with no second argument, and the
// stamped router even with one. The automatic choice needs three things together: enough rows, a
// value in the second argument and a column that exists. The checks start from a passing case and
// take away one of them at a time.
TEST(TableVectorGlobalFine, RouterDecisions) {
  FineFixture f(Metric::L2Sq);
  const auto snap = f.t.snapshot();
  auto settings = korvel::config::Config::defaults().vector;
  using R = korvel::config::IvfRouter;
  EXPECT_TRUE(qv::resolve_ivf_router(R::CentroidGraph, std::nullopt, *snap, "emb", settings));
  EXPECT_FALSE(qv::resolve_ivf_router(R::Stamped, 1, *snap, "emb", settings));
  // Auto: 1,200 rows are below the default scale floor.
  EXPECT_FALSE(qv::resolve_ivf_router(R::Auto, 1, *snap, "emb", settings));
  // The floor is inclusive: 1,200 rows pass a floor of 1,200 and fail one of 1,201.
  settings.centroid_graph_scale_floor_docs = 1200;
  EXPECT_TRUE(qv::resolve_ivf_router(R::Auto, 1, *snap, "emb", settings));
  EXPECT_FALSE(qv::resolve_ivf_router(R::Auto, std::nullopt, *snap, "emb", settings));
  EXPECT_FALSE(qv::resolve_ivf_router(R::Auto, 1, *snap, "nope", settings));
  settings.centroid_graph_scale_floor_docs = 1201;
  EXPECT_FALSE(qv::resolve_ivf_router(R::Auto, 1, *snap, "emb", settings));
}

}  // namespace

namespace {

TEST(TableVectorGlobalFine, FanoutSelectionAndAutoRule) {
  FineFixture f(Metric::L2Sq);
  auto reader = f.hidden();
  auto section = qv::centroid_section(reader);
  auto readers = qv::open_readers_from_options(*f.t.options(), f.entries);
  ASSERT_TRUE(section && readers);
  const uint32_t field = *reader.snapshot()->field_id("emb");
  auto router = qv::build_centroid_router(f.entries, *readers, "emb", field, *section, tvtest::kDim, Metric::L2Sq);
  ASSERT_TRUE(router.has_value());
  auto settings = korvel::config::Config::defaults().vector;
  // Caps each query at five clusters, and the selection reports this as its ceiling.
  settings.centroid_graph_max_fanout = 5;
  std::vector<float> rows;
  for (uint32_t i = 0; i < 3; ++i) {
    auto q = query(f.t, i);
    rows.insert(rows.end(), q.begin(), q.end());
  }
  rows.push_back(1.0f);  // a trailing partial row is ignored
  auto a = qv::build_router_fanout_selection(*router, rows, tvtest::kDim, f.entries.size(), settings);
  // An identical second call, so that any randomness in the selection would show up as a
  // difference.
  auto b = qv::build_router_fanout_selection(*router, rows, tvtest::kDim, f.entries.size(), settings);
  EXPECT_EQ(a.fanout_ceiling, 5u);
  EXPECT_EQ(a.selections, b.selections) << "the jitter has a fixed seed";
  ASSERT_EQ(a.selections.size(), f.entries.size());
  for (size_t q = 0; q < 3; ++q) {
    size_t selected = 0;
    std::set<uint32_t> ranks;
    // Selections are indexed by superfile position, then by query, and hold pairs of cluster and
    // rank. The five clusters of one query may be spread over several superfiles, so they have to
    // be gathered across positions before counting.
    for (const auto& per_position : a.selections) {
      ASSERT_EQ(per_position.size(), 3u);
      selected += per_position[q].size();
      for (auto [cluster, rank] : per_position[q]) ranks.insert(rank);
    }
    EXPECT_EQ(selected, 5u);
    // Five picks and five distinct ranks mean that each rank from 0 to 4 occurs once per query,
    // counted over the whole table and not per superfile.
    EXPECT_EQ(ranks, (std::set<uint32_t>{0, 1, 2, 3, 4}));
  }
  // With dimension 0 there are no rows to split, but each of the two positions still gets its
  // slot, left empty, so indexing by position stays valid.
  EXPECT_TRUE(qv::build_router_fanout_selection(*router, rows, 0, 2, settings).selections[0].empty());

  // The automatic rule reads the four stamped fan-outs of a table partitioned by cell.
  auto hidden_snap = reader.snapshot();
  settings.centroid_graph_scale_floor_docs = 1200;
  EXPECT_FALSE(qv::auto_prefers_centroid_graph(*hidden_snap, "emb", settings)) << "no stamped fan-out";
  auto stamped = f.routing;
  // One nonzero fan-out among the four is enough for the automatic rule; the zeros stand for no
  // fan-out at those places.
  stamped.fanout_for_k = {0, 1, 0, 0};
  auto with_fanout = f.t.as_hidden_index(f.t.snapshot(), stamped, {}).pinned_reader().snapshot();
  EXPECT_TRUE(qv::auto_prefers_centroid_graph(*with_fanout, "emb", settings));
  // The plain table has the same rows and passes the same floor, so partitioning is what decides
  // here.
  EXPECT_FALSE(qv::auto_prefers_centroid_graph(*f.t.snapshot(), "emb", settings)) << "not partitioned by cell";
  // One above the row count: a stamped fan-out does not make up for a table below the floor.
  settings.centroid_graph_scale_floor_docs = 1201;
  EXPECT_FALSE(qv::auto_prefers_centroid_graph(*with_fanout, "emb", settings));
}

}  // namespace
