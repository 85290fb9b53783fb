#include <gtest/gtest.h>

#include <numeric>

#include "drain_support.h"
#include "memory/connection_memory_budget.h"
#include "supertable/drain/drain_plan.h"

namespace korvel::draintest {
namespace {

namespace dr = st::drain;

// A budget that enforces at least `limit` bytes (a budget enforces nine tenths of itself).
std::shared_ptr<memory::ConnectionMemoryBudget> enforcing(uint64_t limit) {
  return memory::ConnectionMemoryBudget::from_budget_bytes((limit * 10 + 8) / 9);
}

// A drain batch bigger than the connection's memory budget is read in smaller pieces:
// superfile by superfile, or in row ranges of one superfile when even one does not fit.
// Only a budget that cannot hold a single row (with the object it is read from) fails,
// and says so.
TEST(DrainBudget, ABatchOverTheBudgetShrinksUntilItFits) {
  struct Case {
    const char* name;
    // The enforced limit, from each superfile's whole estimate and its object's size.
    std::function<uint64_t(const std::vector<uint64_t>& whole, const std::vector<uint64_t>& object)> limit;
    bool drains;
  };
  mf::SuperfileEntry one_row;
  one_row.n_docs = 1;
  const uint64_t row = dr::load_estimate(one_row, kDim);
  const std::vector<Case> cases = {
      {"one superfile at a time",
       [](const auto& whole, const auto&) { return *std::max_element(whole.begin(), whole.end()) + 1; }, true},
      {"row ranges of one superfile",
       [&](const auto& whole, const auto& object) {
         uint64_t most = 0;
         for (size_t i = 0; i < whole.size(); ++i) most = std::max(most, object[i] + (whole[i] - object[i]) / 3);
         return most;
       },
       true},
      {"not even one row",
       [&](const auto&, const auto& object) { return *std::min_element(object.begin(), object.end()) + row / 2; },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto budget = std::make_shared<std::shared_ptr<memory::ConnectionMemoryBudget>>();
    VecTable t(8, superfile::vector::Metric::L2Sq, [budget](st::options::SupertableOptions& o) {
      if (*budget) o.memory_budget = *budget;
    });
    for (int i = 0; i < 6; ++i) t.append(i * 150, 150);
    auto all = t.table().current()->get_all_superfiles_loaded();
    ASSERT_TRUE(all);
    std::vector<uint64_t> whole, object;
    for (const auto& e : *all) {
      whole.push_back(dr::load_estimate(*e, kDim));
      object.push_back(dr::load_estimate(*e, kDim, 0));
    }
    const uint64_t limit = c.limit(whole, object);
    // Smaller than the batch, and for ranges than its largest superfile.
    ASSERT_LT(limit, std::accumulate(whole.begin(), whole.end(), uint64_t(0)) / 2);
    if (c.drains && limit <= *std::max_element(whole.begin(), whole.end())) EXPECT_STREQ(c.name, "row ranges of one superfile");
    *budget = enforcing(limit);
    auto constrained = t.reopen();
    dr::DrainOptions one_batch;
    one_batch.batch_superfiles = -1;
    auto r = dr::drain_user_superfiles_to_hidden_cells(constrained, one_batch);
    if (!c.drains) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind(), dr::BuildError::Kind::OverBudget);
      EXPECT_NE(r.error().to_string().find("a single row"), std::string::npos) << r.error().to_string();
      EXPECT_TRUE(t.hidden().current()->get_drained_ranges().intervals().empty());
      continue;
    }
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(r->rows, 900u);
    EXPECT_LE((*budget)->peak_used(), *(*budget)->limit());
    ASSERT_TRUE(t.hidden().inner()->refresh());
    auto copies = hidden_row_copies(t.hidden());
    EXPECT_EQ(copies.size(), 900u);
    for (const auto& [id, n] : copies) ASSERT_EQ(n, 1);
    EXPECT_GE(t.recall(t.queries(20, 41), 10), 0.95);
  }
}

// The stored bytes of every superfile of the hidden index, in entry order.
std::vector<std::string> hidden_objects(const Supertable& hidden) {
  std::vector<std::string> out;
  auto all = hidden.current()->get_all_superfiles_loaded();
  EXPECT_TRUE(all);
  for (const auto& e : *all) {
    auto got = hidden.inner()->options()->storage->get(e->storage_path());
    EXPECT_TRUE(got);
    if (got) out.push_back(got->bytes.to_string());
  }
  return out;
}

// A batch read a piece at a time, each piece spilled while the next one is read and
// placed, stores the very shard bytes that one read of the whole batch stores: cut
// into parts of two superfiles, and read in pieces a budget of about three holds.
TEST(DrainBudget, APieceAtATimeStoresTheShardOfAWholeRead) {
  VecTable t(8);
  for (int i = 0; i < 6; ++i) t.append(i * 150, 150);
  auto sources = t.table().current()->get_all_superfiles_loaded();
  ASSERT_TRUE(sources);
  uint64_t largest = 0;
  for (const auto& e : *sources) largest = std::max(largest, dr::load_estimate(*e, kDim));
  using Drained = std::pair<uint64_t, std::vector<std::string>>;
  auto drained = [&](const std::string& name, uint64_t piece_rows, uint64_t limit) -> Drained {
    std::filesystem::copy(t.root() / "t", t.root() / name, std::filesystem::copy_options::recursive);
    auto o = table_options(committest::local(t.root() / name), 8);
    if (limit) o.memory_budget = enforcing(limit);
    auto opened = Supertable::open(o);
    EXPECT_TRUE(opened);
    if (!opened) return {};
    dr::DrainOptions one_batch;
    one_batch.batch_superfiles = -1;
    one_batch.piece_rows = piece_rows;
    auto r = dr::drain_user_superfiles_to_hidden_cells(*opened, one_batch);
    EXPECT_TRUE(r) << r.error().to_string();
    if (!r) return {};
    auto hidden = *opened->inner()->hidden_index();
    EXPECT_TRUE(hidden.inner()->refresh());
    return {r->pieces, hidden_objects(hidden)};
  };
  const Drained whole = drained("whole", 1u << 20, 0);
  EXPECT_EQ(whole.first, 1u);
  ASSERT_FALSE(whole.second.empty());
  const Drained parts = drained("parts", 300, 0);
  EXPECT_EQ(parts.first, 3u);
  EXPECT_TRUE(parts.second == whole.second);
  const Drained pieces = drained("pieces", 1u << 20, 3 * largest + 1);
  EXPECT_GE(pieces.first, 3u);
  EXPECT_TRUE(pieces.second == whole.second);
}

}  // namespace
}  // namespace korvel::draintest
