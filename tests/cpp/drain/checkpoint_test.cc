#include <gtest/gtest.h>

#include <fstream>

#include "drain_support.h"
#include "support/fault_storage_provider.h"
#include "supertable/drain/drain_checkpoint.h"
#include "supertable/writer/cell_pack.h"

namespace korvel::draintest {
namespace {

namespace dr = st::drain;

TEST(DrainCheckpoint, RoundTripsAndRefusesOtherEpochsAndGarbage) {
  testing::TempDir d;
  dr::DrainLocalCheckpoint c{"abc", 3, {}};
  c.spills[7] = superfile::vector::SpillShape{16, 2, 40, 3, superfile::vector::RerankCodec::Sq8Residual};
  c.spills[9] = superfile::vector::SpillShape{16, 2, 1, 1, superfile::vector::RerankCodec::Sq16};
  ASSERT_TRUE(dr::save_drain_local_checkpoint(d.path(), c));
  auto back = dr::load_drain_local_checkpoint(d.path(), "abc");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->batches_done, 3u);
  ASSERT_EQ(back->spills.size(), 2u);
  EXPECT_EQ(back->spills[7].n_rows, 40u);
  EXPECT_EQ(back->spills[9].codec, superfile::vector::RerankCodec::Sq16);
  EXPECT_FALSE(dr::load_drain_local_checkpoint(d.path(), "other"));
  EXPECT_FALSE(std::filesystem::exists(d.path() / "checkpoint.json.tmp"));
  for (std::string bad : {"{", "{\"epoch_id\":\"abc\"}",
                          R"({"epoch_id":"abc","batches_done":1,"spills":{"3":{"dim":16,"rabitq_len":2,"n_rows":1,"n_quants":1,"codec":0}}})"}) {
    std::ofstream(d.path() / "checkpoint.json", std::ios::trunc) << bad;
    EXPECT_FALSE(dr::load_drain_local_checkpoint(d.path(), "abc")) << bad;  // fp32 spills cannot exist
  }
}

// The one epoch directory (holding a checkpoint) under a scratch root.
std::filesystem::path epoch_dir(const std::filesystem::path& root) {
  std::vector<std::filesystem::path> found;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root / "korvel-drain"))
    if (e.path().filename() == "checkpoint.json") found.push_back(e.path().parent_path());
  EXPECT_EQ(found.size(), 1u);
  return found.empty() ? root : found.front();
}

// The hidden table's manifest writes fail while `broken` is set.
struct BrokenCommits {
  std::shared_ptr<testing::FaultStorageProvider> disk;
  std::shared_ptr<std::atomic<bool>> broken = std::make_shared<std::atomic<bool>>(true);
  explicit BrokenCommits(std::shared_ptr<storage::StorageProvider> inner)
      : disk(std::make_shared<testing::FaultStorageProvider>(std::move(inner))) {
    disk->set_fail_rule([b = broken](const testing::StorageRequest& r) -> std::optional<storage::StorageError> {
      const bool put = r.op == testing::StorageOp::PutAtomic || r.op == testing::StorageOp::PutIfMatch ||
                       r.op == testing::StorageOp::PutOverwrite;
      if (*b && put && r.key.find("_vector_index/manifest") != std::string_view::npos)
        return storage::StorageError::permanent(std::string(r.key), "injected");
      return std::nullopt;
    });
  }
};

