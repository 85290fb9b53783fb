// Deletes and updates of a table with a vector column: the rows leave vector search,
// replacements enter it, and every deleted or replaced id reaches the hidden vector
// index's deleted-id list (so a later drain cannot bring them back).
#include <gtest/gtest.h>

#include <random>
#include <set>

#include "mutations_support.h"
#include "supertable/mutations/recovery.h"
#include "supertable/query/sql/id_scan.h"
#include "supertable/wal/wal_store.h"
#include "supertable/table/supertable.h"
#include "supertable/table/supertable_reader.h"
#include "utils/int128.h"

namespace mutationstest {
namespace {

// Fixes the last argument of nearest_keys at 3. Callers take front() as the best match and count
// over the whole result to show that a key is absent.
std::vector<int64_t> nearest(const catalog::table::Supertable& t, int64_t k) { return nearest_keys(t, k, 3); }

TEST(MutationsVector, DeletedAndReplacedRowsLeaveVectorSearch) {
  korvel::testing::TempDir dir;
  const std::string uri = catalog_uri(dir);
  auto conn = catalog::connect(uri);
  ASSERT_TRUE(conn);
  auto t = create_vecs(*conn);
  ASSERT_TRUE(t);
  ASSERT_TRUE(t->append(vec_rows(range(0, 50))));
  ASSERT_EQ(nearest(*t, 7).front(), 7);

  // This second handle on the same table is opened before the mutations; the id scan, the hidden
  // index and recovery below all go through it.
  auto opened = conn->open_table_handle("vecs");
  ASSERT_TRUE(opened);
  const auto& handle = *opened;
  auto before = handle.reader_strong();
  ASSERT_TRUE(before);
  // The ids have to be looked up while the rows still match: after the delete and the update the
  // same predicate finds neither row.
  auto targets = korvel::supertable::query::sql::scan_ids_matching(*before, "k IN (7, 8)");
  ASSERT_TRUE(targets && targets->size() == 2);

  auto deleted = t->delete_where("k = 7");
  ASSERT_TRUE(deleted) << deleted.error().to_string();
  EXPECT_EQ(deleted->n_tombstoned, 1u);
  auto updated = t->update_where("k = 8", vec_rows({108}));
  ASSERT_TRUE(updated) << updated.error().to_string();
  EXPECT_EQ(updated->n_tombstoned, 1u);

  // Other keys may still come back for a search at 7, so the check is that 7 is absent, not that
  // the result is empty.
  const auto after7 = nearest(*t, 7);
  EXPECT_EQ(std::count(after7.begin(), after7.end(), 7), 0);
  EXPECT_EQ(nearest(*t, 108).front(), 108);
  const auto after8 = nearest(*t, 8);
  EXPECT_EQ(std::count(after8.begin(), after8.end(), 8), 0);
  // SQL must agree with vector search: of the deleted, the replaced and the new key, only 108 is
  // left.
  EXPECT_EQ(query_ints(uri, "SELECT k FROM vecs WHERE k IN (7, 8, 108)"), (std::vector<int64_t>{108}));

  const auto& hidden = handle.inner()->hidden_index();
  ASSERT_TRUE(hidden);
  auto listed = hidden->pinned_reader().hidden_deleted_ids();
  ASSERT_TRUE(listed);
  const std::set<korvel::StableId> ids((*listed)->begin(), (*listed)->end());
  // Holds for both routes: the id of row 7 came from a delete, the id of row 8 from an update.
  for (auto id : *targets) EXPECT_TRUE(ids.contains(id)) << "deleted or replaced id missing from the hidden list";

  // A finished document whose record was lost (a crash right after COMPLETE) gets its
  // record from recovery; redoing it for recorded ids writes nothing.
  namespace wal = korvel::supertable::wal;
  wal::state_doc::WalStateDoc done;
  done.wal_id = {99};
  done.state = wal::state_doc::WalState::Complete;
  done.created_at = wal::state_doc::utc_now();
  // One id the list lacks (424242) and one it already holds, so recovery has exactly one new id to
  // record.
  done.target_ids = {{424242}, {targets->front()}};
  wal::WalStore store(handle.inner()->options()->storage);
  ASSERT_TRUE(store.create(done));
  // Read before recovery, so the checks below count index writes: version + 1 means the one
  // missing id cost a single new version.
  const uint64_t version = hidden->current()->version();
  auto recovered = korvel::supertable::mutations::scan_and_recover(
      handle.inner(), std::chrono::seconds(60), korvel::supertable::mutations::owner_of(*handle.inner()));
  ASSERT_TRUE(recovered);
  EXPECT_EQ(recovered->already_complete, 1u);
  auto relisted = hidden->pinned_reader().hidden_deleted_ids();
  ASSERT_TRUE(relisted);
  EXPECT_TRUE(std::set<korvel::StableId>((*relisted)->begin(), (*relisted)->end()).contains(424242));
  EXPECT_EQ(hidden->current()->version(), version + 1);
  // By now both target ids are listed, so a second pass over the same document must leave the
  // version alone.
  ASSERT_TRUE(korvel::supertable::mutations::scan_and_recover(handle.inner(), std::chrono::seconds(60),
                                                              korvel::supertable::mutations::owner_of(*handle.inner())));
  EXPECT_EQ(hidden->current()->version(), version + 1) << "nothing new to record";
}

}  // namespace
}  // namespace mutationstest
