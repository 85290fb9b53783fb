#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <tuple>

#include "drain_support.h"
#include "supertable/drain/drain_plan.h"
#include "supertable/drain/maintenance_slot.h"
#include "superfile/reader/superfile_reader.h"
#include "superfile/vector/reader/vector_reader.h"
#include "superfile/vector/cell_build.h"
#include "storage/io_counters.h"

namespace korvel::draintest {
namespace {

namespace dr = st::drain;

dr::DrainOptions all_in_one() {
  dr::DrainOptions o;
  o.batch_superfiles = -1;
  return o;
}

TEST(DrainPlan, BatchesNeverSplitABirthVersion) {
  auto entry = [](uint64_t birth, uint8_t id) {
    auto e = std::make_shared<mf::SuperfileEntry>();
    e->birth_version = birth;
    e->superfile_id.value.bytes[15] = id;
    return mf::EntryPtr(e);
  };
  auto sizes = [](const std::vector<dr::DrainBatch>& plan) {
    std::vector<size_t> out;
    for (const auto& b : plan) out.push_back(b.superfiles.size());
    return out;
  };
  auto groups = [&](std::vector<int> gs) {
    mf::EntryList out;
    uint8_t id = 0;
    for (size_t v = 0; v < gs.size(); ++v)
      for (int i = 0; i < gs[v]; ++i) out.push_back(entry(v + 1, id++));
    return out;
  };
  struct Case {
    std::vector<int> groups;
    uint64_t limit;
    std::vector<size_t> batches;
  } cases[] = {
      {{30, 30, 30}, 64, {60, 30}},  {{40, 24, 10}, 64, {64, 10}}, {{100, 5}, 64, {100, 5}},
      {{3, 4, 5}, UINT64_MAX, {12}}, {{2, 2}, 0, {2, 2}},          {{}, 64, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(sizes(dr::make_drain_batches(groups(c.groups), c.limit)), c.batches);

  // Drain order: birth version, then superfile id bytes.
  auto sorted = dr::undrained_in_drain_order({entry(2, 9), entry(1, 5), entry(2, 3)}, {});
  ASSERT_EQ(sorted.size(), 3u);
  EXPECT_EQ(sorted[0]->superfile_id.value.bytes[15], 5);
  EXPECT_EQ(sorted[1]->superfile_id.value.bytes[15], 3);

  auto ranges = mf::list::DrainedVersionRanges::from_intervals({{0, 5}, {9, 12}});
  ASSERT_TRUE(ranges);
  EXPECT_EQ(dr::drained_interval(*ranges, 20), (std::pair<uint64_t, uint64_t>{6, 20}));
  EXPECT_EQ(dr::drained_interval({}, 7), (std::pair<uint64_t, uint64_t>{0, 7}));
}

// A batch is cut only between superfiles whose id ranges keep every earlier id below
// every later one, once a piece holds the rows asked for.
TEST(DrainPlan, PiecesCutOnlyWhereTheIdOrderAllows) {
  struct File {
    int64_t lo, hi;
    uint64_t rows;
  };
  auto batch_of = [](const std::vector<File>& files) {
    dr::DrainBatch b;
    for (const auto& f : files) {
      auto e = std::make_shared<mf::SuperfileEntry>();
      e->id_min = f.lo;
      e->id_max = f.hi;
      e->n_docs = f.rows;
      b.superfiles.push_back(e);
    }
    return b;
  };
  auto bounds = [](const std::vector<dr::LoadPiece>& pieces) {
    std::vector<std::pair<size_t, size_t>> out;
    for (const auto& p : pieces) {
      EXPECT_FALSE(p.rows);
      out.emplace_back(p.first, p.last);
    }
    return out;
  };
  using Bounds = std::vector<std::pair<size_t, size_t>>;
  struct Case {
    std::vector<File> files;
    uint64_t rows;
    Bounds pieces;
  } cases[] = {
      {{{0, 9, 10}, {10, 19, 10}, {20, 29, 10}}, 10, {{0, 1}, {1, 2}, {2, 3}}},
      {{{0, 9, 10}, {10, 19, 10}, {20, 29, 10}}, 15, {{0, 2}, {2, 3}}},
      {{{0, 9, 10}, {10, 19, 10}, {20, 29, 10}}, 1000, {{0, 3}}},
      // Overlapping ranges stay together.
      {{{0, 19, 10}, {10, 29, 10}, {30, 39, 10}}, 1, {{0, 2}, {2, 3}}},
      // A later superfile with low ids holds everything before it in its piece.
      {{{10, 19, 10}, {20, 29, 10}, {0, 5, 10}}, 1, {{0, 3}}},
      // One id on both sides of a cut.
      {{{0, 10, 10}, {10, 20, 10}}, 1, {{0, 2}}},
      {{{5, 5, 1}}, 1, {{0, 1}}},
      {{}, 1, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(bounds(dr::ordered_pieces(batch_of(c.files), c.rows)), c.pieces);
}

// Per cell of the hidden index, the n of its rows in stored order.
std::map<uint32_t, std::vector<int64_t>> stored_cells(VecTable& t) {
  std::map<uint32_t, std::vector<int64_t>> out;
  const auto n_of = t.ids();
  auto all = t.hidden().current()->get_all_superfiles_loaded();
  EXPECT_TRUE(all);
  for (const auto& e : *all) {
    auto counts = st::stamp::cell_doc_counts_for_entry(*t.hidden().inner(), *e, nullptr);
    EXPECT_TRUE(counts);
    for (const auto& [cell, _] : *counts) {
      auto rows = st::drain::load_cell_rows(*t.hidden().inner(), "emb", cell, {e}, std::chrono::steady_clock::now());
      EXPECT_TRUE(rows);
      for (const auto& r : rows->rows) out[cell].push_back(n_of.at(static_cast<StableId>(r.stable_id)));
    }
  }
  return out;
}

mf::list::CellRoutingParams drained_routing(const Supertable& hidden) {
  auto s = hidden.current()->get_partition_strategy();
  auto* vc = std::get_if<mf::list::VectorCell>(&s);
  EXPECT_TRUE(vc);
  return vc ? vc->routing : mf::list::CellRoutingParams{};
}

// Reading a batch a few superfiles at a time places every row in the cell a whole read
// places it in, keeps each cell's rows in the same order and measures the same laws.
TEST(Drain, PiecesPlaceAndOrderRowsAsOneWholeRead) {
  auto fill = [](VecTable& t) {
    t.append(0, 300);
    t.append(300, 250);
    t.append(550, 350);
    t.remove({4, 301});
  };
  VecTable pieces(8), whole(8);
  fill(pieces);
  fill(whole);
  auto small = all_in_one();
  small.piece_rows = 1;
  auto a = dr::drain_user_superfiles_to_hidden_cells(pieces.table(), small);
  auto b = dr::drain_user_superfiles_to_hidden_cells(whole.table(), all_in_one());
  ASSERT_TRUE(a) << a.error().to_string();
  ASSERT_TRUE(b) << b.error().to_string();
  EXPECT_EQ(b->pieces, 1u);
  EXPECT_GE(a->pieces, 3u);
  EXPECT_EQ(a->rows, 898u);
  EXPECT_EQ(stored_cells(pieces), stored_cells(whole));
  EXPECT_EQ(drained_routing(pieces.hidden()), drained_routing(whole.hidden()));
}

class DrainMetric : public ::testing::TestWithParam<superfile::vector::Metric> {};

TEST_P(DrainMetric, MovesEveryLiveRowOnceAndSearchMatchesBruteForce) {
  VecTable t(8, GetParam());
  t.append(0, 400);
  t.append(400, 300);
  t.remove({1, 2, 3, 401});  // deleted before the drain: never moved
  auto r = dr::drain_user_superfiles_to_hidden_cells(t.table(), all_in_one());
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_TRUE(r->ran);
  EXPECT_EQ(r->rows, 696u);
  EXPECT_EQ(r->superfiles, t.table().current()->superfile_list().superfiles.size());

  auto copies = hidden_row_copies(t.hidden());
  EXPECT_EQ(copies.size(), 696u);
  for (const auto& [id, n] : copies) EXPECT_EQ(n, 1);
  EXPECT_FALSE(t.hidden().current()->get_drained_ranges().intervals().empty());
  EXPECT_GE(t.recall(t.queries(20, 17), 10), 0.95);

  // A second drain finds nothing; new rows and later deletions drain on the next one.
  auto again = dr::drain_user_superfiles_to_hidden_cells(t.table(), all_in_one());
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->ran);
  t.append(700, 250);
  t.remove({10, 702});
  auto third = dr::drain_user_superfiles_to_hidden_cells(t.table(), all_in_one());
  ASSERT_TRUE(third) << third.error().to_string();
  EXPECT_EQ(third->rows, 249u);
  EXPECT_EQ(hidden_row_copies(t.hidden()).size(), 696u + 249u);
  EXPECT_GE(t.recall(t.queries(20, 29), 10), 0.95);
}

INSTANTIATE_TEST_SUITE_P(Drain, DrainMetric,
                         ::testing::Values(superfile::vector::Metric::L2Sq, superfile::vector::Metric::Cosine,
                                           superfile::vector::Metric::NegDot));

// Past 48 cells placement ranks through the 1-bit shortlist: a first drain's cells are
// all empty and must still receive rows, as must a later drain's empty ones.
TEST(Drain, RowsSpreadOverAGridOfManyEmptyCells) {
  VecTable t(64);
  t.append(0, 600);
  auto first = dr::drain_user_superfiles_to_hidden_cells(t.table(), all_in_one());
  ASSERT_TRUE(first) << first.error().to_string();
  EXPECT_GE(first->cells, 12u);
  t.append(600, 600);
  auto second = dr::drain_user_superfiles_to_hidden_cells(t.table(), all_in_one());
  ASSERT_TRUE(second) << second.error().to_string();
  EXPECT_GE(second->cells, 12u);
  EXPECT_GE(t.recall(t.queries(20, 17), 10), 0.95);
}

// With graph assignment asked for, rows go through the coarse router once the grid is
// large, cosine and holds rows (a first drain's cells are all empty: it ranks by the
// 1-bit shortlist); each row lands once and search keeps finding its neighbours.
TEST(Drain, GraphAssignmentRoutesRowsThroughTheCoarseRouter) {
  struct Case {
    uint64_t cells;
    superfile::vector::Metric metric;
    bool routed;
  } cases[] = {{64, superfile::vector::Metric::Cosine, true},
               {63, superfile::vector::Metric::Cosine, false},
               {64, superfile::vector::Metric::L2Sq, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cells);
    VecTable t(c.cells, c.metric, [](st::options::SupertableOptions& o) { o.vector_settings.drain_graph_assign = true; });
    t.append(0, 700);
    auto first = dr::drain_user_superfiles_to_hidden_cells(t.table(), all_in_one());
    ASSERT_TRUE(first) << first.error().to_string();
    EXPECT_EQ(first->routed_rows, 0u);
    t.append(700, 500);
    auto second = dr::drain_user_superfiles_to_hidden_cells(t.table(), all_in_one());
    ASSERT_TRUE(second) << second.error().to_string();
    EXPECT_EQ(second->routed_rows, c.routed ? 500u : 0u);
    auto copies = hidden_row_copies(t.hidden());
    EXPECT_EQ(copies.size(), 1200u);
    for (const auto& [id, n] : copies) ASSERT_EQ(n, 1);
    EXPECT_GE(t.recall(t.queries(20, 31), 10), 0.95);
  }
}

// Hits of a search for `q` by stable id, each counted.
std::map<StableId, int> hit_ids(Supertable& t, const std::vector<float>& q, size_t k) {
  auto reader = t.reader_strong();
  EXPECT_TRUE(reader);
  auto hits = st::query::vector::vector_search_global_index(*reader, "emb", q, k, {});
  EXPECT_TRUE(hits) << (hits ? "" : hits.error().to_string());
  std::map<StableId, int> out;
  if (hits)
    for (const auto& h : *hits) out[*h.stable_id] += 1;
  return out;
}

// With a replica factor above 1 the drain stores the rows nearest a cell border in the
// bordering cell too, as many as the factor asks for; a search still returns each row
// once and k of them, a deleted row is never returned from its other cell, and recall
// holds.
class DrainReplicas : public ::testing::TestWithParam<config::VectorSearchMode> {};

TEST_P(DrainReplicas, NearCellBordersAtTheConfiguredFactor) {
  // The resident graph is fitted from sq16 rows, which cosine columns store here.
  const auto metric =
      GetParam() == config::VectorSearchMode::Ivf ? superfile::vector::Metric::L2Sq : superfile::vector::Metric::Cosine;
  VecTable t(16, metric, [](st::options::SupertableOptions& o) {
    o.vector_settings.drain_replica_target_factor = 1.05f;
    o.vector_settings.search_mode = GetParam();
  });
  t.append(0, 500);
  t.append(500, 500);
  auto r = dr::drain_user_superfiles_to_hidden_cells(t.table(), all_in_one());
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->replicas, 50u);  // ceil(1000 x 1.05) - 1000
  EXPECT_EQ(r->rows, 1050u);
  auto copies = hidden_row_copies(t.hidden());
  EXPECT_EQ(copies.size(), 1000u);
  size_t stored = 0;
  std::vector<StableId> replicated;
  for (const auto& [id, n] : copies) {
    stored += size_t(n);
    EXPECT_LE(n, 4);
    if (n > 1) replicated.push_back(id);
  }
  EXPECT_EQ(stored, 1050u);
  // The grid counts every copy in its cell.
  const auto strategy = t.hidden().current()->get_partition_strategy();
  const auto& cells = std::get<mf::list::VectorCell>(strategy);
  uint64_t counted = 0;
  for (uint32_t c : cells.clusters.counts()) counted += c;
  EXPECT_EQ(counted, 1050u);

  EXPECT_GE(t.recall(t.queries(20, 17), 10), 0.95);
  // A replicated row, found (once) at its own vector, is gone after its delete.
  auto id_to_n = t.ids();
  std::set<int64_t> gone;
  for (size_t i = 0; i < replicated.size() && gone.size() < 5; i += 7) gone.insert(id_to_n.at(replicated[i]));
  ASSERT_EQ(gone.size(), 5u);
  for (int64_t n : gone) {
    auto hits = hit_ids(t.table(), t.vector_of(n), 10);
    EXPECT_EQ(hits.size(), 10u);
    for (const auto& [id, count] : hits) EXPECT_EQ(count, 1);
  }
  t.remove(gone);
  for (int64_t n : gone) {
    auto hits = hit_ids(t.table(), t.vector_of(n), 10);
    EXPECT_EQ(hits.size(), 10u);
    for (const auto& [id, count] : hits) EXPECT_NE(id_to_n.at(id), n) << "deleted row " << n << " returned";
  }
  EXPECT_GE(t.recall(t.queries(20, 19), 10), 0.95);

  // Splitting cells that hold replicas splits each copy with its cell.
  auto split = st::split::split_overflow_cells(t.hidden(), cap_at(40));
  ASSERT_TRUE(split) << split.error().to_string();
  EXPECT_GT(split->splits, 0u);
  copies = hidden_row_copies(t.hidden());
  EXPECT_GE(copies.size(), 995u);
  size_t after = 0;
  for (const auto& [id, n] : copies) after += size_t(n);
  EXPECT_GT(after, copies.size());
  EXPECT_GE(t.recall(t.queries(20, 17), 10), 0.95);
}

// The resident graph holds one node per row, whatever its copies.
INSTANTIATE_TEST_SUITE_P(Drain, DrainReplicas,
                         ::testing::Values(config::VectorSearchMode::Ivf, config::VectorSearchMode::HnswIvf));

// The cell each row sits in, by stable id: in the user table's packed superfiles, or in
// the hidden index.
std::map<StableId, uint32_t> user_packed_cells(const Supertable& user) {
  std::map<StableId, uint32_t> out;
  auto all = user.current()->get_all_superfiles_loaded();
  EXPECT_TRUE(all);
  for (const auto& e : *all) {
    auto got = dr::load_source_rows(*user.inner(), *e, "emb", std::chrono::steady_clock::now());
    EXPECT_TRUE(got) << (got ? "" : got.error().to_string());
    EXPECT_EQ(got->cells.size(), got->rows.size());
    for (size_t i = 0; i < got->rows.size(); ++i) out[StableId(got->rows[i].stable_id)] = got->cells[i];
  }
  return out;
}
// A drain reads its rows flat: the rows of the materialized load of a packed superfile
// with deleted rows, in its order, with its ids, local ids, cells, 1-bit codes, codes and
// ruler values, whole or by range.
void expect_flat_load_matches(const Supertable& user, superfile::vector::LocalRowRange range) {
  auto all = user.current()->get_all_superfiles_loaded();
  ASSERT_TRUE(all);
  const auto now = std::chrono::steady_clock::now();
  for (const auto& e : *all) {
    auto rows = dr::load_source_rows(*user.inner(), *e, "emb", now, range);
    auto flat = dr::load_source_flat(*user.inner(), *e, "emb", now, range);
    ASSERT_TRUE(rows && flat) << (flat ? "" : flat.error().to_string());
    ASSERT_EQ(flat->rows.size(), rows->rows.size());
    EXPECT_EQ(flat->cells, rows->cells);
    EXPECT_EQ(flat->deleted_rows, rows->deleted_rows);
    superfile::vector::MaterializedIvfRow got;
    for (size_t i = 0; i < rows->rows.size(); ++i) {
      const auto& want = rows->rows[i];
      flat->rows.materialize_into(i, got);
      ASSERT_EQ(got.stable_id, want.stable_id) << i;
      ASSERT_EQ(got.local_row_id, want.local_row_id) << i;
      ASSERT_EQ(got.rabitq, want.rabitq) << i;
      ASSERT_EQ(got.row.codec, want.row.codec) << i;
      ASSERT_EQ(got.row.codes, want.row.codes) << i;
      ASSERT_EQ(got.row.residuals, want.row.residuals) << i;
      ASSERT_EQ(*got.row.scale, *want.row.scale) << i;
      ASSERT_EQ(*got.row.offset, *want.row.offset) << i;
    }
  }
}

TEST(DrainSourceRows, FlatLoadsHoldTheMaterializedRows) {
  VecTable t(8, superfile::vector::Metric::L2Sq, [](st::options::SupertableOptions& o) { o.user_cell_count = 5; });
  t.append(0, 400);
  t.append(400, 300);
  t.remove({3, 250, 401, 650});
  for (auto range : {superfile::vector::LocalRowRange{}, superfile::vector::LocalRowRange{0, 120},
                     superfile::vector::LocalRowRange{120, UINT64_MAX}}) {
    SCOPED_TRACE(range.first);
    expect_flat_load_matches(t.table(), range);
  }
}

std::map<StableId, uint32_t> hidden_cells(const Supertable& hidden) {
  std::map<StableId, uint32_t> out;
  auto all = hidden.current()->get_all_superfiles_loaded();
  EXPECT_TRUE(all);
  for (const auto& e : *all) {
    auto counts = st::stamp::cell_doc_counts_for_entry(*hidden.inner(), *e, nullptr);
    EXPECT_TRUE(counts);
    for (const auto& [cell, _] : *counts) {
      auto rows = dr::load_cell_rows(*hidden.inner(), "emb", cell, {e}, std::chrono::steady_clock::now());
      EXPECT_TRUE(rows);
      for (const auto& r : rows->rows) out[StableId(r.stable_id)] = cell;
    }
  }
  return out;
}

// Under `vector.user_centroids: global` user superfiles are packed by the hidden grid
// itself (no user grid of their own, whatever the user cell count), so the table's
// first drain keeps each row in its packed cell without assigning it; a later drain
// assigns. Under `local` the user grid is the table's own and every row is assigned.
TEST(Drain, GlobalCentroidsFirstDrainKeepsEachRowInItsPackedCell) {
  for (bool global : {true, false}) {
    SCOPED_TRACE(global ? "global" : "local");
    VecTable t(8, superfile::vector::Metric::L2Sq, [global](st::options::SupertableOptions& o) {
      o.user_cell_count = 5;
      if (global) o.vector_settings.user_centroids = config::CentroidAlignment::Global;
    });
    t.append(0, 600);
    t.append(600, 400);
    const auto gvi = t.table().current()->get_global_vector_index();
    ASSERT_TRUE(gvi);
    EXPECT_EQ(gvi->user_grid.has_value(), !global);
    const auto packed = user_packed_cells(t.table());
    ASSERT_EQ(packed.size(), 1000u);
    auto first = dr::drain_user_superfiles_to_hidden_cells(t.table(), all_in_one());
    ASSERT_TRUE(first) << first.error().to_string();
    EXPECT_EQ(first->rows, 1000u);
    EXPECT_EQ(first->assigned_rows, global ? 0u : 1000u);
    if (global) EXPECT_EQ(hidden_cells(t.hidden()), packed);
    EXPECT_GE(t.recall(t.queries(20, 17), 10), 0.95);

    t.append(1000, 300);
    auto second = dr::drain_user_superfiles_to_hidden_cells(t.table(), all_in_one());
    ASSERT_TRUE(second) << second.error().to_string();
    EXPECT_EQ(second->assigned_rows, 300u);
    auto copies = hidden_row_copies(t.hidden());
    EXPECT_EQ(copies.size(), 1300u);
    for (const auto& [id, n] : copies) ASSERT_EQ(n, 1);
    EXPECT_GE(t.recall(t.queries(20, 29), 10), 0.95);
  }
}

// A cell read across several shards comes back shard after shard, each shard's rows in
// the order a load of that shard alone gives them.
TEST(Drain, CellRowsAcrossShardsComeBackShardAfterShard) {
  VecTable t(8);
  t.append(0, 600);
  ASSERT_TRUE(dr::drain_user_superfiles_to_hidden_cells(t.table(), all_in_one()));
  t.append(600, 400);
  ASSERT_TRUE(dr::drain_user_superfiles_to_hidden_cells(t.table(), all_in_one()));
  auto all = t.hidden().current()->get_all_superfiles_loaded();
  ASSERT_TRUE(all);
  ASSERT_GE(all->size(), 2u);
  const auto now = std::chrono::steady_clock::now();
  std::set<uint32_t> cells;
  for (const auto& e : *all) {
    auto counts = st::stamp::cell_doc_counts_for_entry(*t.hidden().inner(), *e, nullptr);
    ASSERT_TRUE(counts);
    for (const auto& [cell, _] : *counts) cells.insert(cell);
  }
  size_t checked = 0;
  for (uint32_t cell : cells) {
    using Seen = std::tuple<UInt128, uint32_t, std::vector<uint8_t>, std::vector<uint8_t>>;
    std::vector<Seen> want;
    for (const auto& e : *all) {
      auto one = dr::load_cell_rows(*t.hidden().inner(), "emb", cell, {e}, now);
      ASSERT_TRUE(one) << one.error().to_string();
      for (const auto& r : one->rows) want.emplace_back(r.stable_id, r.local_row_id, r.row.codes, r.rabitq);
    }
    auto both = dr::load_cell_rows(*t.hidden().inner(), "emb", cell, *all, now);
    ASSERT_TRUE(both) << both.error().to_string();
    std::vector<Seen> got;
    for (const auto& r : both->rows) got.emplace_back(r.stable_id, r.local_row_id, r.row.codes, r.rabitq);
    EXPECT_EQ(got, want) << "cell " << cell;
    checked += want.size();
  }
  EXPECT_GE(checked, 1000u);
}

// A hidden shard's sidecar numbers its documents over the cells of its directory, so a
// row deleted from the second cell is found through that cell's base: the row of the
// first cell with the same cell-local id stays. A sidecar the list records but storage
// lost fails the load with the sidecar cache's own text.
TEST(Drain, CellRowsDropDeletedDocumentsThroughTheCellsBase) {
  VecTable t(8);
  t.append(0, 600);
  ASSERT_TRUE(dr::drain_user_superfiles_to_hidden_cells(t.table(), all_in_one()));
  auto hidden = t.hidden().inner();
  auto all = hidden->current()->get_all_superfiles_loaded();
  ASSERT_TRUE(all && !all->empty());
  const auto e = all->front();
  // Without a summary the counts come from the cell directory, in its order.
  auto bare = *e;
  bare.vector_summary.clear();
  auto directory = st::stamp::cell_doc_counts_for_entry(*hidden, bare, nullptr);
  ASSERT_TRUE(directory) << directory.error().to_string();
  ASSERT_GE(directory->size(), 2u);
  ASSERT_GT((*directory)[0].second, 0u);
  ASSERT_GT((*directory)[1].second, 0u);
  const uint32_t first = (*directory)[0].first, second = (*directory)[1].first;
  const uint32_t second_base = (*directory)[0].second;

  using Seen = std::vector<std::pair<UInt128, uint32_t>>;
  auto load = [&](uint32_t cell) -> Result<Seen, st::error::BuildError> {
    auto got = dr::load_cell_rows(*hidden, "emb", cell, {e}, std::chrono::steady_clock::now());
    if (!got) return unexpected(std::move(got).error());
    Seen out;
    for (const auto& r : got->rows) out.emplace_back(r.stable_id, r.local_row_id);
    return out;
  };
  const auto first_before = load(first), second_before = load(second);
  ASSERT_TRUE(first_before && second_before);
  auto without_local_0 = [](Seen rows) {
    std::erase_if(rows, [](const auto& r) { return r.second == 0; });
    return rows;
  };
  ASSERT_NE(without_local_0(*first_before), *first_before);
  ASSERT_NE(without_local_0(*second_before), *second_before);

  const auto& disk = hidden->options()->storage;
  auto bump = [&] { bump_tombstone_seq(*hidden, *disk, e->superfile_id); };
  st::wal::TombstonesSidecar sidecar;
  sidecar.deleted.add(second_base);  // the second cell's first document
  ASSERT_TRUE(st::wal::WalStore(disk).put_tombstones(e->superfile_id, sidecar, std::nullopt).has_value());
  bump();
  auto first_after = load(first), second_after = load(second);
  ASSERT_TRUE(first_after && second_after);
  EXPECT_EQ(*first_after, *first_before);
  EXPECT_EQ(*second_after, without_local_0(*second_before));

  ASSERT_TRUE(disk->delete_object(st::wal::sidecar_key(e->superfile_id)).has_value());
  bump();
  auto lost = load(second);
  ASSERT_FALSE(lost);
  expect_lost_sidecar_text(lost.error().to_string(), e->superfile_id);
}

// The late-delete check reads a user superfile's sidecar afresh; a sidecar the list
// records but storage lost fails it with the sidecar cache's own text, once.
TEST(Drain, LateDeletedIdsNameALostSidecarOnce) {
  VecTable t(8);
  t.append(0, 50);
  t.remove({3, 4}, false);
  auto user = t.table().inner();
  auto all = user->current()->get_all_superfiles_loaded();
  ASSERT_TRUE(all);
  // Read afresh, the sidecars name both deleted rows, each superfile's ids ascending.
  std::shared_ptr<const mf::SuperfileEntry> e;
  std::set<StableId> deleted;
  for (const auto& entry : *all) {
    auto ids = dr::deleted_stable_ids(*user, *entry);
    ASSERT_TRUE(ids) << ids.error().to_string();
    EXPECT_TRUE(std::is_sorted(ids->begin(), ids->end()));
    deleted.insert(ids->begin(), ids->end());
    if (!ids->empty()) e = entry;
  }
  EXPECT_EQ(deleted.size(), 2u);
  ASSERT_TRUE(e);

  ASSERT_TRUE(user->options()->storage->delete_object(st::wal::sidecar_key(e->superfile_id)).has_value());
  auto lost = dr::deleted_stable_ids(*user, *e);
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error().kind(), st::error::BuildError::Kind::Store);
  expect_lost_sidecar_text(lost.error().to_string(), e->superfile_id);
}

// With optimize's phase timers on, the settle after the drain's commit reports its time
// on standard error.
TEST(Drain, PhaseTimersReportTheSettle) {
  VecTable t(4);
  t.append(0, 200);
  auto o = all_in_one();
  o.phase_timers = true;
  ::testing::internal::CaptureStderr();
  auto r = dr::drain_user_superfiles_to_hidden_cells(t.table(), o);
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r) << r.error().to_string();
  const auto at = err.find("[optphase]   drain_settle ");
  ASSERT_NE(at, std::string::npos) << err;
  const auto end = err.find('\n', at);
  ASSERT_NE(end, std::string::npos);
  EXPECT_EQ(err[end - 1], 's');
}

// Fine clusters over every cell of the hidden index's shards.
uint64_t hidden_fine_clusters(const Supertable& hidden) {
  auto all = hidden.current()->get_all_superfiles_loaded();
  EXPECT_TRUE(all);
  uint64_t n = 0;
  for (const auto& e : *all) {
    auto obj = hidden.inner()->options()->storage->get(e->storage_path());
    EXPECT_TRUE(obj);
    auto r = superfile::reader::SuperfileReader::open_with(obj->bytes, true);
    EXPECT_TRUE(r);
    auto views = (*r)->vector_reader()->cell_fine_calibration_views(
        (*r)->column_alias(hidden.current()->field_id("emb"), "emb"));
    EXPECT_TRUE(views);
    for (const auto& v : *views) n += v.n_clusters;
  }
  return n;
}

// Under splice consolidation a drain carries each superfile's clusters into the cells
// as they are (one batch per superfile: later clusters merge into cells on disk), so its
// cells hold other fine clusters than k-means builds; rows deleted before the drain
// travel with their cluster and stay hidden; search still finds the neighbours.
TEST(Drain, SpliceCarriesClustersIntoCellsAsTheyAre) {
  std::map<bool, uint64_t> clusters;
  for (bool splice : {false, true}) {
    SCOPED_TRACE(splice ? "splice" : "kmeans");
    VecTable t(8, superfile::vector::Metric::L2Sq, [splice](st::options::SupertableOptions& o) {
      if (splice) o.vector_settings.drain_consolidate = config::DrainConsolidate::Splice;
    });
    // Superfiles large enough to hold several fine clusters each.
    t.append(0, 1600);
    t.append(1600, 1600);
    // Deleted before the drain, so only the drain's commit can hide them.
    t.remove({0, 17, 34}, false);  // rows the queries below start from
    auto o = all_in_one();
    o.batch_superfiles = 1;
    auto r = dr::drain_user_superfiles_to_hidden_cells(t.table(), o);
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(r->rows, splice ? 3200u : 3197u);
    EXPECT_GE(r->cells, 4u);
    auto copies = hidden_row_copies(t.hidden());
    EXPECT_EQ(copies.size(), splice ? 3200u : 3197u);
    for (const auto& [id, n] : copies) ASSERT_EQ(n, 1);
    EXPECT_GE(t.recall(t.queries(20, 17), 10), 0.95);
    clusters[splice] = hidden_fine_clusters(t.hidden());
    // Later rows and deletions drain the same way.
    t.append(3200, 800);
    t.remove({51});  // drained: the delete hides it
    t.remove({3213}, false);
    auto next = dr::drain_user_superfiles_to_hidden_cells(t.table(), o);
    ASSERT_TRUE(next) << next.error().to_string();
    EXPECT_GE(t.recall(t.queries(20, 17), 10), 0.95);
  }
  EXPECT_NE(clusters[true], clusters[false]);
}

TEST(Drain, BusyMaintenanceSlotReturnsAtOnceWithoutWork) {
  VecTable t(4);
  t.append(0, 100);
  const auto location = dr::maintenance_location(*t.hidden().inner()->options()->storage);
  {
    auto held = dr::MaintenanceSlot::try_take(location);
    ASSERT_TRUE(held);
    EXPECT_FALSE(dr::MaintenanceSlot::try_take(location));
    // Another handle of the same table shares the slot.
    auto other = t.reopen();
    auto r = dr::drain_user_superfiles_to_hidden_cells(other, all_in_one());
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->ran);
    EXPECT_TRUE(t.hidden().current()->get_drained_ranges().intervals().empty());
  }
  auto r = dr::drain_user_superfiles_to_hidden_cells(t.table(), all_in_one());
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->ran);
}

