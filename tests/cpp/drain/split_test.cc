#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <thread>

#include "cloud/cloud_test_util.h"
#include "drain_support.h"
#include "memory/connection_memory_budget.h"
#include "supertable/split/bulk_repack.h"
#include "supertable/opann/split_plan.h"
#include "supertable/split/split_selection.h"
#include "supertable/split/split_steps.h"
#include "supertable/writer/cell_pack.h"
#include "utils/blake3_hash.h"

namespace korvel::draintest {
namespace {

namespace sp = st::split;

TEST(SplitSelection, CandidatesFollowCapModalityAndOrder) {
  const sp::SplitRule modal{500000, 8.0}, cap_only{500000, 0.0}, nan_rule{500000, std::nan("")};
  sp::CellCounts counts{{1, 1}, {2, 127}, {3, 128}, {4, 500000}, {5, 500001}, {6, 128}};
  auto ids = [](const std::vector<std::pair<uint32_t, uint64_t>>& c) {
    std::vector<uint32_t> out;
    for (const auto& [cell, _] : c) out.push_back(cell);
    return out;
  };
  EXPECT_EQ(ids(sp::split_candidates(counts, {}, modal)), (std::vector<uint32_t>{5, 4, 3, 6}));
  EXPECT_EQ(ids(sp::split_candidates(counts, {3}, modal)), (std::vector<uint32_t>{5, 4, 6}));
  EXPECT_EQ(ids(sp::split_candidates(counts, {}, cap_only)), (std::vector<uint32_t>{5}));
  EXPECT_EQ(ids(sp::split_candidates(counts, {}, nan_rule)), (std::vector<uint32_t>{5}));
  // A single document is never a candidate, whatever the cap.
  EXPECT_TRUE(sp::split_candidates({{9, 1}}, {}, sp::SplitRule{0, 0.0}).empty());

  // Budgets over candidates of 1000, 300 and 200 documents at dim 4 (28000, 8400, 5600 bytes).
  const sp::CellCounts three{{10, 1000}, {11, 300}, {12, 200}};
  const sp::SplitRule r{500000, 8.0};
  EXPECT_EQ(sp::select_split_batch(three, {}, r, 4, 10000, 100), (std::vector<uint32_t>{10}));
  EXPECT_EQ(sp::select_split_batch(three, {}, r, 4, 34000, 100), (std::vector<uint32_t>{10, 12}));
  EXPECT_EQ(sp::select_split_batch(three, {}, r, 4, 50000, 100), (std::vector<uint32_t>{10, 11, 12}));
  EXPECT_EQ(sp::select_split_batch(three, {}, r, 4, 50000, 1), (std::vector<uint32_t>{10}));
  EXPECT_TRUE(sp::select_split_batch(three, {}, r, 4, 50000, 0).empty());
  EXPECT_EQ(sp::split_cost_bytes(UINT64_MAX, 2), UINT64_MAX);
}

TEST(SplitSelection, FingerprintHashesVersionThresholdAndSortedLiveParents) {
  auto shard = [](uint8_t last) {
    auto e = std::make_shared<mf::SuperfileEntry>();
    e->superfile_id.value.bytes[15] = last;
    return mf::EntryPtr(e);
  };
  auto first8 = [](const std::vector<uint8_t>& bytes) {
    auto d = utils::blake3(std::span<const uint8_t>(bytes));
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | d[i];
    return v;
  };
  std::vector<uint8_t> head{1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x20, 0x40};
  EXPECT_EQ(sp::cell_content_fingerprint({}, nullptr, 5, 8.0), first8(head));
  auto two = head;
  for (uint8_t last : {1, 2}) {
    std::vector<uint8_t> id(16, 0);
    id[15] = last;
    two.insert(two.end(), id.begin(), id.end());
  }
  const auto a = shard(2), b = shard(1);
  EXPECT_EQ(sp::cell_content_fingerprint({a, b}, nullptr, 5, 8.0), first8(two));
  EXPECT_EQ(sp::cell_content_fingerprint({b, a}, nullptr, 5, 8.0), first8(two));
  EXPECT_NE(sp::cell_content_fingerprint({a, b}, nullptr, 5, 4.0), first8(two));
  // A shard whose subsection of the cell is superseded no longer counts.
  sp::SupersededCells gone{{a->superfile_id.value, {5}}};
  EXPECT_EQ(sp::cell_content_fingerprint({a, b}, &gone, 5, 8.0), sp::cell_content_fingerprint({b}, nullptr, 5, 8.0));
}

TEST(SplitSelection, OutcomeFoldsChildrenAndUnsplitCells) {
  sp::CellCounts counts{{7, 720000}, {8, 200}};
  std::set<uint32_t> unsplittable;
  sp::CellParents parents;
  uint64_t splits = 0;
  sp::SplitBatchOutcome o;
  o.results.push_back({7, std::vector<std::pair<uint32_t, uint64_t>>{{7, 120000}, {300, 600000}}});
  o.results.push_back({8, std::nullopt});
  o.new_parents.push_back({300, std::make_shared<mf::SuperfileEntry>()});
  sp::apply_split_outcome_to_pass(std::move(o), counts, unsplittable, parents, splits, sp::SplitRule{500000, 8.0});
  EXPECT_EQ(splits, 1u);
  EXPECT_EQ(counts[7], 120000u);
  EXPECT_EQ(counts[300], 600000u);
  EXPECT_EQ(unsplittable, (std::set<uint32_t>{7, 8}));  // 300 is still over the cap
  EXPECT_EQ(parents[300].size(), 1u);
}

st::drain::DrainOptions one_batch() {
  st::drain::DrainOptions o;
  o.batch_superfiles = -1;
  return o;
}

uint32_t grid_cells(const Supertable& hidden) {
  auto s = hidden.current()->get_partition_strategy();
  auto* vc = std::get_if<mf::list::VectorCell>(&s);
  return vc ? vc->clusters.n_cent() : 0;
}

// Drains, splits, deletes, appends and drains and splits again: every live row stays
// findable exactly once and search keeps matching brute force.
TEST(SplitPass, SplitsOverCapCellsWithoutLosingOrRepeatingRows) {
  VecTable t(4);
  t.append(0, 500);
  t.append(500, 300);
  ASSERT_TRUE(st::drain::drain_user_superfiles_to_hidden_cells(t.table(), one_batch()));
  const uint32_t before = grid_cells(t.hidden());
  ASSERT_EQ(before, 4u);

  auto pass = sp::split_overflow_cells(t.hidden(), cap_at(120));
  ASSERT_TRUE(pass) << pass.error().to_string();
  EXPECT_TRUE(pass->ran);
  EXPECT_GT(pass->splits, 0u);
  EXPECT_GT(grid_cells(t.hidden()), before);
  auto copies = hidden_row_copies(t.hidden());
  EXPECT_EQ(copies.size(), 800u);
  for (const auto& [id, n] : copies) ASSERT_EQ(n, 1);
  // Cell counts in the grid agree with the live rows.
  auto s = t.hidden().current()->get_partition_strategy();
  uint64_t counted = 0;
  for (uint32_t c : std::get<mf::list::VectorCell>(s).clusters.counts()) counted += c;
  EXPECT_EQ(counted, 800u);
  EXPECT_GE(t.recall(t.queries(20, 13), 10), 0.95);

  t.remove({5, 17, 505, 600});
  t.append(800, 200);
  ASSERT_TRUE(st::drain::drain_user_superfiles_to_hidden_cells(t.table(), one_batch()));
  auto second = sp::split_overflow_cells(t.hidden(), cap_at(120));
  ASSERT_TRUE(second) << second.error().to_string();
  // Rows deleted after their drain stay stored (the deleted-id list hides them); the
  // new rows arrive once each.
  copies = hidden_row_copies(t.hidden());
  EXPECT_EQ(copies.size(), 1000u);
  for (const auto& [id, n] : copies) ASSERT_EQ(n, 1);
  EXPECT_GE(t.recall(t.queries(25, 11), 10), 0.95);

  // Nothing left over the cap: a further pass splits nothing.
  auto idle = sp::split_overflow_cells(t.hidden(), cap_at(120));
  ASSERT_TRUE(idle);
  EXPECT_EQ(idle->splits, 0u);
}

// A split planned on a snapshot that a concurrent split has since moved on from must
// not land: it would publish the same rows a second time.
TEST(SplitPass, StaleBatchIsRefusedInsteadOfRepeatingRows) {
  VecTable t(4);
  t.append(0, 600);
  ASSERT_TRUE(st::drain::drain_user_superfiles_to_hidden_cells(t.table(), one_batch()));
  auto hidden = t.hidden().inner();
  const auto base = hidden->current();
  auto scanned = sp::scan_cell_parents(*hidden, *base);
  ASSERT_TRUE(scanned);
  const auto biggest = std::max_element(scanned->first.begin(), scanned->first.end(),
                                        [](const auto& a, const auto& b) { return a.second < b.second; });
  const auto settings = cap_at(biggest->second / 3);
  auto first = sp::split_overflow_cell_batch({biggest->first}, settings, hidden, *base, scanned->second);
  ASSERT_TRUE(first) << first.error().to_string();
  ASSERT_TRUE(first->results.front().second.has_value());
  auto again = sp::split_overflow_cell_batch({biggest->first}, settings, hidden, *base, scanned->second);
  ASSERT_FALSE(again);
  EXPECT_NE(again.error().to_string().find("changed under this split"), std::string::npos) << again.error().to_string();
  auto copies = hidden_row_copies(t.hidden());
  EXPECT_EQ(copies.size(), 600u);
  for (const auto& [id, n] : copies) ASSERT_EQ(n, 1);
}

// Cells tested for modes and left whole get a split check; the next pass reads no row
// of them until their shards change.
TEST(SplitPass, CellsFoundWholeAreNotTestedAgainUntilTheirShardsChange) {
  VecTable t(4);
  t.append(0, 800);
  ASSERT_TRUE(st::drain::drain_user_superfiles_to_hidden_cells(t.table(), one_batch()));
  sp::SplitSettings modal;
  modal.rule = sp::SplitRule{500000, 8.0};
  auto first = sp::split_overflow_cells(t.hidden(), modal);
  ASSERT_TRUE(first) << first.error().to_string();
  EXPECT_EQ(t.hidden().current()->manifest()->split_checks.size(), first->checks);
  // Twelve modes over four cells: no cell holds more than four, none splits.
  EXPECT_EQ(first->splits, 0u);
  EXPECT_GT(first->checks, 0u);
  auto second = sp::split_overflow_cells(t.hidden(), modal);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->batches, 0u);
  EXPECT_EQ(second->splits, 0u);
  // A drain adds a shard to some cells: their fingerprints move and they are tested again.
  t.append(800, 400);
  ASSERT_TRUE(st::drain::drain_user_superfiles_to_hidden_cells(t.table(), one_batch()));
  auto third = sp::split_overflow_cells(t.hidden(), modal);
  ASSERT_TRUE(third);
  EXPECT_GT(third->batches, 0u);
  auto copies = hidden_row_copies(t.hidden());
  EXPECT_EQ(copies.size(), 1200u);
  for (const auto& [id, n] : copies) ASSERT_EQ(n, 1);
}

// A cell over the cap only by rows on the deleted-id list is rewritten without them
// once (the counts keep deleted rows, the planner does not), so the next pass neither
// selects nor reads it again: through a bulk repack (4 cells) or a batch (8), under the
// cap alone or with the modality trigger too. A cell whose every row is deleted is
// emptied once the same way: nothing is left to rewrite, its old subsections are
// superseded and later passes count it empty.
TEST(SplitPass, ACellOverTheCapOnlyByDeletedRowsIsRewrittenOnce) {
  struct Case {
    const char* name;
    bool all;  // every row of the cell deleted, else 20 of them
  };
  for (const Case c : {Case{"20 rows deleted", false}, Case{"every row deleted", true}})
    for (const uint64_t cells : {4u, 8u})
      for (const double modality : {0.0, 8.0}) {
        SCOPED_TRACE(::testing::Message() << c.name << ", " << cells << " cells, modality " << modality);
        VecTable t(cells);
        t.append(0, 800);
        ASSERT_TRUE(st::drain::drain_user_superfiles_to_hidden_cells(t.table(), one_batch()));
        auto hidden = t.hidden().inner();
        auto scanned = sp::scan_cell_parents(*hidden, *hidden->current());
        ASSERT_TRUE(scanned);
        const auto [cell, d] = *std::max_element(scanned->first.begin(), scanned->first.end(),
                                                 [](const auto& a, const auto& b) { return a.second < b.second; });
        auto rows = st::drain::load_cell_rows(*hidden, "emb", cell, scanned->second.at(cell),
                                              std::chrono::steady_clock::now());
        ASSERT_TRUE(rows);
        ASSERT_EQ(rows->rows.size(), d);
        // Counted 10 over the cap; live, 10 under it or empty.
        const uint64_t removed = c.all ? d : 20;
        const auto id_to_n = t.ids();
        std::set<int64_t> gone;
        for (size_t i = 0; i < rows->rows.size() && gone.size() < removed; i += c.all ? 1 : 3)
          gone.insert(id_to_n.at(static_cast<StableId>(rows->rows[i].stable_id)));
        t.remove(gone);
        // The drain carries the deletes into the hidden deleted-id list.
        ASSERT_TRUE(st::drain::drain_user_superfiles_to_hidden_cells(t.table(), one_batch()));
        sp::SplitSettings settings;
        settings.rule = sp::SplitRule{d - 10, modality};

        auto first = sp::split_overflow_cells(t.hidden(), settings);
        ASSERT_TRUE(first) << first.error().to_string();
        EXPECT_EQ(first->splits, 0u);
        EXPECT_EQ(first->rewritten, 1u);
        auto after = sp::scan_cell_parents(*hidden, *hidden->current());
        ASSERT_TRUE(after);
        EXPECT_EQ(after->first.count(cell) ? after->first.at(cell) : 0u, d - removed);
        auto copies = hidden_row_copies(t.hidden());
        EXPECT_EQ(copies.size(), 800u - removed);
        for (const auto& [id, n] : copies) ASSERT_EQ(n, 1);
        EXPECT_GE(t.recall(t.queries(20, 13), 10), 0.95);

        for (int again = 0; again < 2; ++again) {
          const auto version = hidden->current()->version();
          auto next = sp::split_overflow_cells(t.hidden(), settings);
          ASSERT_TRUE(next) << next.error().to_string();
          EXPECT_EQ(next->batches, 0u) << "the cell was selected and read again";
          EXPECT_EQ(next->rewritten, 0u);
          EXPECT_EQ(hidden->current()->version(), version) << "a later pass committed";
        }
      }
}

// The bulk repack splits its cells in waves (here one cell per wave: the budget holds
// less than one) and publishes every child in one commit, packed W ways.
TEST(SplitPass, BulkRepackSplitsInWavesAndCommitsOnce) {
  VecTable t(4);
  t.append(0, 800);
  ASSERT_TRUE(st::drain::drain_user_superfiles_to_hidden_cells(t.table(), one_batch()));
  auto hidden = t.hidden().inner();
  const auto base = hidden->current();
  auto scanned = sp::scan_cell_parents(*hidden, *base);
  ASSERT_TRUE(scanned);
  auto settings = cap_at(100);
  settings.budget_bytes = 1;
  auto candidates = sp::split_candidates(scanned->first, {}, settings.rule);
  ASSERT_GE(candidates.size(), 2u);
  auto out = sp::split_repack_bulk(hidden, *base, scanned->second, candidates, settings);
  ASSERT_TRUE(out) << out.error().to_string();
  // The upload pin, then the one commit.
  EXPECT_EQ(hidden->current()->version(), base->version() + 2);
  size_t split = 0;
  for (const auto& [cell, kids] : out->results) split += kids.has_value();
  EXPECT_EQ(split, candidates.size());
  EXPECT_LE(hidden->current()->superfile_list().superfiles.size(),
            base->superfile_list().superfiles.size() + st::writer::writer_width(*hidden->options()));
  auto copies = hidden_row_copies(t.hidden());
  EXPECT_EQ(copies.size(), 800u);
  for (const auto& [id, n] : copies) ASSERT_EQ(n, 1);
  EXPECT_GE(t.recall(t.queries(20, 37), 10), 0.95);
}

// Every candidate a repack is given comes back in its outcome: split, or past the grid
// (never read). A connection budget that refuses every wave does not hold a cell back:
// the wave shrinks to its first cell, which is split unreserved, and the debug event
// names it; the cells after it form the next waves.
TEST(SplitPass, BulkRepackAccountsForEveryCandidate) {
  // Debug events of the writer reach the capture when this sets the filter (ctest runs
  // each test in a process of its own).
  ::setenv("SPDLOG_LEVEL", "warn,korvel::supertable::writer=debug", 0);
  for (bool refused : {true, false}) {
    SCOPED_TRACE(refused ? "budget refuses" : "no budget");
    // The budget binds the handle opened after the rows are in.
    auto held = std::make_shared<std::shared_ptr<memory::ConnectionMemoryBudget>>();
    VecTable t(4, superfile::vector::Metric::L2Sq, [held](st::options::SupertableOptions& o) {
      if (*held) o.memory_budget = *held;
    });
    t.append(0, 800);
    ASSERT_TRUE(st::drain::drain_user_superfiles_to_hidden_cells(t.table(), one_batch()));
    const uint32_t beyond = grid_cells(t.hidden()) + 3;
    auto budget = *held = refused ? memory::ConnectionMemoryBudget::from_budget_bytes(2) : nullptr;
    auto handle = t.reopen();
    auto hidden = handle.inner()->hidden_index()->inner();
    const auto base = hidden->current();
    auto scanned = sp::scan_cell_parents(*hidden, *base);
    ASSERT_TRUE(scanned);
    auto candidates = sp::split_candidates(scanned->first, {}, cap_at(100).rule);
    const size_t in_grid = candidates.size();
    ASSERT_GE(in_grid, 2u);
    candidates.emplace_back(beyond, 500);
    const uint64_t denied = budget ? budget->denials() : 0;
    std::vector<std::string> lines;
    auto out = [&] {
      storage::testing::LogCapture captured;
      auto r = sp::split_repack_bulk(hidden, *base, scanned->second, candidates, cap_at(100));
      lines = captured.take();
      return r;
    }();
    ASSERT_TRUE(out) << out.error().to_string();
    std::map<uint32_t, bool> split;
    for (const auto& [cell, kids] : out->results) EXPECT_TRUE(split.emplace(cell, kids.has_value()).second) << cell;
    ASSERT_EQ(split.size(), candidates.size());
    for (const auto& [cell, _] : candidates) EXPECT_EQ(split[cell], cell != beyond) << "cell " << cell;
    EXPECT_EQ(hidden->current()->version(), base->version() + 2);  // the pin, then the one commit
    if (budget) {
      // Each wave is refused whole and then for its first cell; the last holds one cell.
      EXPECT_EQ(budget->denials() - denied, 2 * in_grid - 1);
      EXPECT_EQ(budget->used(), 0u);
    }
    EXPECT_EQ(out->unreserved, refused ? in_grid : 0u);
    if (log::enabled(log::Level::Debug, "korvel::supertable::writer"))
      for (size_t i = 0; i < in_grid; ++i) {
        const std::string line = "korvel::supertable::writer: repack: budget denied; single-cell wave proceeds "
                                 "unreserved cell=" + std::to_string(candidates[i].first);
        EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.ends_with(line); }),
                  refused ? 1 : 0)
            << line;
      }
    auto copies = hidden_row_copies(t.hidden());
    EXPECT_EQ(copies.size(), 800u);
    for (const auto& [id, n] : copies) ASSERT_EQ(n, 1);
  }
}

