/*
 * Checks how superfile bytes reach storage, from a single put up to the pipelined uploader that
 * feeds a commit. A fault-injecting provider over a local directory counts the operations and
 * fails chosen ones, so the tests can tell which kind of write was used and what a failure leaves
 * behind. Prepared shards travel through a channel to an uploader task, come back in shard order,
 * and are then collected into the batch that a commit works from. Upload registrations follow the
 * shards into that batch and are released when it is dropped.
 */
#include <gtest/gtest.h>

#include <thread>

#include "runtime_bridge.h"
#include "support/fault_storage_provider.h"
#include "supertable/superseded/upload_registry.h"
#include "supertable/writer/upload.h"
#include "writer_support.h"

namespace korvel::writertest {
namespace {

using supertable::error::BuildError;
using supertable::error::CommitError;
using testing::FaultStorageProvider;
using testing::StorageOp;

// The directory is declared before the provider because the provider's initializer uses its path;
// members are also destroyed in reverse, so the directory goes last.
struct Store {
  testing::TempDir dir;
  std::shared_ptr<FaultStorageProvider> fault =
      std::make_shared<FaultStorageProvider>(testing::local_provider(dir.path() / "s"));
  // A failed read is recorded as a test failure but does not stop the test; the empty string
  // returned then normally fails the caller's comparison as well.
  std::string read(const std::string& key) {
    auto got = fault->get(key);
    EXPECT_TRUE(got) << key;
    return got ? std::string(reinterpret_cast<const char*>(got->bytes.data()), got->bytes.size()) : "";
  }
};

Bytes bytes_of(size_t n, char c = 'x') { return Bytes::copy_of(std::string(n, c)); }

// The entry gets nothing but a fresh random URI, which is how the tests tell shards apart; the
// storage key is set independently of it.
wr::PreparedSuperfile prepared(std::string key, size_t n) {
  wr::PreparedSuperfile p;
  auto e = std::make_shared<mf::SuperfileEntry>();
  e->uri = mf::SuperfileUri{mf::Uuid::new_v4()};
  p.entry = e;
  p.upload.emplace(std::move(key), bytes_of(n));
  return p;
}

TEST(WriterUpload, SinglePutBelowTheLimitMultipartAtIt) {
  Store s;
  storage::MultipartShape shape;
  shape.part_size = 100;
  shape.group_size = 2;
  struct Case {
    size_t size;
    bool multipart;
  };
  // The limit is 1000 bytes and belongs to the multipart side: 999 goes out as one put, 1000 does
  // not. 1301 is no multiple of the part size of 100, so the read-back also covers a short last
  // part.
  for (const Case& c : {Case{999, false}, Case{1000, true}, Case{1301, true}}) {
    s.fault->reset_counts();
    const std::string key = "data/seg-" + std::to_string(c.size) + ".sf.parquet";
    auto r = wr::put_new_superfile_bytes(s.fault, key, bytes_of(c.size, 'a'), 1000, shape);
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(s.fault->count(StorageOp::PutMultipart), c.multipart ? 1u : 0u) << c.size;
    EXPECT_EQ(s.fault->count(StorageOp::PutOverwrite), c.multipart ? 0u : 1u) << c.size;
    EXPECT_EQ(s.read(key), std::string(c.size, 'a'));
  }
  // A failed put is a commit storage error around the storage error.
  s.fault->fail_nth(StorageOp::PutOverwrite, 1, storage::StorageError::permanent("k", "disk on fire"));
  // The counters were last reset before the 1301-byte case, which made no overwrite put, so this
  // put is the first one and meets the injected error.
  auto failed = wr::put_new_superfile_bytes(s.fault, "data/k", bytes_of(10), 1000);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), CommitError::Kind::Storage);
  EXPECT_EQ(failed.error().to_string().rfind("storage error during commit: ", 0), 0u) << failed.error().to_string();
}

