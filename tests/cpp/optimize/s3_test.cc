// optimize on S3 (moto on loopback): seals, the fenced commit and the upload of merged
// superfiles over a store whose etags and conditional writes are the S3 protocol's. The
// delete process racing an optimize process runs in optimize_test.cc on the serial moto
// server, since the ordinary one does not decide conditional puts atomically.
#include <gtest/gtest.h>

#include "mutations/mutations_support.h"
#include "support/moto_storage.h"
#include "supertable/mutations/requests.h"
#include "supertable/optimize/compact/merge_job.h"
#include "supertable/optimize/optimize.h"
#include "supertable/table/supertable.h"
#include "supertable/writer/append.h"

namespace optimizetest {
namespace {

using namespace mutationstest;
namespace st = korvel::supertable;

TEST(OptimizeS3, CompactsOnMotoKeepingDeletes) {
  auto storage = korvel::testing::moto_storage("optimize-" + st::manifest::Uuid::new_v4().to_string());
  if (!storage) GTEST_SKIP() << "moto is not available";
  auto options = catalog::build_options(
      docs_schema(), catalog::index_spec::IndexSpec{}.fts(catalog::index_spec::FtsField::make("body")), storage, nullptr);
  ASSERT_TRUE(options) << options.error().to_string();
  auto t = st::table::Supertable::create(*options);
  ASSERT_TRUE(t) << t.error().to_string();
  for (int64_t i = 0; i < 8; ++i) ASSERT_TRUE(st::writer::append(*t, docs_rows(range(10 * i, 10 * i + 10))));
  ASSERT_TRUE(st::mutations::delete_where(*t, "k % 5 = 0"));

  st::optimize::CompactOptions o;
  o.settings.min_superfiles_for_merge = 2;
  auto r = st::optimize::optimize(*t, o);
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->table.committed, 1u);

  auto other = st::table::Supertable::open(*options);
  ASSERT_TRUE(other);
  auto listed = st::optimize::compact::listed_superfiles(*other->current());
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->size(), 1u);
  EXPECT_EQ(count_matching(*other, "1 = 1"), 64u);
  EXPECT_EQ(count_matching(*other, "k % 5 = 0"), 0u);
  ASSERT_TRUE(st::mutations::delete_where(*other, "k = 1"));
  EXPECT_EQ(count_matching(*t, "1 = 1"), 63u);
}

}  // namespace
}  // namespace optimizetest