// A repack that cannot write fails before it reads a row, with the error naming why:
// a hidden table without storage, or a scratch root under which no directory can be made.
TEST(SplitPass, BulkRepackRefusesWithoutStorageOrScratch) {
  VecTable t(4);
  t.append(0, 400);
  ASSERT_TRUE(st::drain::drain_user_superfiles_to_hidden_cells(t.table(), one_batch()));
  auto hidden = t.hidden().inner();
  const auto base = hidden->current();
  auto scanned = sp::scan_cell_parents(*hidden, *base);
  ASSERT_TRUE(scanned);
  auto candidates = sp::split_candidates(scanned->first, {}, cap_at(50).rule);
  ASSERT_FALSE(candidates.empty());
  testing::TempDir scratch;

  auto o = committest::vector_options_on(nullptr);
  auto memory = st::table::Supertable::create(std::move(o));
  ASSERT_TRUE(memory) << memory.error().to_string();
  auto settings = cap_at(50);
  settings.scratch_root = scratch.path();
  auto stored = sp::split_repack_bulk(memory->inner(), *base, scanned->second, candidates, settings);
  ASSERT_FALSE(stored);
  EXPECT_EQ(stored.error().to_string(), "superfile store: cell split requires storage");
  EXPECT_FALSE(std::filesystem::exists(scratch.path() / "korvel-repack"));

  // A scratch root that is a file: no directory can be made below it.
  const auto file = scratch.path() / "a-file";
  { std::ofstream(file) << "x"; }
  settings.scratch_root = file;
  auto made = sp::split_repack_bulk(hidden, *base, scanned->second, candidates, settings);
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().to_string().rfind("superfile store: repack scratch create: ", 0), 0u)
      << made.error().to_string();
  EXPECT_EQ(hidden->current()->version(), base->version());
}

