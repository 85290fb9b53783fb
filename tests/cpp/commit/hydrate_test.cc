/*
 * Streams scripted record batches into a table through hydrate_from_reader and checks chunk sizes,
 * refusals and what stays committed after a failure. ScriptedReader supplies the input and can run
 * a hook or fail at a chosen batch, while SqlTable owns the directory, storage and one-thread pool
 * behind the handles. Results are checked through further handles on the same storage, with
 * committed_rows reading the data objects back, so the counts don't rest on the hydrating handle
 * alone.
 */
#include <gtest/gtest.h>

#include <functional>

#include "commit_support.h"
#include "runtime_bridge.h"
#include "supertable/hydrate/hydrate.h"

namespace korvel::committest {
namespace {

using supertable::error::BuildError;
using supertable::hydrate::hydrate_from_reader;

// Yields the given batches, running `before(i)` ahead of batch i; fails at `fail_at`.
class ScriptedReader : public arrow::RecordBatchReader {
 public:
  ScriptedReader(std::shared_ptr<arrow::Schema> schema, std::vector<std::shared_ptr<arrow::RecordBatch>> batches)
      : schema_(std::move(schema)), batches_(std::move(batches)) {}
  std::shared_ptr<arrow::Schema> schema() const override { return schema_; }
  // A null batch with an OK status is Arrow's end of stream. The hook therefore also runs ahead of
  // the read that finds the end, with next_ equal to batches_.size().
  arrow::Status ReadNext(std::shared_ptr<arrow::RecordBatch>* out) override {
    if (before) before(next_);
    // Returns before next_ advances, so another read would fail at the same index.
    if (fail_at && next_ == *fail_at) return arrow::Status::IOError("input went away");
    *out = next_ < batches_.size() ? batches_[next_] : nullptr;
    ++next_;
    return arrow::Status::OK();
  }
  std::function<void(size_t)> before;
  std::optional<size_t> fail_at;

 private:
  std::shared_ptr<arrow::Schema> schema_;
  std::vector<std::shared_ptr<arrow::RecordBatch>> batches_;
  size_t next_ = 0;
};

// Values run on from batch to batch, so every n is distinct: batches(10, 300) covers 0 to 2999,
// and a lost or repeated row shows up in a set of n.
std::vector<std::shared_ptr<arrow::RecordBatch>> batches(size_t count, size_t rows) {
  std::vector<std::shared_ptr<arrow::RecordBatch>> out;
  for (size_t b = 0; b < count; ++b) {
    std::vector<int64_t> v;
    for (size_t i = 0; i < rows; ++i) v.push_back(static_cast<int64_t>(b * rows + i));
    out.push_back(rows_of(v));
  }
  return out;
}

// Member order matters: disk is built from dir, and members are destroyed in reverse. The options
// hold a plain pointer to one_thread, so the fixture must outlive its handles.
struct SqlTable {
  testing::TempDir dir;
  std::shared_ptr<storage::StorageProvider> disk = local(dir.path() / "t");
  runtime_bridge::CpuPool one_thread{"hydrate-test-{}", 1};

