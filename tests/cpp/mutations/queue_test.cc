// Deletes and updates queued on one writer beside buffered appends: the commit
// publishes the appends, then the updates, then the deletes, and stops at the first
// failure, keeping what comes after it queued for the next commit.
#include <gtest/gtest.h>

#include <atomic>

#include "mutations_support.h"
#include "support/fault_storage_provider.h"
#include "supertable/mutations/mutation_writer.h"
#include "supertable/query/sql/id_scan.h"
#include "supertable/table/supertable.h"
#include "supertable/table/supertable_reader.h"
#include "supertable/writer/append.h"

namespace mutationstest {
namespace {

using korvel::testing::FaultStorageProvider;
using korvel::testing::StorageOp;
using korvel::testing::StorageRequest;
namespace st = korvel::supertable;

bool is_put(StorageOp op) {
  return op == StorageOp::PutAtomic || op == StorageOp::PutOverwrite || op == StorageOp::PutIfMatch ||
         op == StorageOp::PutMultipart;
}

class MutationsQueue : public ::testing::Test {
 protected:
  void SetUp() override {
    fault_ = std::make_shared<FaultStorageProvider>(local_provider(dir_.path()));
    auto options = catalog::build_options(
        docs_schema(), catalog::index_spec::IndexSpec{}.fts(catalog::index_spec::FtsField::make("body")), fault_, nullptr);
    ASSERT_TRUE(options) << options.error().to_string();
    auto t = st::table::Supertable::create(*options);
    ASSERT_TRUE(t) << t.error().to_string();
    table_.emplace(*t);
    ASSERT_TRUE(st::writer::append(*table_, docs_rows(range(0, 10))));
    ASSERT_TRUE(st::writer::append(*table_, docs_rows(range(10, 20))));
  }
  size_t count(const std::string& predicate) { return count_matching(*table_, predicate); }
  // Fails every put of a key that `pick` chooses.
  void fail_puts(std::function<bool(std::string_view)> pick) {
    fault_->set_fail_rule([pick](const StorageRequest& r) -> std::optional<korvel::storage::StorageError> {
      if (is_put(r.op) && pick(r.key)) return korvel::storage::StorageError::permanent(std::string(r.key), "injected");
      return std::nullopt;
    });
  }
  korvel::testing::TempDir dir_;
  std::shared_ptr<FaultStorageProvider> fault_;
  std::optional<st::table::Supertable> table_;
};

TEST_F(MutationsQueue, UpdatesThenDeletesStoppingAtTheFirstFailure) {
  auto w = st::mutations::MutationWriter::acquire(*table_);
  ASSERT_TRUE(w);
  // Queued before the updates, run after them.
  EXPECT_EQ(*w->delete_where("k = 3"), 1u);
  EXPECT_EQ(*w->update_where("k = 1", docs_rows({101}, "upd")), 1u);
  EXPECT_EQ(*w->update_where("k = 2", docs_rows({102}, "upd")), 1u);
  EXPECT_EQ(*w->update_where("k = 999", docs_rows({}, "upd")), 0u) << "nothing matched: nothing queued";
  EXPECT_EQ(count("k IN (1, 2, 3)"), 3u) << "nothing is written before the commit";

  std::atomic<int> payloads{0};
  fail_puts([&](std::string_view key) { return key.ends_with(".arrow") && ++payloads == 2; });
  auto first = w->commit();
  ASSERT_FALSE(first);
  EXPECT_NE(first.error().to_string().find("partial commit: 1 of 3 mutations completed before"), std::string::npos)
      << first.error().to_string();
  EXPECT_EQ(w->pending_updates(), 0u) << "the failed update is dropped";
  EXPECT_EQ(w->pending_deletes(), 1u) << "the delete after it stays queued";
  EXPECT_EQ(count("k = 101"), 1u);
  EXPECT_EQ(count("k IN (1, 102)"), 0u);
  EXPECT_EQ(count("k IN (2, 3)"), 2u);

  fault_->set_fail_rule(nullptr);
  auto second = w->commit();
  ASSERT_TRUE(second) << second.error().to_string();
  ASSERT_EQ(second->size(), 1u);
  EXPECT_EQ((*second)[0].n_tombstoned, 1u);
  EXPECT_EQ(count("k IN (1, 3, 102)"), 0u);
  EXPECT_EQ(count("1 = 1"), 19u);
}

TEST_F(MutationsQueue, AFailedAppendFlushRunsNoMutation) {
  auto w = st::mutations::MutationWriter::acquire(*table_);
  ASSERT_TRUE(w);
  ASSERT_TRUE(w->append(docs_rows({50})));
  EXPECT_EQ(*w->delete_where("k = 4"), 1u);
  EXPECT_FALSE(st::mutations::MutationWriter::acquire(*table_)) << "one writer per handle";

  fail_puts([](std::string_view key) { return key.starts_with("data/"); });
  auto failed = w->commit();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), st::mutations::CommitError::Kind::Appends);
  EXPECT_EQ(w->pending_deletes(), 1u);
  EXPECT_EQ(count("k IN (4, 50)"), 1u) << "neither the append nor the delete happened";

  fault_->set_fail_rule(nullptr);
  auto done = w->commit();
  ASSERT_TRUE(done) << done.error().to_string();
  EXPECT_EQ(done->size(), 1u);
  EXPECT_EQ(count("k = 50"), 1u);
  EXPECT_EQ(count("k = 4"), 0u);
}

}  // namespace
}  // namespace mutationstest