// The drain's commit names the resident index the search mode asks for also when it
// adds no shard (every row it read was deleted): under ivf that clears the graph an
// earlier drain published.
TEST(Drain, ACommitWithoutShardsFollowsTheSearchMode) {
  auto mode = std::make_shared<config::VectorSearchMode>(config::VectorSearchMode::HnswIvf);
  VecTable t(16, superfile::vector::Metric::Cosine,
             [mode](st::options::SupertableOptions& o) { o.vector_settings.search_mode = *mode; });
  t.append(0, 600);
  auto first = dr::drain_user_superfiles_to_hidden_cells(t.table(), all_in_one());
  ASSERT_TRUE(first) << first.error().to_string();
  auto graphs = [](const Supertable& table) {
    auto hidden = table.inner()->hidden_index();
    (void)hidden->inner()->refresh();
    return hidden->current()->manifest()->slow_vector_state_graphs;
  };
  ASSERT_TRUE(graphs(t.table())) << "the first drain publishes a graph";

  *mode = config::VectorSearchMode::Ivf;
  auto ivf = t.reopen();
  t.append(600, 50);
  std::set<int64_t> all;
  for (int64_t n = 600; n < 650; ++n) all.insert(n);
  t.remove(all);
  auto empty = dr::drain_user_superfiles_to_hidden_cells(ivf, all_in_one());
  ASSERT_TRUE(empty) << empty.error().to_string();
  EXPECT_EQ(empty->shards, 0u);
  EXPECT_FALSE(graphs(ivf)) << "an ivf drain's commit keeps no graph";
}


