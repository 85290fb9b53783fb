// A row that two listed superfiles hold (the same stable ids published twice): a
// delete marks it in both sidecars, the write-ahead document names both, and the
// predicate counts the row once.
#include <gtest/gtest.h>

#include <set>

#include "supertable/mutations/drivers.h"
#include "supertable/mutations/requests.h"
#include "supertable/mutations/tombstone_phase.h"
#include "supertable/query/sql/id_scan.h"
#include "supertable/table/supertable_reader.h"
#include "supertable/wal/lease.h"
#include "supertable/wal/wal_store.h"
#include "supertable/writer/commit_appends.h"
#include "supertable/writer/commit_list_metadata.h"
#include "supertable/writer/publish.h"
#include "supertable/writer/shard_build.h"
#include "supertable/writer/upload.h"
#include "writer/writer_support.h"

namespace korvel::writertest {
namespace {

namespace ms = supertable::mutations;
namespace wal = supertable::wal;

// Publishes ids 1..10 twice, as two superfiles.
void publish_twice(const Supertable& table) {
  auto snap = table.current();
  std::vector<wr::ShardOutput> outs;
  // Both passes build from the same snapshot and the same id range, so the two outputs differ as
  // superfiles but hold equal stable ids.
  for (int i = 0; i < 2; ++i) {
    std::vector<wr::BufferedBatch> batches{buffered(*snap, id_range(1, 10))};
    wr::ShardBuildRequest r;
    r.batches = batches;
    r.snapshot = snap.get();
    auto o = wr::build_one_shard_with_layout(r);
    // A fatal assertion here returns from this helper only, and the calling test goes on; its
    // check for two listed superfiles then catches the failed setup.
    ASSERT_TRUE(o) << o.error().to_string();
    outs.push_back(std::move(*o));
  }
  auto batch = wr::prepare_user_superfile_batch(table.inner(), *snap, std::move(outs), {std::nullopt, std::nullopt},
                                                std::nullopt);
  ASSERT_TRUE(batch) << batch.error().to_string();
  ASSERT_TRUE(wr::persist_superfile_publish_batch(table.inner(), {}, std::move(*batch)));
}

std::set<mf::SuperfileId> listed(const Supertable& table) {
  std::set<mf::SuperfileId> out;
  auto all = table.current()->get_all_superfiles_loaded();
  EXPECT_TRUE(all);
  for (const auto& e : *all) out.insert(e->superfile_id);
  return out;
}

// Covers two routes to the same result: first the tombstone phase run directly on a hand-built
// document, then a whole delete through a predicate.
TEST(MutationsCopies, EveryListedCopyIsTombstonedAndRecorded) {
  StoredTable t(false);
  publish_twice(t.table);
  const auto both = listed(t.table);
  ASSERT_EQ(both.size(), 2u);

  const wal::WalStore store(t.storage);
  wal::state_doc::WalStateDoc d;
  d.wal_id = {77};
  d.op_kind = wal::state_doc::OpKind::Delete;
  d.created_at = wal::state_doc::utc_now();
  // The lease names this table's own handle as owner and runs for 60 seconds from creation, so it
  // is still current when the phase starts.
  d.lease = wal::state_doc::Lease{ms::owner_of(*t.table.inner()), d.created_at, d.created_at + std::chrono::seconds(60)};
  d.predicate_repr = "writer.delete()";
  d.target_ids = {{3}};
  // The progress entry pairs with the target id above and starts Pending with no superfiles
  // listed; the phase has to fill that list in.
  d.tombstone_progress = {{{3}, wal::state_doc::TombstoneOutcome::Pending, {}}};
  auto etag = store.create(d);
  ASSERT_TRUE(etag);
  auto done = ms::run_tombstone_phase(t.table.inner(), store, d, *etag);
  ASSERT_TRUE(done) << done.error().to_string();
  // Counts rows, not marks: one id tombstoned in two sidecars still gives 1.
  EXPECT_EQ(done->n_tombstoned, 1u);
  std::set<mf::SuperfileId> recorded;
  for (const auto& u : done->doc.tombstone_progress[0].tombstoned_in_superfile) recorded.insert(mf::SuperfileId{u});
  EXPECT_EQ(recorded, both);
  // Comparing the whole stored document with the returned one shows that the progress was written
  // back, not just updated in memory.
  EXPECT_EQ(store.read(d.wal_id)->first, done->doc) << "the stored document names both";
  for (const auto& sf : both) {
    auto sidecar = store.get_tombstones(sf);
    ASSERT_TRUE(sidecar && *sidecar);
    // Sidecars hold row positions counted from 0, not stable ids, so ids 1..10 sit at positions
    // 0..9.
    EXPECT_TRUE((*sidecar)->sidecar.deleted.contains(2u)) << "id 3 is local row 2 of each copy";
  }

  // Through the predicate, a row held twice is one match.
  auto deleted = ms::delete_where(t.table, "n = 5");
  ASSERT_TRUE(deleted) << deleted.error().to_string();
  // Each superfile has a row that meets the predicate, so counting per copy would give 2.
  EXPECT_EQ(deleted->matched, 1u);
  EXPECT_EQ(deleted->n_tombstoned, 1u);
  // The reader is opened after both deletes. A copy left unmarked in either superfile would still
  // turn up in the scan below.
  auto reader = t.table.reader_strong();
  ASSERT_TRUE(reader);
  auto left = supertable::query::sql::scan_ids_matching(*reader, "n IN (3, 5)");
  ASSERT_TRUE(left);
  EXPECT_TRUE(left->empty());
}

}  // namespace
}  // namespace korvel::writertest
