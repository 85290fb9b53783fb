// The fault-injecting test provider itself: counts, failures, short reads, lost races,
// crash undo and the sequential round-trip measure.
#include <gtest/gtest.h>

#include <latch>
#include <thread>

#include "runtime_metrics/io.h"
#include "storage/local_fs/local_fs_storage_provider.h"
#include "support/fault_storage_provider.h"
#include "support/temp_dir.h"

namespace {

using korvel::Bytes;
using korvel::storage::StorageError;
using korvel::testing::FaultStorageProvider;
using korvel::testing::StorageOp;

// The fault provider wraps the inner one over the same store, so a test can act through the first
// and check through the second what really reached the store. Members are destroyed in reverse
// order, so dir must stay declared first: the directory then outlives both providers.
struct Fixture {
  korvel::testing::TempDir dir;
  std::shared_ptr<korvel::storage::StorageProvider> inner;
  std::shared_ptr<FaultStorageProvider> fault;
  Fixture() {
    auto p = korvel::storage::local_fs::LocalFsStorageProvider::new_with_meter(
        dir.path() / "root", korvel::runtime_metrics::io::UsageMeter::create());
    inner = *p;
    fault = std::make_shared<FaultStorageProvider>(inner);
  }
};

TEST(StorageFaultProviderTest, CountsFailsAndCutsReads) {
  Fixture f;
  ASSERT_TRUE(f.fault->put_overwrite("a", Bytes::copy_of(std::string_view("0123456789"))));
  // No ranged read has run yet, so the first one below passes, the second fails and the third
  // passes again.
  f.fault->fail_nth(StorageOp::GetRange, 2, StorageError::transient_exhausted("a", "injected"));
  EXPECT_TRUE(f.fault->get_range("a", 0, 4).has_value());
  auto second = f.fault->get_range("a", 0, 4);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().kind(), StorageError::Kind::TransientExhausted);
  EXPECT_TRUE(f.fault->get_range("a", 0, 4).has_value());  // fires once
  // The injected failure is counted as well: two reads that succeeded and one that failed.
  EXPECT_EQ(f.fault->count(StorageOp::GetRange), 3u);
  EXPECT_EQ(f.fault->count(StorageOp::PutOverwrite), 1u);

  f.fault->set_short_read_rule([](const korvel::testing::StorageRequest& r) -> std::optional<uint64_t> {
    // The rule returns how many bytes to deliver. For 2 to 8 that is 8 - 2 - 1 = 5 of the 6
    // requested, and the short answer is still a success.
    return r.end - r.start - 1;
  });
  EXPECT_EQ(f.fault->get_range("a", 2, 8)->to_string(), "23456");
}

TEST(StorageFaultProviderTest, LosesRacesAndForgetsUnsyncedWrites) {
  Fixture f;
  f.fault->lose_next_put_if_match(1);
  // Nothing is stored under this key yet, so the precondition itself holds and the refusal can
  // come only from the injected lost race.
  auto lost = f.fault->put_if_match("p", Bytes::copy_of(std::string_view("x")), std::nullopt);
  ASSERT_FALSE(lost.has_value());
  EXPECT_EQ(lost.error().kind(), StorageError::Kind::PreconditionFailed);
  EXPECT_FALSE(f.inner->head("p").has_value());  // nothing written
  EXPECT_TRUE(f.fault->put_if_match("p", Bytes::copy_of(std::string_view("x")), std::nullopt).has_value());

  f.fault->track_unsynced_writes(true);
  ASSERT_TRUE(f.fault->put_overwrite("p", Bytes::copy_of(std::string_view("synced"))));
  // Makes "synced" the state a later crash returns to; without it the first overwrite would be
  // undone too.
  f.fault->sync();
  ASSERT_TRUE(f.fault->put_overwrite("p", Bytes::copy_of(std::string_view("lost"))));
  ASSERT_TRUE(f.fault->put_overwrite("q", Bytes::copy_of(std::string_view("new"))));
  ASSERT_TRUE(f.fault->delete_object("p"));
  // Counts the three writes since the sync: the overwrite of p, the creation of q and the delete
  // of p. Undoing them restores p past both its delete and its overwrite, and removes q, which did
  // not exist before.
  EXPECT_EQ(f.fault->crash(), 3u);
  EXPECT_EQ(f.inner->get("p")->bytes.to_string(), "synced");
  EXPECT_FALSE(f.inner->head("q").has_value());
}

TEST(StorageFaultProviderTest, SequentialRoundTripsIgnoreParallelRequests) {
  Fixture f;
  ASSERT_TRUE(f.fault->put_overwrite("a", Bytes::copy_of(std::string_view("abc"))));
  // Long enough that a loaded machine still starts all four before the first ends.
  f.fault->set_latency(std::chrono::milliseconds(200));
  // Drops the setup write from the counts, so the total below is 4 ranged reads + 1 head.
  f.fault->reset_counts();
  std::latch start(4);
  std::vector<std::thread> ts;
  for (int i = 0; i < 4; ++i) ts.emplace_back([&] {
    start.arrive_and_wait();
    (void)f.fault->get_range("a", 0, 1);
  });
  for (auto& t : ts) t.join();
  (void)f.fault->head("a");
  EXPECT_EQ(f.fault->total_requests(), 5u);
  // The four overlapping reads make one round trip, and the head sent after the joins makes the
  // second.
  EXPECT_EQ(f.fault->sequential_round_trips(), 2u);
  EXPECT_EQ(f.fault->max_concurrent_requests(), 4u);
}

}  // namespace