// A child id the folded grid does not hold is refused before anything is built from it,
// in the repack's words and the batch's.
TEST(SplitPass, ChildIdsOutsideTheFoldedGridAreRefused) {
  const std::map<uint32_t, uint32_t> children{{12, 5}, {256, 7}, {258, 1}};
  EXPECT_TRUE(sp::check_child_ids(children, 259, "repack"));
  auto beyond = sp::check_child_ids(children, 258, "repack");
  ASSERT_FALSE(beyond);
  EXPECT_EQ(beyond.error().to_string(), "superfile store: repack: child id 258 outside the folded grid (258 cells)");
  auto batch = sp::check_child_ids(children, 100, "cell split batch");
  ASSERT_FALSE(batch);
  EXPECT_EQ(batch.error().to_string(),
            "superfile store: cell split batch: child id 256 outside the folded grid (100 cells)");
}

// The most descriptors this process held open at once on files below `root`, sampled
// from /proc/self/fd while it lives.
class OpenFilesBelow {
 public:
  explicit OpenFilesBelow(std::filesystem::path root)
      : root_(root.string()), poller_([this] {
          while (!stop_) {
            size_t n = 0;
            std::error_code ec;
            for (std::filesystem::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end; it.increment(ec)) {
              std::error_code link;
              const auto target = std::filesystem::read_symlink(it->path(), link).string();
              n += !link && target.rfind(root_, 0) == 0;
            }
            peak_ = std::max<size_t>(peak_, n);
            std::this_thread::sleep_for(std::chrono::microseconds(200));
          }
        }) {}
  ~OpenFilesBelow() { stop(); }
  size_t stop() {
    stop_ = true;
    if (poller_.joinable()) poller_.join();
    return peak_;
  }