  // Every call goes through Supertable::create on the same disk, so a later call yields another
  // handle on the rows already there. By default the options are rebuilt without the full-text
  // index on title that options_on sets up, because hydrate refuses indexed tables.
  Supertable open(bool indexed = false) {
    auto o = options_on(disk);
    if (!indexed) {
      auto plain = supertable::options::SupertableOptions::make(user_schema(), {}, {});
      EXPECT_TRUE(plain);
      plain->storage = disk;
      plain->refresh_policy = o.refresh_policy;
      o = std::move(*plain);
    }
    o.reader_pool = &one_thread;
    auto t = Supertable::create(o);
    EXPECT_TRUE(t) << t.error().to_string();
    return *t;
  }
};

TEST(WriterCommitHydrate, ChunksByRowsAndReadsBackEveryRow) {
  SqlTable d;
  Supertable t = d.open();
  ScriptedReader in(user_schema(), batches(10, 300));
  auto n = hydrate_from_reader(t, in, 1000);
  ASSERT_TRUE(n) << n.error().to_string();
  EXPECT_EQ(*n, 3000u);
  Supertable fresh = d.open();
  auto all = fresh.current()->get_all_superfiles_loaded();
  ASSERT_TRUE(all);
  std::vector<uint64_t> sizes;
  for (const auto& e : *all) sizes.push_back(e->n_docs);
  // Batches are not split: 300, 600 and 900 stay under the 1000 target, and the fourth batch
  // closes the chunk at 1200. Eight batches make two such chunks, and the last two leave 600.
  EXPECT_EQ(sizes, (std::vector<uint64_t>{1200, 1200, 600}));  // four batches, then the rest
  auto rows = committed_rows(fresh, *d.disk);
  ASSERT_EQ(rows.size(), 3000u);
  std::set<int64_t> ns;
  for (const auto& [_, n] : rows) ns.insert(n);
  EXPECT_EQ(ns.size(), 3000u);

  // Input that ends at once is a success with zero rows, not an error.
  ScriptedReader nothing(user_schema(), {});
  EXPECT_EQ(*hydrate_from_reader(t, nothing, 10), 0u);
}

TEST(WriterCommitHydrate, RefusalsBeforeAnyRowIsRead) {
  SqlTable d;
  Supertable t = d.open();
  ScriptedReader in(user_schema(), batches(1, 5));
  auto zero = hydrate_from_reader(t, in, 0);
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().error.kind(), BuildError::Kind::HydrateTargetRows);

  auto wide = arrow::schema({arrow::field("title", arrow::large_utf8()), arrow::field("n", arrow::int64()),
                             arrow::field("extra", arrow::int32())});
  ScriptedReader extra(wide, {});
  // The reader has no batches, yet a single ReadNext would trip this hook, so the refusal must
  // come from comparing schemas alone.
  extra.before = [](size_t) { ADD_FAILURE() << "a row was read"; };
  auto refused = hydrate_from_reader(t, extra, 10);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().to_string().find("`extra` is not in the table"), std::string::npos)
      << refused.error().to_string();

  SqlTable idx;
  Supertable indexed = idx.open(true);
  ScriptedReader any(user_schema(), batches(1, 5));
  auto r = hydrate_from_reader(indexed, any, 10);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().error.kind(), BuildError::Kind::HydrateIndexedTable);
  EXPECT_NE(r.error().to_string().find("1 full-text and 0 vector"), std::string::npos) << r.error().to_string();
}

TEST(WriterCommitHydrate, FailedPassLeavesEarlierPassesAndSaysHowManyRows) {
  struct Case {
    const char* name;
    bool move_schema;  // another writer changes the schema before the third batch is read
    BuildError::Kind kind;
  } cases[] = {
      {"input fails", false, BuildError::Kind::HydrateInput},
      {"schema moves", true, BuildError::Kind::SchemaMoved},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SqlTable d;
    Supertable t = d.open();
    Supertable other = d.open();
    ScriptedReader in(user_schema(), batches(4, 10));
    if (c.move_schema) {
      in.before = [&](size_t i) {
        // The hook runs ahead of each read, so this guard applies the patch once, after batches 0
        // and 1 have been handed over.
        if (i != 2) return;
        supertable::schema::change::SchemaPatch patch;
        supertable::schema::change::FieldPatch added;
        added.name = "added";
        added.type = arrow::int32();
        patch.fields.push_back(added);
        auto moved = supertable::writer::apply_schema(other, patch, std::nullopt);
        ASSERT_TRUE(moved) << moved.error().to_string();
      };
    } else {
      in.fail_at = 2;
    }
    auto r = hydrate_from_reader(t, in, 10);  // one chunk per batch, one chunk per pass
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().error.kind(), c.kind) << r.error().to_string();
    // Batches 0 and 1 each committed 10 rows in their own pass. The third pass fails and adds
    // nothing to the count.
    EXPECT_EQ(r.error().rows_committed, 20u);
    EXPECT_TRUE(r.error().to_string().starts_with("hydrate failed after 20 rows were committed: "))
        << r.error().to_string();
    EXPECT_EQ(committed_rows(d.open(), *d.disk).size(), 20u);
  }
}

}  // namespace
}  // namespace korvel::committest
