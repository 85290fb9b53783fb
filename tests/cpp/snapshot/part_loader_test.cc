// The part loader's manifest disk cache and the term-index slot behind a snapshot.
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "snapshot_support.h"
#include "supertable/manifest/disk_cache.h"
#include "supertable/manifest/manifest_snapshot.h"
#include "supertable/manifest/term_index/storage.h"
#include "supertable/manifest/term_index/term_index.h"
#include "utils/log.h"

namespace korvel::supertable::manifest {
namespace {

EntryPtr entry() {
  auto e = std::make_shared<SuperfileEntry>();
  e->superfile_id.value = Uuid::new_v4();
  e->uri.value = Uuid::new_v4();
  return e;
}

std::mutex g_lines_mu;
std::vector<std::string> g_lines;
void capture(log::Level, std::string_view target, std::string_view line) {
  std::lock_guard l(g_lines_mu);
  g_lines.push_back(std::string(target) + " " + std::string(line));
}

class SnapshotPartLoader : public ::testing::Test {
 protected:
  OptionsPtr options_with_cache(const std::string& name) {
    auto o = std::make_shared<options::SupertableOptions>();
    o->storage = wrapped;
    auto cache = disk_cache::ManifestDiskCache::create(dir.path() / name, disk_cache::kManifestDiskBudgetBytes);
    EXPECT_TRUE(cache);
    o->manifest_disk_cache = *cache;
    return o;
  }
  // Commits one superfile on an empty table; returns the committed part entry.
  list::ManifestPartEntry commit_one(const OptionsPtr& o) {
    auto empty = ManifestSnapshot::materialized_empty_with_vector_index_prefix(o, std::nullopt);
    EXPECT_TRUE(empty.write(*wrapped, std::nullopt, {}));
    auto s0 = ManifestSnapshot::load(wrapped, nullptr, o);
    auto next = (*s0)->update({entry()}, {});
    std::vector<std::string> bytes{next->second[0].bytes, *next->second[0].routing_bytes};
    EXPECT_TRUE(next->first.write(*wrapped, *get_current_manifest_etag(*wrapped, **s0), bytes));
    return next->first.manifest()->parts[0];
  }

  testing::TempDir dir;
  std::shared_ptr<storage::StorageProvider> local = testing::local_provider(dir.path() / "t");
  std::shared_ptr<testing::FaultStorageProvider> wrapped = std::make_shared<testing::FaultStorageProvider>(local);
};

TEST_F(SnapshotPartLoader, DiskCacheServesVerifiedPartsOnly) {
  auto o = options_with_cache("mc");
  const auto pe = commit_one(o);
  // First load reads pointer, list and part, and caches the part.
  int before = testing::gets(*wrapped);
  ASSERT_TRUE(ManifestSnapshot::load(wrapped, nullptr, o));
  EXPECT_EQ(testing::gets(*wrapped) - before, 3);
  EXPECT_TRUE(o->manifest_disk_cache->contains(pe.content_hash));
  // A second load (another handle on the same machine) reads no part object.
  before = testing::gets(*wrapped);
  auto again = ManifestSnapshot::load(wrapped, nullptr, o);
  ASSERT_TRUE(again);
  EXPECT_EQ(testing::gets(*wrapped) - before, 2);
  EXPECT_EQ((*again)->superfile_list().superfiles.size(), 1u);

  // A part altered in storage is refused and never reaches another cache.
  auto fresh = options_with_cache("mc2");
  ASSERT_TRUE(local->put_overwrite(pe.uri, Bytes::copy_of(std::string("tampered"))));
  auto bad = ManifestSnapshot::load(wrapped, nullptr, fresh);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), ManifestLoadError::Kind::ContentHashMismatch);
  EXPECT_EQ(fresh->manifest_disk_cache->entry_count(), 0u);
  // The first cache still serves the verified copy.
  EXPECT_TRUE(ManifestSnapshot::load(wrapped, nullptr, o));
}

TEST_F(SnapshotPartLoader, TermIndexSlotLoadsOncePerRootAndFallsBack) {
  auto o = std::make_shared<options::SupertableOptions>();
  o->storage = wrapped;
  commit_one(o);
  auto s = *ManifestSnapshot::load(wrapped, nullptr, o);
  EXPECT_EQ(s->term_index(), nullptr);  // no term index recorded

  term_index::format::Root root_a;
  root_a.superfile_ids = {SuperfileId{Uuid::new_v4()}};
  root_a.id_mins = {7};
  auto ref_a = term_index::write_root(wrapped, root_a);
  ASSERT_TRUE(ref_a);
  auto root_b = root_a;
  root_b.id_mins = {8};
  auto ref_b = term_index::write_root(wrapped, root_b);
  ASSERT_TRUE(ref_b);
  auto a = s->with_term_index_ref({ref_a->key, ref_a->hash}, true);
  auto b = s->with_term_index_ref({ref_b->key, ref_b->hash}, true);

  // Concurrent first calls load the root once and share one handle.
  int before = testing::gets(*wrapped);
  std::vector<std::shared_ptr<term_index::TermIndex>> got(4);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&, i] { got[i] = a.term_index(); });
  for (auto& t : threads) t.join();
  ASSERT_NE(got[0], nullptr);
  for (auto& g : got) EXPECT_EQ(g, got[0]);
  EXPECT_EQ(testing::gets(*wrapped) - before, 1);
  EXPECT_EQ(got[0]->root(), root_a);

  // Snapshots sharing the loader but naming another root replace the slot in turn.
  auto tb = b.term_index();
  ASSERT_NE(tb, nullptr);
  EXPECT_EQ(tb->root(), root_b);
  before = testing::gets(*wrapped);
  auto ta = a.term_index();
  EXPECT_EQ(testing::gets(*wrapped) - before, 1);
  EXPECT_EQ(ta->root(), root_a);

  // A root that does not match its hash: a warning, none, and the next call tries again.
  log::set_capture(&capture);
  const std::string original = local->get(ref_b->key)->bytes.to_string();
  ASSERT_TRUE(local->put_overwrite(ref_b->key, Bytes::copy_of(std::string("garbage"))));
  EXPECT_EQ(b.term_index(), nullptr);
  EXPECT_EQ(b.term_index(), nullptr);
  log::set_capture(nullptr);
  {
    std::lock_guard l(g_lines_mu);
    int warnings = 0;
    for (const auto& line : g_lines)
      if (line.find("term index load failed; routing by manifest summaries instead") != std::string::npos &&
          line.find(ref_b->key) != std::string::npos)
        ++warnings;
    EXPECT_EQ(warnings, 2);
  }
  ASSERT_TRUE(local->put_overwrite(ref_b->key, Bytes::copy_of(original)));
  ASSERT_NE(b.term_index(), nullptr);
}

}  // namespace
}  // namespace korvel::supertable::manifest
