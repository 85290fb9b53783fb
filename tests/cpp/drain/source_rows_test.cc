// The row directory of a single-subsection region: rows come back in local row order
// without the deleted ones, and a directory that names a document twice, or one past
// the superfile's documents, is refused instead of losing a row silently.
#include <gtest/gtest.h>

#include "supertable/drain/cell_rows.h"

namespace korvel::draintest {
namespace {

namespace st = supertable;
using Row = st::drain::Row;

std::vector<Row> rows_named(std::initializer_list<uint32_t> locals) {
  std::vector<Row> out;
  for (uint32_t l : locals) {
    Row r;
    r.local_row_id = l;
    r.stable_id = 100 + l;
    out.push_back(r);
  }
  return out;
}

TEST(DrainSourceRows, RowDirectoryInLocalOrderOrRefused) {
  const auto none = [](uint32_t) { return false; };
  auto ok = st::drain::rows_in_local_order(rows_named({3, 0, 2, 1}), 4, [](uint32_t l) { return l == 2; });
  ASSERT_TRUE(ok) << ok.error().to_string();
  std::vector<uint32_t> order;
  for (const auto& r : *ok) order.push_back(r.local_row_id);
  EXPECT_EQ(order, (std::vector<uint32_t>{0, 1, 3}));
  // A range of the rows: its own order, and the same refusals inside it.
  auto tail = st::drain::rows_in_local_order(rows_named({3, 2}), 4, none, {2, UINT64_MAX});
  ASSERT_TRUE(tail) << tail.error().to_string();
  ASSERT_EQ(tail->size(), 2u);
  EXPECT_EQ((*tail)[0].local_row_id, 2u);
  auto twice = st::drain::rows_in_local_order(rows_named({2, 2}), 4, none, {2, UINT64_MAX});
  ASSERT_FALSE(twice);
  EXPECT_NE(twice.error().to_string().find("local doc id 2 appears twice"), std::string::npos);

  struct Case {
    std::vector<Row> rows;
    std::function<bool(uint32_t)> deleted;
    const char* text;
  };
  const Case cases[] = {
      {rows_named({0, 1, 1, 2}), none, "superfile store: IVF maintenance: local doc id 1 appears twice (4 ids)"},
      {rows_named({0, 4, 1}), none, "superfile store: IVF maintenance: local doc id 4 out of range (4 ids)"},
      // A deleted document does not excuse an id past the end.
      {rows_named({0, 4}), [](uint32_t) { return true; },
       "superfile store: IVF maintenance: local doc id 4 out of range (4 ids)"},
  };
  for (const auto& c : cases) {
    auto r = st::drain::rows_in_local_order(c.rows, 4, c.deleted);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().to_string(), c.text);
  }
}

}  // namespace
}  // namespace korvel::draintest