 private:
  std::string root_;
  std::atomic<bool> stop_{false};
  std::atomic<size_t> peak_{0};
  std::thread poller_;
};

// A repack of many children builds and releases each child's pack as it goes: the
// files it holds open stay a few per running split, not two per child of the repack.
TEST(SplitPass, BulkRepackHoldsAFewSpillFilesOpenWhateverTheNumberOfChildren) {
  VecTable t(64, superfile::vector::Metric::L2Sq,
             [](st::options::SupertableOptions& o) { o.vector_settings.maintenance_threads.count = 2; });
  t.append(0, 2000);
  ASSERT_TRUE(st::drain::drain_user_superfiles_to_hidden_cells(t.table(), one_batch()));
  auto hidden = t.hidden().inner();
  const auto base = hidden->current();
  auto scanned = sp::scan_cell_parents(*hidden, *base);
  ASSERT_TRUE(scanned);
  testing::TempDir scratch;
  auto settings = cap_at(12);
  settings.scratch_root = scratch.path();
  auto candidates = sp::split_candidates(scanned->first, {}, settings.rule);
  ASSERT_GE(candidates.size(), 32u);

  OpenFilesBelow open(scratch.path());
  auto out = sp::split_repack_bulk(hidden, *base, scanned->second, candidates, settings);
  const size_t peak = open.stop();
  ASSERT_TRUE(out) << out.error().to_string();
  size_t children = 0;
  for (const auto& [cell, kids] : out->results) children += kids ? kids->size() : 0;
  ASSERT_GE(children, 150u);
  const size_t w = st::writer::writer_width(*hidden->options());
  EXPECT_LE(peak, 2 * w + 16) << children << " children";
  EXPECT_FALSE(std::filesystem::exists(scratch.path() / "korvel-repack") &&
               !std::filesystem::is_empty(scratch.path() / "korvel-repack"));
  auto copies = hidden_row_copies(t.hidden());
  EXPECT_EQ(copies.size(), 2000u);
  for (const auto& [id, n] : copies) ASSERT_EQ(n, 1);
  // Every row stays findable with every cell served (checked inside); the default width
  // waits for a recalibration over the new grid.
  (void)t.recall(t.queries(20, 37), 10);
}

