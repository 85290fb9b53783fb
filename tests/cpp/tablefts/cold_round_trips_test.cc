// Sequential storage round trips of a cold BM25 search, counted by the connection's
// simulated-latency provider on a freshly opened table. Over many superfiles every
// superfile's postings and lengths must come in one wave, whatever the number of
// superfiles, so a change that makes one superfile's reads wait on another's fails here.
// Over one merged superfile its document map, lengths, postings and the winners' ids must
// not wait on each other either.
#include <arrow/api.h>
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "catalog/connection.h"
#include "storage/latency/simulated_latency_provider.h"
#include "supertable/optimize/compact/compact_pass.h"
#include "supertable/manifest/term_index/term_index.h"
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

catalog::index_spec::FtsField positional_body() {
  auto f = catalog::index_spec::FtsField::make("body");
  f.positions = true;  // phrases too
  return f;
}

class TableFtsColdRoundTrips : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = catalog::connect(root());
    ASSERT_TRUE(c) << c.error().to_string();
    auto t = c->create_table("docs", cold_docs(0)->schema(),
                             catalog::index_spec::IndexSpec{}.fts(positional_body()));
    ASSERT_TRUE(t) << t.error().to_string();
    for (size_t i = 0; i < kSuperfiles; ++i) ASSERT_TRUE(t->append(cold_docs(i)));
  }
  std::string root() const { return (dir_.path() / "cat").string(); }
  // The slices the table's term-index root names.
  size_t slices() const {
    auto c = catalog::connect(root());
    EXPECT_TRUE(c);
    auto t = c->open_table("docs");
    EXPECT_TRUE(t);
    auto handle = t->local_handle();
    auto index = handle ? handle->current()->term_index() : nullptr;
    EXPECT_TRUE(index);
    size_t n = 0;
    if (index)
      for (const auto& seg : index->root().segments) n += seg.slices.size();
    return n;
  }

  korvel::testing::TempDir dir_;
};

struct ColdCase {
  const char* query;
  fts::MatchMode mode;
  bool disk_cache;
  // The commit pointer with the term index's root, its slices, then every superfile's
  // postings, document lengths, document map and stable ids together; a phrase reads its
  // positions after its postings, whose heads say where they are.
  uint64_t round_trips = 3;
};

struct ColdRun {
  std::set<std::string> expected, got;
  storage::latency::RequestCounts counts;
};

// The query on a plain connection, then on a fresh one with 50 ms a request; a long
// delay keeps every request of one wave starting before any of it ends, even on a busy
// machine.
ColdRun run_cold(const std::string& root, const ColdCase& c, const std::filesystem::path& cache_dir) {
  ColdRun out;
  fts::Bm25Request req;
  req.column = "body";
  req.query = c.query;
  req.k = 10;
  req.mode = c.mode;
  auto plain = catalog::connect(root);
  EXPECT_TRUE(plain);
  if (!plain) return out;
  auto plain_table = plain->open_table_handle("docs");
  EXPECT_TRUE(plain_table);
  if (!plain_table) return out;
  auto expected = fts::bm25_search(*plain_table, req);
  EXPECT_TRUE(expected) << expected.error().to_string();
  if (expected) out.expected = ids_of(*expected);

  // Long enough that a wave's every request starts before its first one answers, also
  // on a busy machine (at 50 ms the in-flight count fell short under load).
  auto options = ConnectOptions::make().with_storage_option("simulated_latency_ms", "150");
  if (c.disk_cache) options = std::move(options).with_cache_dir(cache_dir);
  auto conn = catalog::connect_with(root, std::move(options));
  EXPECT_TRUE(conn) << conn.error().to_string();
  if (!conn) return out;
  auto table = conn->open_table_handle("docs");
  EXPECT_TRUE(table) << table.error().to_string();
  const auto& requests = conn->inner()->simulated_requests;
  EXPECT_TRUE(requests);
  if (!table || !requests) return out;
  requests->reset_counts();
  auto got = fts::bm25_search(*table, req);
  EXPECT_TRUE(got) << got.error().to_string();
  if (got) out.got = ids_of(*got);
  out.counts = requests->counts();
  return out;
}