TEST(WriterUpload, ReplaceIsCreateOnlyOrConditional) {
  Store s;
  // No object exists yet, so the replace takes the create-only path; the second call finds one and
  // switches to a put conditional on what it saw.
  ASSERT_TRUE(wr::put_superfile_replace(s.fault, "obj", bytes_of(3, 'a')));
  EXPECT_EQ(s.fault->count(StorageOp::PutAtomic), 1u);
  EXPECT_EQ(s.read("obj"), "aaa");
  ASSERT_TRUE(wr::put_superfile_replace(s.fault, "obj", bytes_of(2, 'b')));
  EXPECT_EQ(s.fault->count(StorageOp::PutIfMatch), 1u);
  EXPECT_EQ(s.read("obj"), "bb");
  // A change between the look and the write fails instead of being overwritten.
  s.fault->lose_next_put_if_match(1);
  auto lost = wr::put_superfile_replace(s.fault, "obj", bytes_of(1, 'c'));
  ASSERT_FALSE(lost);
  EXPECT_TRUE(lost.error().is_conflict());
  EXPECT_EQ(s.read("obj"), "bb");
  // Any other failure of the look ends the replace.
  s.fault->fail_nth(StorageOp::Head, s.fault->count(StorageOp::Head) + 1, storage::StorageError::permission_denied("obj"));
  // Earlier replaces already looked at the object and the counters run on, so the failure is set
  // for the count so far plus one. An absent object is also an outcome of the look, and it must
  // not be confused with a refusal, or the replace would try to create.
  auto denied = wr::put_superfile_replace(s.fault, "obj", bytes_of(1, 'd'));
  ASSERT_FALSE(denied);
  EXPECT_TRUE(denied.error().is_permission_denied());
}

TEST(WriterUpload, BoundedLoopTriesEveryItem) {
  Store s;
  s.fault->set_fail_rule([](const testing::StorageRequest& r) -> std::optional<storage::StorageError> {
    if (r.op == StorageOp::PutOverwrite && r.key == "data/2") return storage::StorageError::permanent("data/2", "no");
    return std::nullopt;
  });
  std::vector<wr::UploadItem> items;
  for (size_t i = 0; i < 6; ++i) items.push_back({i, "data/" + std::to_string(i), bytes_of(8)});
  // Two uploads may run at a time, so the order of the results is not relied on: each success
  // carries its item's index, and the indices are gathered in a set.
  auto results = wr::upload_new_objects(s.fault, 1000, std::move(items), 2);
  ASSERT_EQ(results.size(), 6u);
  std::set<size_t> ok;
  size_t failed = 0;
  for (const auto& r : results) {
    if (r) ok.insert(*r);
    else ++failed;
  }
  EXPECT_EQ(ok, (std::set<size_t>{0, 1, 3, 4, 5}));
  EXPECT_EQ(failed, 1u);
  // The failed put is counted too, so six means that items 3 to 5 were still tried after item 2
  // failed.
  EXPECT_EQ(s.fault->count(StorageOp::PutOverwrite), 6u);
}