// With the I/O timeline and the build timers on, each batch reports its reads (the
// storage meter's GETs among them) and its times, and the cell build and done lines come
// before the settle, in order.
TEST(Drain, ABatchedDrainReportsItsReadsAndPhases) {
  // The filter is read by the process's first log call (ctest runs each test alone).
  ::setenv("SPDLOG_LEVEL", "debug", 1);
  VecTable t(4);
  t.append(0, 200);
  t.append(200, 200);
  // After the table's options are made: making them sets the switches from the
  // configuration.
  storage::io_counters::configure({true, false});
  superfile::vector::build_phase_timers::set_enabled(true);
  log::set_capture(capture_line);
  dr::DrainOptions o;
  o.batch_superfiles = 1;
  o.build_timers = true;
  auto r = dr::drain_user_superfiles_to_hidden_cells(t.table(), o);
  log::set_capture(nullptr);
  storage::io_counters::configure({false, false});
  ASSERT_TRUE(r) << r.error().to_string();
  std::vector<std::string> lines;
  {
    std::lock_guard l(g_log_mu);
    lines = g_log_lines;
  }
  auto at = [&](std::string_view text) {
    for (size_t i = 0; i < lines.size(); ++i)
      if (lines[i].find(text) != std::string::npos) return ptrdiff_t(i);
    std::string all;
    for (const auto& l : lines) all += l + "\n";
    ADD_FAILURE() << "no line with " << text << " in\n" << all;
    return ptrdiff_t(-1);
  };
  for (int b = 1; b <= 2; ++b) {
    const auto io = at(fmt::format("[supertable drain] batch {}/2 materialize I/O: ", b));
    ASSERT_GE(io, 0);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(lines[size_t(io)], m, std::regex(R"(\((\d+) range-gets\))"))) << lines[size_t(io)];
    EXPECT_GT(std::stoul(m[1]), 0u) << "the user table's storage meter counts the batch's reads";
    const auto line = at(fmt::format("[supertable drain] batch {}/2 (", b));
    EXPECT_GT(line, io);
    if (line >= 0) EXPECT_NE(lines[size_t(line)].find(" sf, kmeans: materialize "), std::string::npos) << lines[size_t(line)];
  }
  EXPECT_GE(at(" assign+spill "), 0);
  EXPECT_GE(at("200 batch row(s) -> "), 0);
  EXPECT_GE(at("[optdrain] total cell-assign phase"), 0);
  EXPECT_GE(at("[optdrain] materialize + assign_spill phases"), 0);
  const auto build = at("[supertable drain] cell build: 400 row(s), ");
  const auto phases = at("[optdrain] assemble + freeze + upload phases");
  const auto cpu = at("[supertable drain] cell build phases (summed CPU, ");
  const auto done = at("[supertable drain] done (kmeans, 2 batch(es), budget 1 sf): total ");
  EXPECT_LT(build, phases);
  EXPECT_LT(phases, cpu);
  EXPECT_LT(cpu, done);
  EXPECT_EQ(lines[size_t(done)].find("process peak"), std::string::npos) << lines[size_t(done)];
  for (const auto& line : lines) EXPECT_EQ(line.find("[optdrain] phases:"), std::string::npos) << line;
}

}  // namespace
}  // namespace korvel::draintest
