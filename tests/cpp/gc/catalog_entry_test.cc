// The maintenance entries of the catalog's table interface on a memory and a local
// catalog: the memory table has no storage to sweep or assess.
#include <arrow/api.h>
#include <gtest/gtest.h>

#include "catalog/connection.h"
#include "catalog/table.h"
#include "support/temp_dir.h"

namespace korvel::gctest {
namespace {

using catalog::index_spec::FtsField;
using catalog::index_spec::IndexSpec;

TEST(GcCatalogTable, GcAndStalenessThroughTheTableInterface) {
  testing::TempDir dir;
  const auto schema = arrow::schema({arrow::field("body", arrow::large_utf8())});
  arrow::LargeStringBuilder b;
  ASSERT_TRUE(b.Append("a fox").ok());
  auto batch = arrow::RecordBatch::Make(schema, 1, {b.Finish().ValueOrDie()});
  // The memory catalog runs first, and a failed ASSERT returns from the whole test, so the local
  // catalog is then not tried.
  for (const std::string uri : {std::string("memory://"), (dir.path() / "cat").string()}) {
    auto conn = catalog::connect(uri);
    ASSERT_TRUE(conn) << conn.error().to_string();
    auto t = conn->create_table("notes", schema, IndexSpec{}.fts(FtsField::make("body")));
    ASSERT_TRUE(t) << t.error().to_string();
    ASSERT_TRUE(t->append(batch));
    // All three calls are made before the branch, so both catalogs get the same requests in the
    // same order and only the expected results differ. Grace 0 asks for a sweep with no waiting
    // age.
    auto swept = t->gc(supertable::gc::Grace{0});
    auto staleness = t->index_staleness({});
    auto plan = t->reindex_plan({});
    if (uri == "memory://") {
      // The error may be read only once the result is known to hold one, hence ASSERT here and
      // EXPECT after it.
      ASSERT_FALSE(swept);
      EXPECT_EQ(swept.error().to_string(), "gc requires a storage backend");
      ASSERT_FALSE(staleness);
      EXPECT_EQ(staleness.error().to_string(), "reindex requires a storage backend");
      EXPECT_FALSE(plan);
      continue;
    }
    ASSERT_TRUE(swept) << swept.error().to_string();
    EXPECT_EQ(swept->delete_errors, 0u);
    ASSERT_TRUE(staleness) << staleness.error().to_string();
    // The single append of one row is the only commit with data, so one superfile is counted.
    EXPECT_EQ(staleness->superfiles, 1u);
    EXPECT_TRUE(staleness->is_current);
    ASSERT_TRUE(plan);
    // An index reported as current must leave nothing to rebuild.
    EXPECT_TRUE(plan->empty());
  }
}

}  // namespace
}  // namespace korvel::gctest