TEST(WriterUpload, PipelinedUploaderOrdersShardsAndStopsAfterAFailure) {
  Store s;
  // The uploader is started before the first send, so a send that has to wait for room has a
  // reader. Closing the channel tells the uploader that no more shards come, and the join must
  // precede the return because the task refers to the local channel.
  auto run = [&](std::vector<wr::IndexedPrepared> sends) {
    wr::PreparedChannel channel(2);
    auto task = runtime_bridge::spawn([&] { return wr::upload_prepared_shards(channel, s.fault, 1000, 2); });
    for (auto& item : sends) channel.send(std::move(item));
    channel.close();
    auto joined = task.join();
    EXPECT_TRUE(joined);
    return std::move(*joined);
  };

  std::vector<wr::IndexedPrepared> sends;
  for (uint32_t i : {2u, 0u, 1u}) sends.emplace_back(i, prepared("data/p" + std::to_string(i), 10 + i));
  // Taken before the sends are moved away. The shards are sent as 2, 0, 1, so positions 1, 2, 0
  // list their URIs in shard order.
  std::vector<mf::SuperfileUri> uris{sends[1].second.entry->uri, sends[2].second.entry->uri, sends[0].second.entry->uri};
  auto ok = run(std::move(sends));
  ASSERT_TRUE(ok) << ok.error().to_string();
  ASSERT_EQ(ok->prepared.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(ok->prepared[i].entry->uri, uris[i]);
    // The bytes are cleared once stored; a shard that still carried them would be listed for
    // upload again when the batch is collected.
    EXPECT_FALSE(ok->prepared[i].upload);
    EXPECT_EQ(s.read("data/p" + std::to_string(i)), std::string(10 + i, 'x'));
  }
  // Shard i has 10+i bytes: 10+11+12=33.
  EXPECT_EQ(ok->bytes_uploaded, 33u);

  auto empty = run({});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->prepared.empty());
  EXPECT_EQ(empty->bytes_uploaded, 0u);

  // A shard that carries no bytes is a fault of the sender.
  std::vector<wr::IndexedPrepared> bare;
  // The error must name the index sent with the shard, 4, and not its position in the channel,
  // which is 0.
  bare.emplace_back(4, prepared("data/bare", 1));
  bare.back().second.upload.reset();
  auto no_bytes = run(std::move(bare));
  ASSERT_FALSE(no_bytes);
  EXPECT_EQ(no_bytes.error().to_string(), "superfile store: pipelined shard 4 carries no storage bytes");

  // One failing upload: the first error comes back and nothing after it is uploaded.
  s.fault->reset_counts();
  s.fault->set_fail_rule([](const testing::StorageRequest& r) -> std::optional<storage::StorageError> {
    if (r.op == StorageOp::PutOverwrite && r.key == "data/f0") return storage::StorageError::permanent("data/f0", "no");
    return std::nullopt;
  });
  wr::PreparedChannel channel(1);
  auto task = runtime_bridge::spawn([&] { return wr::upload_prepared_shards(channel, s.fault, 1000, 1); });
  channel.send({0, prepared("data/f0", 5)});
  // With one upload at a time, the uploader takes the next shard only once the first
  // has finished (and failed).
  for (uint32_t i = 1; i < 4; ++i) channel.send({i, prepared("data/f" + std::to_string(i), 5)});
  // The three later sends must return although the first upload fails, so the uploader may not
  // simply walk away from a channel that a sender could be waiting on.
  channel.close();
  auto failed = task.join();
  // Two results are nested: the outer one says that the task was joined, the inner one is the
  // uploader's own outcome.
  ASSERT_TRUE(failed);
  ASSERT_FALSE(*failed);
  EXPECT_NE(failed->error().to_string().find("storage error during commit: "), std::string::npos);
  // The one counted put is the failed attempt on data/f0; shards 1 to 3 never reached storage.
  EXPECT_EQ(s.fault->count(StorageOp::PutOverwrite), 1u);
}

