// A mutation whose target row another handle replaces between the id scan and the
// sidecar write: the other handle's whole update runs as this one stores its
// write-ahead document. The loser moves onto the winner's row when its predicate still
// matches it, and an update whose predicate no longer matches as many rows undoes
// itself; either way the table ends as a serial order of the acknowledged mutations.
#include <gtest/gtest.h>

#include <atomic>

#include "mutations_support.h"
#include "support/fault_storage_provider.h"
#include "supertable/mutations/drivers.h"
#include "supertable/mutations/recovery.h"
#include "supertable/mutations/requests.h"
#include "supertable/query/sql/id_scan.h"
#include "supertable/table/supertable.h"
#include "supertable/table/supertable_reader.h"
#include "supertable/wal/wal_store.h"
#include "supertable/writer/append.h"

namespace mutationstest {
namespace {

using korvel::testing::FaultStorageProvider;
using korvel::testing::StorageOp;
using korvel::testing::StorageRequest;
namespace st = korvel::supertable;

st::table::Supertable open_on(const std::shared_ptr<storage::StorageProvider>& storage, bool create) {
  auto t = open_docs_table(storage, create);
  EXPECT_TRUE(t) << t.error();
  return *t;
}

TEST(MutationsLostTarget, LoserMovesOntoTheWinnersRowOrUndoesItself) {
  struct Case {
    const char* name;
    bool loser_deletes;
    int64_t winner_key;        // the key of the winner's replacement of k = 3
    bool loser_succeeds;
    const char* k3_body_left;  // the body k = 3 ends with, or null when no k = 3 row is left
    size_t rows_left;
  };
  const std::vector<Case> cases = {
      {"update onto the winner's row", false, 3, true, "word3 loser row3", 20},
      {"update undone: the winner moved the key", false, 103, false, nullptr, 20},
      {"delete onto the winner's row", true, 3, true, nullptr, 19},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    korvel::testing::TempDir dir;
    auto fault = std::make_shared<FaultStorageProvider>(local_provider(dir.path()));
    auto loser = open_on(fault, true);
    ASSERT_TRUE(st::writer::append(loser, docs_rows(range(0, 10))));
    ASSERT_TRUE(st::writer::append(loser, docs_rows(range(10, 20))));
    auto winner = open_on(local_provider(dir.path()), false);

    // The winner's update runs whole as the loser stores its document, after its scan.
    std::atomic<bool> fired{false};
    fault->set_fail_rule([&](const StorageRequest& r) -> std::optional<korvel::storage::StorageError> {
      const bool put = r.op == StorageOp::PutAtomic || r.op == StorageOp::PutIfMatch || r.op == StorageOp::PutOverwrite;
      const bool doc = r.key.find("wal/mutations/") != std::string_view::npos && r.key.ends_with(".json");
      if (put && doc && !fired.exchange(true)) {
        auto won = st::mutations::update_where(winner, "k = 3", docs_rows({c.winner_key}, "winner"));
        EXPECT_TRUE(won) << won.error().to_string();
      }
      return std::nullopt;
    });
    auto lost = c.loser_deletes ? st::mutations::delete_where(loser, "k = 3")
                                : st::mutations::update_where(loser, "k = 3", docs_rows({3}, "loser"));
    fault->set_fail_rule(nullptr);
    ASSERT_TRUE(fired.load());
    if (c.loser_succeeds) {
      ASSERT_TRUE(lost) << lost.error().to_string();
      EXPECT_EQ(lost->matched, 1u);
      EXPECT_EQ(lost->n_tombstoned, 1u);
    } else {
      ASSERT_FALSE(lost);
      EXPECT_EQ(lost.error().kind(), korvel::error::KorvelError::Kind::Conflict);
      EXPECT_NE(lost.error().message().find("was undone"), std::string::npos) << lost.error().message();
      // Tried again, it sees the winner's table: nothing matches any more.
      auto again = st::mutations::update_where(loser, "k = 3", docs_rows({3}, "loser"));
      ASSERT_FALSE(again);
      EXPECT_EQ(again.error().kind(), korvel::error::KorvelError::Kind::Cardinality);
    }
    auto fresh = open_on(local_provider(dir.path()), false);
    EXPECT_EQ(count_matching(fresh, "1 = 1"), c.rows_left);
    EXPECT_EQ(count_matching(fresh, "k = 3"), c.k3_body_left ? 1u : 0u);
    if (c.k3_body_left) EXPECT_EQ(count_matching(fresh, std::string("body = '") + c.k3_body_left + "'"), 1u);
    EXPECT_EQ(count_matching(fresh, "body LIKE '%loser%'"), c.loser_succeeds && !c.loser_deletes ? 1u : 0u);
    EXPECT_EQ(count_matching(fresh, "k = 103"), c.winner_key == 103 ? 1u : 0u);
    EXPECT_TRUE(st::wal::WalStore(fault).list_wal_ids()->empty());
  }
}

// An update that undoes itself and fails half-way through the undo stays pending; the
// recovery that finishes it completes the undo, not the update.
TEST(MutationsLostTarget, AnInterruptedUndoIsFinishedByRecovery) {
  korvel::testing::TempDir dir;
  auto fault = std::make_shared<FaultStorageProvider>(local_provider(dir.path()));
  auto loser = open_on(fault, true);
  ASSERT_TRUE(st::writer::append(loser, docs_rows(range(0, 10))));
  auto winner = open_on(local_provider(dir.path()), false);
  std::atomic<bool> fired{false};
  std::atomic<int> sidecar_puts{0};
  fault->set_fail_rule([&](const StorageRequest& r) -> std::optional<korvel::storage::StorageError> {
    const bool put = r.op == StorageOp::PutAtomic || r.op == StorageOp::PutIfMatch || r.op == StorageOp::PutOverwrite;
    if (!put) return std::nullopt;
    if (r.key.find("wal/mutations/") != std::string_view::npos && r.key.ends_with(".json") && !fired.exchange(true)) {
      auto won = st::mutations::update_where(winner, "k = 3", docs_rows({103}, "winner"));
      EXPECT_TRUE(won) << won.error().to_string();
    }
    // The first sidecar write is the lost target's, the second the undo's own rows.
    if (r.key.find(".tombstones") != std::string_view::npos && ++sidecar_puts == 2)
      return korvel::storage::StorageError::permanent(std::string(r.key), "injected");
    return std::nullopt;
  });
  auto lost = st::mutations::update_where(loser, "k = 3", docs_rows({3}, "loser"));
  fault->set_fail_rule(nullptr);
  ASSERT_FALSE(lost);
  EXPECT_NE(lost.error().message().find("is pending"), std::string::npos) << lost.error().message();
  auto docs = st::wal::WalStore(fault).list_wal_ids();
  ASSERT_TRUE(docs && docs->size() == 1u);
  EXPECT_TRUE(st::wal::WalStore(fault).read(docs->front())->first.rolled_back);

  auto recovered = st::mutations::scan_and_recover(loser.inner(), std::chrono::seconds(60),
                                                   st::mutations::owner_of(*loser.inner()));
  ASSERT_TRUE(recovered);
  EXPECT_EQ(recovered->completed, 1u);
  auto fresh = open_on(local_provider(dir.path()), false);
  EXPECT_EQ(count_matching(fresh, "1 = 1"), 10u);
  EXPECT_EQ(count_matching(fresh, "k = 3"), 0u);
  EXPECT_EQ(count_matching(fresh, "k = 103"), 1u);
  EXPECT_EQ(count_matching(fresh, "body LIKE '%loser%'"), 0u);
}

}  // namespace
}  // namespace mutationstest
