// Sequential storage round trips of a cold BM25 search over a table of many superfiles,
// counted by the connection's simulated-latency provider on a freshly opened table: every
// superfile's postings and lengths must come in one wave, whatever the number of
// superfiles, so a change that makes one superfile's reads wait on another's fails here.
#include <arrow/api.h>
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "catalog/connection.h"
#include "storage/latency/simulated_latency_provider.h"
#include "supertable/query/fts/table_ops.h"
#include "support/temp_dir.h"

namespace korvel::tablefts {
namespace {

namespace fts = supertable::query::fts;
using catalog::ConnectOptions;

constexpr size_t kSuperfiles = 24;  // more than any fan-out window sized by cores
constexpr size_t kDocs = 3000;      // postings too long to be kept inline in the term index

std::shared_ptr<arrow::RecordBatch> cold_docs(size_t batch) {
  arrow::LargeStringBuilder bodies;
  for (size_t i = 0; i < kDocs; ++i) {
    std::string body = "common filler words " + std::to_string(i % 7) + " batch" + std::to_string(batch);
    if (i % 5 == 0) body += " apple";
    if (i % 9 == 0) body += " pear";
    EXPECT_TRUE(bodies.Append(body).ok());
  }
  auto schema = arrow::schema({arrow::field("body", arrow::large_utf8())});
  return arrow::RecordBatch::Make(schema, kDocs, {bodies.Finish().ValueOrDie()});
}

std::set<std::string> ids_of(const fts::Batches& batches) {
  std::set<std::string> out;
  for (const auto& b : batches) {
    auto ids = b->GetColumnByName("_id");
    for (int64_t i = 0; ids && i < ids->length(); ++i) out.insert(ids->GetScalar(i).ValueOrDie()->ToString());
  }
  return out;
}

class TableFtsColdRoundTrips : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = catalog::connect(root());
    ASSERT_TRUE(c) << c.error().to_string();
    auto t = c->create_table("docs", cold_docs(0)->schema(),
                             catalog::index_spec::IndexSpec{}.fts(catalog::index_spec::FtsField::make("body")));
    ASSERT_TRUE(t) << t.error().to_string();
    for (size_t i = 0; i < kSuperfiles; ++i) ASSERT_TRUE(t->append(cold_docs(i)));
  }
  std::string root() const { return (dir_.path() / "cat").string(); }

  korvel::testing::TempDir dir_;
};

struct ColdCase {
  const char* query;
  fts::MatchMode mode;
  bool disk_cache;
};

TEST_F(TableFtsColdRoundTrips, EverySuperfileIsReadInOneWave) {
  const ColdCase cases[] = {
      {"apple", fts::MatchMode::Or, true},
      {"apple pear", fts::MatchMode::Or, true},
      {"apple pear", fts::MatchMode::And, true},
      {"apple", fts::MatchMode::Or, false},  // readers kept in memory instead of a disk cache
  };
  size_t run = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.query) + (c.mode == fts::MatchMode::And ? " (and)" : " (or)") +
                 (c.disk_cache ? ", disk cache" : ", memory readers"));
    fts::Bm25Request req;
    req.column = "body";
    req.query = c.query;
    req.k = 10;
    req.mode = c.mode;
    auto plain = catalog::connect(root());
    ASSERT_TRUE(plain);
    auto plain_table = plain->open_table_handle("docs");
    ASSERT_TRUE(plain_table);
    auto expected = fts::bm25_search(*plain_table, req);
    ASSERT_TRUE(expected) << expected.error().to_string();

    // A long delay keeps every request of one wave starting before any of it ends, even
    // on a busy machine.
    auto options = ConnectOptions::make().with_storage_option("simulated_latency_ms", "50");
    if (c.disk_cache) options = std::move(options).with_cache_dir(dir_.path() / ("cache" + std::to_string(run++)));
    auto conn = catalog::connect_with(root(), std::move(options));
    ASSERT_TRUE(conn) << conn.error().to_string();
    auto table = conn->open_table_handle("docs");
    ASSERT_TRUE(table) << table.error().to_string();
    const auto& requests = conn->inner()->simulated_requests;
    ASSERT_TRUE(requests);
    requests->reset_counts();
    auto got = fts::bm25_search(*table, req);
    ASSERT_TRUE(got) << got.error().to_string();
    EXPECT_EQ(ids_of(*got), ids_of(*expected));
    EXPECT_FALSE(ids_of(*got).empty());
    const auto counts = requests->counts();
    // The commit pointer, the term index's root, its slices, then every superfile's
    // postings and document lengths together.
    EXPECT_LE(counts.sequential_round_trips, 4u) << counts.requests << " requests";
    EXPECT_GE(counts.max_in_flight, kSuperfiles);
  }
}

}  // namespace
}  // namespace korvel::tablefts