// A pipelined shard holds its object's registration from before its write until the
// shard is dropped: by the commit after publishing, or unpublished when the uploader or
// the packing fails. Either way it is released once.
TEST(WriterUpload, PipelinedShardsReleaseTheirRegistrationsWhenDropped) {
  Store s;
  // The registry is reached through one shared instance, so the two runs use different key stems
  // to keep their registrations apart.
  auto& registry = supertable::superseded::UploadRegistry::instance();
  auto run = [&](const std::string& stem) {
    wr::PreparedChannel channel(3);
    auto task = runtime_bridge::spawn([&] { return wr::upload_prepared_shards(channel, s.fault, 1000, 3); });
    for (uint32_t i = 0; i < 3; ++i) channel.send({i, prepared(stem + std::to_string(i), 5)});
    channel.close();
    auto joined = task.join();
    EXPECT_TRUE(joined);
    return std::move(*joined);
  };
  {
    auto ok = run("data/h");
    ASSERT_TRUE(ok) << ok.error().to_string();
    // Collecting moves the registrations out of the shards into the batch, which is why each key
    // still has exactly one holder after the shards were handed over.
    auto batch = wr::collect_prepared_superfiles(std::move(ok->prepared));
    EXPECT_EQ(batch.holds.size(), 3u);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(registry.holders(*s.fault, "data/h" + std::to_string(i)), 1u) << i;
  }  // the batch dropped, as a commit whose packing failed after its uploads drops it
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(registry.holders(*s.fault, "data/h" + std::to_string(i)), 0u) << i;
    // Having no holder and being forgotten are different states: the key stays known to the
    // registry after its last holder is gone.
    EXPECT_TRUE(registry.contains(*s.fault, "data/h" + std::to_string(i))) << "lingers after its release";
  }
  s.fault->set_fail_rule([](const testing::StorageRequest& r) -> std::optional<storage::StorageError> {
    if (r.op == StorageOp::PutOverwrite && r.key == "data/g1") return storage::StorageError::permanent("data/g1", "no");
    return std::nullopt;
  });
  auto failed = run("data/g");
  ASSERT_FALSE(failed);
  // The failed result is still in scope, so the registrations were released on the uploader's way
  // out. That has to hold for the neighbours of data/g1 as well, whether or not their own puts
  // went through.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(registry.holders(*s.fault, "data/g" + std::to_string(i)), 0u) << i;
}

TEST(WriterUpload, CollectAndPlannedObjects) {
  auto empty = wr::collect_prepared_superfiles({});
  EXPECT_TRUE(empty.entries.empty() && empty.removed.empty() && empty.uploads.empty() &&
              empty.disk_cache_inserts.empty() && empty.pending_store_inserts.empty() && empty.contributions.empty());

  std::vector<wr::PreparedSuperfile> ps;
  ps.push_back(prepared("data/a", 1));
  ps.push_back(prepared("data/b", 2));
  ps.back().upload.reset();
  ps.back().pending_store_insert.emplace(ps.back().entry->uri, bytes_of(2));
  ps.push_back(prepared("data/c", 3));
  const auto first = ps[0].entry, second = ps[1].entry, third = ps[2].entry;
  auto batch = wr::collect_prepared_superfiles(std::move(ps));
  // Entries keep the order of the shards, including the second one, which has no upload. The
  // uploads skip it, so positions in the two lists do not match: upload 1 belongs to entry 2.
  EXPECT_EQ(batch.entries, (std::vector<mf::EntryPtr>{first, second, third}));
  ASSERT_EQ(batch.uploads.size(), 2u);
  EXPECT_EQ(batch.uploads[0].first, "data/a");
  EXPECT_EQ(batch.uploads[1].first, "data/c");
  ASSERT_EQ(batch.pending_store_inserts.size(), 1u);
  EXPECT_EQ(batch.pending_store_inserts[0].first, second->uri);
  EXPECT_TRUE(batch.removed.empty());

  const uint64_t mib = 1048576;
  struct Case {
    uint64_t bytes, split, objects;
  };
  // The split is in MiB and the division rounds up, so one byte over 64 MiB makes two objects,
  // while no bytes make none. A split of 0 must not divide by zero and gives one object. A split
  // of 2^44 MiB is 2^64 bytes, which wraps to 0 in 64 bits, yet the answer has to stay 1.
  for (const Case& c : {Case{0, 64, 0}, Case{64 * mib, 64, 1}, Case{64 * mib + 1, 64, 2}, Case{5, 0, 1},
                        Case{UINT64_MAX, uint64_t{1} << 44, 1}, Case{3 * mib, 1, 3}})
    EXPECT_EQ(wr::planned_data_objects(c.bytes, c.split), c.objects) << c.bytes << " / " << c.split;
  EXPECT_GE(wr::commit_write_concurrency(), 1u);
}

}  // namespace
}  // namespace korvel::writertest
