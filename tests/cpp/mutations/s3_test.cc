// Deletes and updates on S3 (moto on loopback): the same pipeline over a store whose
// etags and conditional writes are the S3 protocol's.
#include <gtest/gtest.h>

#include "mutations_support.h"
#include "support/moto_storage.h"
#include "supertable/mutations/requests.h"
#include "supertable/query/sql/id_scan.h"
#include "supertable/table/supertable.h"
#include "supertable/table/supertable_reader.h"
#include "supertable/wal/wal_store.h"
#include "supertable/writer/append.h"

namespace mutationstest {
namespace {

namespace st = korvel::supertable;

// Runs against one table: 30 rows go in, one delete and one update follow, and a second handle
// opened from the same options checks the result from what the store holds.
TEST(MutationsS3, DeleteAndUpdateOnMoto) {
  // A fresh UUID in the prefix keeps objects left by earlier runs out of this table.
  auto storage = korvel::testing::moto_storage("mutations-" + korvel::supertable::manifest::Uuid::new_v4().to_string());
  if (!storage) GTEST_SKIP() << "moto is not available";
  auto options = catalog::build_options(
      docs_schema(), catalog::index_spec::IndexSpec{}.fts(catalog::index_spec::FtsField::make("body")), storage, nullptr);
  ASSERT_TRUE(options) << options.error().to_string();
  auto t = st::table::Supertable::create(*options);
  ASSERT_TRUE(t) << t.error().to_string();
  ASSERT_TRUE(st::writer::append(*t, docs_rows(range(0, 30))));

  auto deleted = st::mutations::delete_where(*t, "k < 10");
  ASSERT_TRUE(deleted) << deleted.error().to_string();
  EXPECT_EQ(deleted->n_tombstoned, 10u);
  // Two rows are replaced by two rows under new keys, so the live count stays at 20 and only the
  // keys tell whether the update took effect.
  auto updated = st::mutations::update_where(*t, "k IN (20, 21)", docs_rows({120, 121}, "upd"));
  ASSERT_TRUE(updated) << updated.error().to_string();
  EXPECT_EQ(updated->n_tombstoned, 2u);

  auto other = st::table::Supertable::open(*options);
  ASSERT_TRUE(other);
  // 30 rows, less 10 deleted, less 2 replaced, plus 2 new ones gives 20.
  EXPECT_EQ(count_matching(*other, "1 = 1"), 20u);
  EXPECT_EQ(count_matching(*other, "k < 10 OR k IN (20, 21)"), 0u);
  EXPECT_EQ(count_matching(*other, "k > 100"), 2u);
  st::wal::WalStore store(storage);
  // An empty listing means both mutations removed their documents after finishing.
  EXPECT_TRUE(store.list_wal_ids()->empty());
}

}  // namespace
}  // namespace mutationstest
