// The term index's routing in superfile selection: for superfiles the index covers, the
// routed answer replaces the summaries' answer in both directions.
#include <gtest/gtest.h>

#include "query_support.h"
#include "supertable/manifest/bloom/bloom.h"
#include "supertable/query/prune.h"
#include "supertable/manifest/term_index/storage.h"
#include "supertable/manifest/term_index/term_index.h"
#include "termindex/ti_util.h"

namespace korvel::querytest {
namespace {

namespace pr = supertable::query::prune;

TEST(QueryPruneRouting, RoutedAnswerReplacesTheBloomForCoveredSuperfiles) {
  Table table;
  auto snap = table.snapshot();
  const uint32_t title = *snap->field_id("title");
  // The index covers superfiles 0 and 1; "kiwi" is routed to superfile 0 only.
  testing::TempDir dir;
  auto ti_store = ti_test::local_store(dir.path() / "ti");
  auto seg = ti_test::build::build_segment(
      {ti_test::contribution(dir.path() / "c", ti_test::sid(0), 0, {{ti_test::key(title, "kiwi"), 1}}),
       ti_test::contribution(dir.path() / "c", ti_test::sid(1), 100, {{ti_test::key(title, "plum"), 1}})},
      8 << 20, 0);
  ASSERT_TRUE(seg.has_value());
  ASSERT_TRUE(ti_test::write_slices(ti_store, seg->slices).has_value());
  ti_test::format::Root root;
  root.superfile_ids = seg->superfile_ids;
  root.id_mins = seg->id_mins;
  root.segments.push_back(seg->segment);
  auto ref = ti_test::write_root(ti_store, root);
  ASSERT_TRUE(ref.has_value());
  ti_test::TermIndex index(root, ref->key, ti_store, nullptr);

  // Blooms that reject "kiwi" for superfiles 0 and 2, and admit it for superfile 1.
  auto entry = [&](uint8_t n, bool admits) {
    auto e = std::make_shared<mf::SuperfileEntry>();
    e->superfile_id = ti_test::sid(n);
    mf::bloom::BloomBuilder bb(1);
    bb.insert(admits ? "kiwi" : "fig");
    mf::list::FtsSummaryAgg s;
    s.bloom = std::move(bb).freeze();
    e->fts_summary.emplace(title, s);
    return mf::EntryPtr(e);
  };
  const mf::EntryPtr cands[] = {entry(0, false), entry(1, true), entry(2, false)};
  const pr::PruneLeaf leaf = pr::TermsLeaf{"title", {"kiwi"}, true};
  EXPECT_EQ(pr::with_routing({0, 1, 0}, cands, leaf, &index, *snap), (std::vector<uint8_t>{1, 0, 0}));
  EXPECT_EQ(pr::with_routing({0, 1, 0}, cands, leaf, nullptr, *snap), (std::vector<uint8_t>{0, 1, 0}));
  const pr::PruneLeaf unrouted = pr::TermsLeaf{"nope", {"kiwi"}, true};
  EXPECT_EQ(pr::with_routing({0, 1, 0}, cands, unrouted, &index, *snap), (std::vector<uint8_t>{0, 1, 0}));
}

}  // namespace
}  // namespace korvel::querytest
