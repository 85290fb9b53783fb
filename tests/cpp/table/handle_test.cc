// What every handle owns and hands its readers: the decoded scalar cache their hit reads
// share, and the I/O accounting context a reader's work is charged to on any thread.
#include <arrow/api.h>
#include <gtest/gtest.h>

#include <thread>

#include "snapshot/snapshot_support.h"
#include "support/fault_storage_provider.h"
#include "supertable/query/exec/common/column_reads.h"
#include "supertable/query/fanout/stable_ids.h"
#include "supertable/table/supertable.h"
#include "supertable/table/supertable_reader.h"
#include "supertable/writer/append.h"

namespace korvel::supertable::table {
namespace {

using korvel::testing::FaultStorageProvider;
using korvel::testing::StorageOp;

// Builds `n` rows with keys counting up from `from` and bodies derived from them, so a row's
// content tells which append it came from: numbered_rows(8, 8) gives k 8 to 15 and bodies "row8"
// to "row15". The tests also call it for one row just to take the schema.
std::shared_ptr<arrow::RecordBatch> numbered_rows(int64_t from, int64_t n) {
  auto schema = arrow::schema({arrow::field("k", arrow::int64()), arrow::field("body", arrow::large_utf8())});
  arrow::Int64Builder kb;
  arrow::LargeStringBuilder bb;
  for (int64_t k = from; k < from + n; ++k) {
    EXPECT_TRUE(kb.Append(k).ok());
    EXPECT_TRUE(bb.Append("row" + std::to_string(k)).ok());
  }
  return arrow::RecordBatch::Make(schema, n, {*kb.Finish(), *bb.Finish()});
}

// Sums four kinds of read the provider counts. Listings and writes are not in the sum, so zero
// means no such read was counted since the last reset.
uint64_t reads(const FaultStorageProvider& s) {
  return s.count(StorageOp::Get) + s.count(StorageOp::GetRange) + s.count(StorageOp::Tail) + s.count(StorageOp::Head);
}

TEST(TableHandle, RepeatedHitReadsAreServedFromTheHandlesCache) {
  korvel::testing::TempDir dir;
  auto storage = std::make_shared<FaultStorageProvider>(korvel::testing::local_provider(dir.path()));
  auto o = SupertableOptions::make(numbered_rows(0, 1)->schema(), {}, {});
  ASSERT_TRUE(o) << o.error().to_string();
  o->storage = storage;
  o->reader_cache = nullptr;  // every open goes to storage
  auto t = Supertable::create(*o);
  ASSERT_TRUE(t) << t.error().to_string();
  ASSERT_TRUE(writer::append(*t, numbered_rows(0, 8)));
  ASSERT_TRUE(writer::append(*t, numbered_rows(8, 8)));

  auto reader = t->pinned_reader();
  const auto& files = reader.snapshot()->superfile_list().superfiles;
  ASSERT_EQ(files.size(), 2u);
  // One hit in each file, with files[1] first, so the result cannot depend on hits following the
  // snapshot's file order.
  const std::vector<query::SuperfileHit> hits = {{std::nullopt, files[1]->superfile_id, 3, 1.f},
                                                 {std::nullopt, files[0]->superfile_id, 5, 1.f}};
  auto ctx = query::fanout::hit_read_context(reader, nullptr);
  auto first = query::exec::common::resolve_columns(ctx, hits, {"body", "k"});
  ASSERT_TRUE(first) << first.error().to_string();
  // Drops the reads made by create, the appends and the first lookup, so the check below counts
  // the second lookup alone.
  storage->reset_counts();
  // A later read of the same rows, through a new context, opens nothing.
  auto again = query::exec::common::resolve_columns(query::fanout::hit_read_context(reader, nullptr), hits, {"body", "k"});
  ASSERT_TRUE(again) << again.error().to_string();
  EXPECT_EQ(reads(*storage), 0u);
  EXPECT_TRUE((*first)->Equals(**again));

  // A newly drawn id matches no superfile of the snapshot. The lookup must fail and name the
  // superfile, not return a short batch.
  const std::vector<query::SuperfileHit> stray = {{std::nullopt, manifest::SuperfileId{manifest::Uuid::new_v4()}, 0, 1.f}};
  auto missing = query::exec::common::resolve_columns(ctx, stray, {"k"});
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().to_string().find("resolve_hits: superfile SuperfileUri("), std::string::npos)
      << missing.error().to_string();
}

TEST(TableHandle, ReadersChargeTheirContextOnAnyThread) {
  korvel::testing::TempDir dir;
  auto o = SupertableOptions::make(numbered_rows(0, 1)->schema(), {}, {});
  ASSERT_TRUE(o) << o.error().to_string();
  o->storage = korvel::testing::local_provider(dir.path());
  auto t = Supertable::create(*o);
  ASSERT_TRUE(t) << t.error().to_string();
  ASSERT_TRUE(writer::append(*t, numbered_rows(0, 8)));

  // One collector is reached by three routes: a reader pinned inside a scope, one given the
  // collector directly, and one upgraded from a weak reader.
  auto mine = std::make_shared<runtime_metrics::op_stats::OpStatsCollector>();
  std::optional<SupertableReader> scoped;
  {
    // The scope ends with this block, before the reads, so the reader must have taken the
    // collector when it was pinned.
    runtime_metrics::op_stats::CollectionScope scope(mine);
    scoped = t->pinned_reader();
  }
  auto given = t->pinned_reader_with(mine);
  auto weak = WeakReader(given).upgrade();
  ASSERT_TRUE(weak);
  for (const SupertableReader* r : {&*scoped, &given, &*weak}) {
    const auto& files = r->snapshot()->superfile_list().superfiles;
    const std::vector<query::SuperfileHit> hits = {{std::nullopt, files[0]->superfile_id, 1, 1.f}};
    // The collector keeps growing over the three rounds, so each round compares with its own
    // starting value: one hit adds one row.
    const uint64_t before = mine->rows_materialized.load();
    // This thread opens no scope, so the charge to `mine` has to come through the reader. Joining
    // at once keeps the captured references alive and makes the count final before it is checked.
    std::thread([&] {
      auto got = query::exec::common::resolve_columns(
          query::fanout::hit_read_context(*r, runtime_metrics::op_stats::current()), hits, {"k"});
      EXPECT_TRUE(got) << got.error().to_string();
    }).join();
    EXPECT_EQ(mine->rows_materialized.load(), before + 1);
  }
  EXPECT_FALSE(t->pinned_reader().io_context()) << "no context outside a scope";
}

}  // namespace
}  // namespace korvel::supertable::table