const ColdCase kCases[] = {
    {"apple", fts::MatchMode::Or, true},
    {"apple pear", fts::MatchMode::Or, true},
    {"apple pear", fts::MatchMode::And, true},
    {"apple", fts::MatchMode::Or, false},  // readers kept in memory instead of a disk cache
    {"\"filler words\"", fts::MatchMode::Or, true, 4},
};

std::string trace_of(const ColdCase& c) {
  return std::string(c.query) + (c.mode == fts::MatchMode::And ? " (and)" : " (or)") +
         (c.disk_cache ? ", disk cache" : ", memory readers");
}

TEST_F(TableFtsColdRoundTrips, EverySuperfileIsReadInOneWave) {
  size_t run = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(trace_of(c));
    auto r = run_cold(root(), c, dir_.path() / ("cache" + std::to_string(run++)));
    EXPECT_EQ(r.got, r.expected);
    EXPECT_FALSE(r.got.empty());
    EXPECT_LE(r.counts.sequential_round_trips, c.round_trips) << r.counts.requests << " requests";
    // Readers kept in memory read every superfile at once; through the disk cache what is
    // in flight at once is the term index's slices, every one of them (the appends'
    // segments are merged, so there are fewer slices than superfiles).
    EXPECT_GE(r.counts.max_in_flight, c.disk_cache ? slices() : kSuperfiles) << r.counts.requests << " requests";
  }
}

// After a merge into one superfile whose rows are not in document order (and whose ids
// are not one dense span): its document map and stable ids are read with its postings,
// not before or after them.
TEST_F(TableFtsColdRoundTrips, AMergedSuperfileIsReadInOneWave) {
  supertable::optimize::CompactOptions merge;
  merge.settings.min_superfiles_for_merge = 2;
  merge.settings.target_superfile_size_mb = 1024;
  {
    auto c = catalog::connect(root());
    ASSERT_TRUE(c);
    auto t = c->open_table("docs");
    ASSERT_TRUE(t) << t.error().to_string();
    auto merged = t->optimize(merge);
    ASSERT_TRUE(merged) << merged.error().to_string();
  }
  size_t run = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(trace_of(c));
    auto r = run_cold(root(), c, dir_.path() / ("merged" + std::to_string(run++)));
    EXPECT_EQ(r.got, r.expected);
    EXPECT_FALSE(r.got.empty());
    EXPECT_LE(r.counts.sequential_round_trips, c.round_trips) << r.counts.requests << " requests";
  }
}

// The term index's root is read while the pointer is checked, from the snapshot the
// handle holds: when another writer has moved the pointer meanwhile, the search must
// still answer from the new snapshot (its root, its superfile), not the held one.
TEST_F(TableFtsColdRoundTrips, AMovedPointerIsSeenDespiteTheEarlyRoot) {
  supertable::options::RefreshPolicy always;
  always.kind = supertable::options::RefreshPolicy::Kind::Always;
  auto conn = catalog::connect_with(
      root(), ConnectOptions::make().with_storage_option("simulated_latency_ms", "5").with_refresh_policy(always));
  ASSERT_TRUE(conn) << conn.error().to_string();
  auto table = conn->open_table_handle("docs");
  ASSERT_TRUE(table) << table.error().to_string();
  {
    auto writer = catalog::connect(root());
    ASSERT_TRUE(writer);
    auto t = writer->open_table("docs");
    ASSERT_TRUE(t) << t.error().to_string();
    arrow::LargeStringBuilder bodies;
    for (size_t i = 0; i < kDocs; ++i) ASSERT_TRUE(bodies.Append(i % 3 ? "filler" : "late quince").ok());
    auto schema = arrow::schema({arrow::field("body", arrow::large_utf8())});
    ASSERT_TRUE(t->append(arrow::RecordBatch::Make(schema, kDocs, {bodies.Finish().ValueOrDie()})));
  }
  for (const char* query : {"quince", "\"late quince\""}) {
    SCOPED_TRACE(query);
    fts::Bm25Request req;
    req.column = "body";
    req.query = query;
    req.k = 10;
    auto got = fts::bm25_search(*table, req);
    ASSERT_TRUE(got) << got.error().to_string();
    EXPECT_EQ(ids_of(*got).size(), 10u);
  }
}

}  // namespace
}  // namespace korvel::tablefts
