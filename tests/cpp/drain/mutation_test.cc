// Drains and split passes interleaved with real deletes and updates (the mutation
// drivers, not hand-written sidecars): rows removed before, between and after drains,
// updates whose old row is drained or not, replacements that drain later. Search must
// keep matching brute force over the live rows, and no row may be stored or returned
// twice.
#include <gtest/gtest.h>

#include "drain_support.h"
#include "supertable/mutations/requests.h"

namespace korvel::draintest {
namespace {

namespace mu = st::mutations;

void maintain(VecTable& t) {
  st::drain::DrainOptions o;
  o.batch_superfiles = 2;
  auto d = st::drain::drain_user_superfiles_to_hidden_cells(t.table(), o);
  ASSERT_TRUE(d) << d.error().to_string();
  auto s = st::split::split_overflow_cells(t.hidden(), cap_at(120));
  ASSERT_TRUE(s) << s.error().to_string();
}

std::string in_list(const std::set<int64_t>& ns) {
  std::string out;
  for (int64_t n : ns) out += (out.empty() ? "" : ", ") + std::to_string(n);
  return "n IN (" + out + ")";
}

void remove(VecTable& t, const std::set<int64_t>& ns) {
  auto r = mu::delete_where(t.table(), in_list(ns));
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->matched, ns.size());
  t.forget(ns);
}

// Replaces the rows keyed `old` by new rows keyed `fresh` (other vectors).
void update(VecTable& t, const std::set<int64_t>& old, std::vector<int64_t> fresh) {
  auto r = mu::update_where(t.table(), in_list(old), t.batch(fresh));
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->matched, old.size());
  t.forget(old);
}

// Every live row stored once in the hidden cells once everything is drained.
void expect_each_live_row_once(VecTable& t) {
  auto copies = hidden_row_copies(t.hidden());
  for (const auto& [id, n] : copies) ASSERT_EQ(n, 1) << "a row stored twice";
  const auto ids = t.ids();
  size_t live_stored = 0;
  for (const auto& [id, _] : copies) live_stored += ids.count(id);
  EXPECT_GE(live_stored, t.live_rows());
}

TEST(DrainWithMutations, DeletesAndUpdatesBetweenDrainsAndSplits) {
  for (auto metric : {superfile::vector::Metric::L2Sq, superfile::vector::Metric::Cosine,
                      superfile::vector::Metric::NegDot}) {
    SCOPED_TRACE(static_cast<int>(metric));
    VecTable t(4, metric);
    t.append(0, 400);
    t.append(400, 300);
    // Before any drain: the deleted rows never move, the replacements drain as new rows.
    remove(t, {0, 1, 2, 450});
    update(t, {3, 4}, {5003, 5004});
    maintain(t);
    expect_each_live_row_once(t);
    EXPECT_GE(t.recall(t.queries(20, 17), 10), 0.95);

    // After the drain: drained rows deleted and updated (the hidden deleted-id list must
    // hide them), plus rows appended and updated before they were ever drained.
    t.append(700, 300);
    remove(t, {10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 400, 401, 5003});
    update(t, {22, 23, 402, 5004}, {6022, 6023, 6402, 6004});
    update(t, {700, 701, 950}, {6700, 6701, 6950});
    EXPECT_GE(t.recall(t.queries(20, 19), 10), 0.95);
    maintain(t);
    expect_each_live_row_once(t);
    EXPECT_GE(t.recall(t.queries(25, 23), 10), 0.95);

    // Replacements of replacements, and deletes of rows the splits moved.
    update(t, {6022, 6700}, {7022, 7700});
    remove(t, {30, 31, 32, 33, 600, 601, 6023});
    maintain(t);
    expect_each_live_row_once(t);
    EXPECT_GE(t.recall(t.queries(25, 29), 10), 0.95);
  }
}

}  // namespace
}  // namespace korvel::draintest