TEST(DrainCheckpoint, FailedCommitResumesFromSpillsAndALostCheckpointRedoesBatches) {
  VecTable t(4);
  for (int a = 0; a < 3; ++a) t.append(a * 200, 200);
  testing::TempDir scratch;
  dr::DrainOptions o;
  o.batch_superfiles = 1;
  o.scratch_root = scratch.path();

  BrokenCommits faults(committest::local(t.root() / "t"));
  auto handle = Supertable::open(table_options(faults.disk, 4));
  ASSERT_TRUE(handle) << handle.error().to_string();
  ASSERT_FALSE(dr::drain_user_superfiles_to_hidden_cells(*handle, o));
  const auto abandoned = epoch_dir(scratch.path());
  // New superfiles make another plan: the earlier epoch can never resume and goes.
  t.append(600, 200);
  ASSERT_FALSE(dr::drain_user_superfiles_to_hidden_cells(*handle, o));
  EXPECT_FALSE(std::filesystem::exists(abandoned));
  const auto dir = epoch_dir(scratch.path());
  auto held = dr::load_drain_local_checkpoint(dir, dir.filename().string());
  ASSERT_TRUE(held);
  const uint64_t batches = held->batches_done;
  EXPECT_GE(batches, 4u);

  *faults.broken = false;
  auto resumed = dr::drain_user_superfiles_to_hidden_cells(*handle, o);
  ASSERT_TRUE(resumed) << resumed.error().to_string();
  EXPECT_EQ(resumed->resumed_batches, batches);
  EXPECT_EQ(resumed->rows, 800u);
  EXPECT_FALSE(std::filesystem::exists(dir));  // removed after the commit
  auto copies = hidden_row_copies(*handle->inner()->hidden_index());
  EXPECT_EQ(copies.size(), 800u);
  for (const auto& [id, n] : copies) ASSERT_EQ(n, 1);

  // A checkpoint promising more spilled rows than its files hold is lost: redone.
  t.append(800, 150);
  t.append(950, 150);
  *faults.broken = true;
  ASSERT_FALSE(dr::drain_user_superfiles_to_hidden_cells(*handle, o));
  const auto dir2 = epoch_dir(scratch.path());
  auto c = dr::load_drain_local_checkpoint(dir2, dir2.filename().string());
  ASSERT_TRUE(c);
  ASSERT_FALSE(c->spills.empty());
  c->spills.begin()->second.n_rows += 1000;
  ASSERT_TRUE(dr::save_drain_local_checkpoint(dir2, *c));
  *faults.broken = false;
  auto redone = dr::drain_user_superfiles_to_hidden_cells(*handle, o);
  ASSERT_TRUE(redone) << redone.error().to_string();
  EXPECT_EQ(redone->resumed_batches, 0u);
  EXPECT_EQ(redone->rows, 300u);
  EXPECT_FALSE(std::filesystem::exists(dir2));
  copies = hidden_row_copies(*handle->inner()->hidden_index());
  EXPECT_EQ(copies.size(), 1100u);
  for (const auto& [id, n] : copies) ASSERT_EQ(n, 1);
}

// Rows deleted after the drain read them (their superfiles undrained, so only
// tombstoned) reach the hidden deleted-id list with the drain's commit.
TEST(Drain, RowsDeletedWhileDrainingAreHiddenByTheCommit) {
  VecTable t(4);
  t.append(0, 400);
  t.append(400, 300);
  auto disk = std::make_shared<testing::FaultStorageProvider>(committest::local(t.root() / "t"));
  std::atomic<bool> fired{false};
  disk->set_fail_rule([&](const testing::StorageRequest& r) -> std::optional<storage::StorageError> {
    // A user data object is being read: its tombstones were looked up already.
    if (r.op == testing::StorageOp::Get && r.key.starts_with("data/") && !fired.exchange(true))
      t.remove({0, 1, 450}, /*hidden_list=*/false);
    return std::nullopt;
  });
  auto handle = Supertable::open(table_options(disk, 4));
  ASSERT_TRUE(handle) << handle.error().to_string();
  dr::DrainOptions o;
  o.batch_superfiles = -1;
  auto r = dr::drain_user_superfiles_to_hidden_cells(*handle, o);
  ASSERT_TRUE(r) << r.error().to_string();
  ASSERT_TRUE(fired);
  EXPECT_GE(r->deleted_ids, 1u);
  // Whatever was moved of the three rows, none comes back from a search.
  (void)t.table().inner()->hidden_index()->inner()->refresh();
  EXPECT_GE(t.recall(t.queries(20, 7), 10), 0.95);
}

}  // namespace
}  // namespace korvel::draintest