// The screening decides from a cell's flat codes, without loading its rows: it must see
// the rows the planner sees (ids, order and values, deleted ones left out) and so mark
// exactly the cells the planner would split. Two drains give each cell two shards; rows
// deleted after their drain stay stored behind the deleted-id list.
TEST(SplitScreening, SeesTheRowsThePlannerSeesAndDecidesAlike) {
  for (auto metric : {superfile::vector::Metric::L2Sq, superfile::vector::Metric::Cosine}) {
    SCOPED_TRACE(metric == superfile::vector::Metric::L2Sq ? "sq8 residual" : "sq16");
    VecTable t(2, metric);
    t.append(0, 500);
    ASSERT_TRUE(st::drain::drain_user_superfiles_to_hidden_cells(t.table(), one_batch()));
    t.append(500, 400);
    ASSERT_TRUE(st::drain::drain_user_superfiles_to_hidden_cells(t.table(), one_batch()));
    t.remove({3, 250, 510, 777});
    auto& hidden = *t.hidden().inner();
    ASSERT_TRUE(hidden.refresh());
    const auto snap = hidden.current();
    auto scanned = sp::scan_cell_parents(hidden, *snap);
    ASSERT_TRUE(scanned) << scanned.error().to_string();
    std::vector<std::pair<uint32_t, mf::EntryList>> work;
    for (const auto& [cell, _] : scanned->first) work.emplace_back(cell, sp::live_shards(scanned->second, *snap, cell));
    ASSERT_EQ(work.size(), 2u);
    ASSERT_GE(work[0].second.size(), 2u);

    const auto now = std::chrono::steady_clock::now();
    for (const auto& [cell, shards] : work) {
      auto rows = st::drain::load_cell_rows(hidden, "emb", cell, shards, now);
      auto codes = st::drain::load_cell_codes(hidden, "emb", cell, shards, now);
      ASSERT_TRUE(rows && codes);
      ASSERT_TRUE(codes->whole);
      ASSERT_EQ(codes->rows.size(), rows->rows.size());
      std::vector<float> got(kDim);
      for (size_t i = 0; i < rows->rows.size(); ++i) {
        ASSERT_EQ(codes->rows.ids[i], rows->rows[i].stable_id) << "row " << i;
        ASSERT_TRUE(codes->rows.decode_into(i, got));
        auto want = st::opann::dequantize_row(rows->rows[i].row, kDim);
        ASSERT_TRUE(want);
        ASSERT_EQ(std::memcmp(got.data(), want->data(), 4 * kDim), 0) << "row " << i;
      }
    }

    auto pool = sp::maintenance_pool(*hidden.options());
    ASSERT_TRUE(pool);
    size_t marked = 0, unmarked = 0;
    // The modality trigger, a threshold no spread reaches, and the cap alone.
    for (auto [cap, d] : {std::pair{100000ull, 1.0}, std::pair{100000ull, 1e9}, std::pair{300ull, 0.0}}) {
      sp::SplitRule rule{cap, d};
      auto screened = sp::screen_split_cells(hidden, "emb", work, *snap, kDim, rule, **pool, 4);
      ASSERT_TRUE(screened) << screened.error().to_string();
      auto extracted = sp::extract_split_cell_rows(hidden, "emb", work, 4);
      ASSERT_TRUE(extracted);
      ASSERT_TRUE(sp::drop_deleted_rows(*snap, *extracted));
      for (size_t i = 0; i < work.size(); ++i) {
        const auto& cell = (*extracted)[i];
        EXPECT_EQ((*screened)[i].rows, cell.rows.size());
        std::vector<const superfile::vector::EncodedCellRow*> refs;
        for (const auto& r : cell.rows) refs.push_back(&r.row);
        auto decision = st::opann::cell_split_plan(st::opann::RowRefs(refs), kDim, cell.cell, d, cap);
        ASSERT_TRUE(decision);
        EXPECT_EQ((*screened)[i].plan, cell.rows.size() >= 2 && decision->has_value()) << "cell " << cell.cell;
        ++((*screened)[i].plan ? marked : unmarked);
      }
    }
    EXPECT_GT(marked, 0u);
    EXPECT_GT(unmarked, 0u);
  }
}

}  // namespace
}  // namespace korvel::draintest
