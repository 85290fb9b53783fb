// The placement index of a user superfile whose ids have gaps, against the connection
// memory budget: a cached index holds its charge for as long as it is cached, and an
// index the budget refuses still places the hits of its own lookup but is not kept.
#include <gtest/gtest.h>

#include "fanout/fanout_support.h"
#include "memory/connection_memory_budget.h"
#include "supertable/query/filter/user_placement.h"
#include "utils/int128.h"

namespace {

using namespace fanouttest;
namespace qf = korvel::supertable::query::filter;
using korvel::memory::ConnectionMemoryBudget;
using korvel::supertable::query::SuperfileHit;

std::vector<fanouttest::Row> stepped(korvel::StableId first, int count, int step) {
  std::vector<fanouttest::Row> out;
  for (int i = 0; i < count; ++i) out.push_back(fanouttest::Row{first + step * i, "g", i});
  return out;
}

TEST(FilteredVectorPlacementIndex, ChargedWhileCachedNeverKeptUncharged) {
  mf::SuperfileId cell;
  cell.value.bytes[0] = 0xCE;
  const std::vector<SuperfileHit> hits = {{korvel::StableId{1030}, cell, 1, 0.5f}, {korvel::StableId{1000}, cell, 2, 0.25f}};
  struct Case {
    const char* name;
    uint64_t budget;  // bytes; 9/10 of it enforced
    bool cached;
  };
  for (const auto& c : {Case{"room for the index", 100000, true}, Case{"no room", 1000, false}}) {
    Table t;
    auto gapped = t.add(stepped(1000, 40, 3));  // 40 rows: 2080 bytes charged
    auto budget = ConnectionMemoryBudget::from_budget_bytes(c.budget);
    t.options().memory_budget = budget;
    auto reader = t.reader();
    auto placed = qf::user_placement_for_scalar_resolve(reader, hits);
    ASSERT_TRUE(placed.has_value()) << c.name << ": " << placed.error().to_string();
    ASSERT_EQ(placed->size(), 2u);
    EXPECT_EQ((*placed)[0].local_doc_id, 10u) << c.name;
    EXPECT_EQ((*placed)[1].local_doc_id, 0u) << c.name;
    EXPECT_EQ(budget->used(), c.cached ? 40u * qf::kPlacementBytesPerRow : 0u) << c.name;
    EXPECT_EQ(budget->denials(), c.cached ? 0u : 1u) << c.name;
    // A refused index is built again by the next lookup (and refused again).
    ASSERT_TRUE(qf::user_placement_for_scalar_resolve(reader, hits).has_value());
    EXPECT_EQ(budget->denials(), c.cached ? 0u : 2u) << c.name;
    // Leaving the cache returns the charge.
    t.options().gapped_placements->by_superfile.clear();
    EXPECT_EQ(budget->used(), 0u) << c.name;
    (void)gapped;
  }
}

}  // namespace
