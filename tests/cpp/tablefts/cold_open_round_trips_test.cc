// Sequential storage round trips and requests of a table's open in a fresh process,
// counted by the connection's simulated-latency provider: what a user's first answer pays
// before the query starts. The write-ahead log is listed once (recovery, the sweep and
// the orphan check share it) and beside the commit pointer, not after the manifest; the
// first query then takes the pointer the open read as fresh. Through `open_table`, the
// open returns once the list is read and a first search's reads overlap its last ones:
// connect, open and first answer are counted as one chain.
#include <arrow/api.h>
#include <gtest/gtest.h>

#include <fstream>
#include <thread>
#include <optional>
#include <string>
#include <vector>

#include "catalog/catalog_document.h"
#include "catalog/connection.h"
#include "storage/latency/simulated_latency_provider.h"
#include "supertable/optimize/optimize.h"
#include "supertable/query/fts/table_ops.h"
#include "supertable/manifest/pointer_file.h"
#include "supertable/query/vector/requests.h"
#include "supertable/query/vector/table_search.h"
#include "supertable/table/companion_head.h"
#include "supertable/table/companion_options.h"
#include "support/temp_dir.h"

namespace korvel::tablefts {
namespace {

namespace fts = supertable::query::fts;
using catalog::ConnectOptions;

std::shared_ptr<arrow::RecordBatch> open_docs(size_t batch) {
  arrow::LargeStringBuilder bodies;
  for (size_t i = 0; i < 200; ++i)
    EXPECT_TRUE(bodies.Append("apple filler " + std::to_string(i % 7) + " batch" + std::to_string(batch)).ok());
  auto schema = arrow::schema({arrow::field("body", arrow::large_utf8())});
  return arrow::RecordBatch::Make(schema, 200, {bodies.Finish().ValueOrDie()});
}

struct OpenCounts {
  storage::latency::RequestCounts open, query;
};

// Connect and open at 150 ms a request (long enough that requests issued together
// overlap on a busy machine); then, for "docs", one BM25 top-10, counted apart.
OpenCounts count_cold_open(const std::string& root, const std::filesystem::path& cache,
                           const std::string& name = "docs") {
  OpenCounts out;
  auto conn = catalog::connect_with(
      root, ConnectOptions::make().with_storage_option("simulated_latency_ms", "150").with_cache_dir(cache));
  EXPECT_TRUE(conn) << conn.error().to_string();
  if (!conn) return out;
  const auto& requests = conn->inner()->simulated_requests;
  auto table = conn->open_table_handle(name);
  EXPECT_TRUE(table) << table.error().to_string();
  if (!table || !requests) return out;
  out.open = requests->counts();
  requests->reset_counts();
  if (name != "docs") return out;
  fts::Bm25Request req;
  req.column = "body";
  req.query = "apple";
  req.k = 10;
  auto got = fts::bm25_search(*table, req);
  EXPECT_TRUE(got) << got.error().to_string();
  out.query = requests->counts();
  return out;
}

TEST(TableFtsColdOpen, TheOpenListsTheLogOnceBesideThePointer) {
  korvel::testing::TempDir dir;
  const std::string root = (dir.path() / "cat").string();
  {
    auto c = catalog::connect(root);
    ASSERT_TRUE(c) << c.error().to_string();
    auto t = c->create_table("docs", open_docs(0)->schema(),
                             catalog::index_spec::IndexSpec{}.fts(catalog::index_spec::FtsField::make("body")));
    ASSERT_TRUE(t) << t.error().to_string();
    for (size_t i = 0; i < 4; ++i) ASSERT_TRUE(t->append(open_docs(i)));
  }
  const auto counts = count_cold_open(root, dir.path() / "cache");
  // The catalog document, then the commit pointer with the log's one listing, the
  // manifest list, its part.
  EXPECT_EQ(counts.open.sequential_round_trips, 4u);
  EXPECT_EQ(counts.open.requests, 5u);
  EXPECT_GE(counts.open.max_in_flight, 2u);
  // The query's own reads only: the pointer the open read is fresh and the list carries
  // the term index's root, so the one slice of the four appends' merged segment is all it
  // reads (the pieces of these small superfiles it needs are inline in the part).
  EXPECT_EQ(counts.query.sequential_round_trips, 1u);
  EXPECT_EQ(counts.query.requests, 1u);
}

constexpr int kDim = 16;

// A vector table of `appends` x 64 rows, optimized when asked.
void make_vecs_table(const std::string& root, int appends, bool optimized) {
  auto c = catalog::connect(root);
  ASSERT_TRUE(c) << c.error().to_string();
  auto schema = arrow::schema({arrow::field("emb", arrow::fixed_size_list(arrow::float32(), kDim))});
  auto t = c->create_table("vecs", schema,
                           catalog::index_spec::IndexSpec{}.vector("emb", kDim, catalog::index_spec::Metric::L2Sq));
  ASSERT_TRUE(t) << t.error().to_string();
  for (int a = 0; a < appends; ++a) {
    auto values = std::make_shared<arrow::FloatBuilder>();
    arrow::FixedSizeListBuilder lists(arrow::default_memory_pool(), values, kDim);
    for (int r = 0; r < 64; ++r) {
      ASSERT_TRUE(lists.Append().ok());
      for (int d = 0; d < kDim; ++d) ASSERT_TRUE(values->Append(static_cast<float>((r * 7 + d + a * 3) % 11)).ok());
    }
    ASSERT_TRUE(t->append(arrow::RecordBatch::Make(schema, 64, {lists.Finish().ValueOrDie()})));
  }
  if (!optimized) return;
  auto o = supertable::optimize::default_options(*t->local_handle());
  o.settings.min_fill_percent = 0;
  auto done = t->optimize(o);
  ASSERT_TRUE(done) << done.error().to_string();
}

// A vector table's open reads its pointer and list once (the catalog's read of them,
// for the recorded vector settings, is the one the open starts from) with its log's
// listing beside the list; the catalog entry names the companion's prefix, so the
// companion's pointer goes out beside the table's, and its list and log listing beside
// the table's list (the companion has no part yet); then the table's part, beside the
// companion's pointer read again (the first read went out before the table's pointer
// was in). Before: the companion's pointer waited for the table's list and its list for
// its pointer, 5 round trips.
TEST(TableFtsColdOpen, AVectorTableReadsItsHeadOnce) {
  korvel::testing::TempDir dir;
  const std::string root = (dir.path() / "cat").string();
  make_vecs_table(root, 1, false);
  const auto counts = count_cold_open(root, dir.path() / "cache", "vecs");
  EXPECT_EQ(counts.open.sequential_round_trips, 4u);
  EXPECT_EQ(counts.open.requests, 9u);
}

// The requests a count was made of, one a line, for a failure's message.
std::string listed(const std::vector<std::string>& made) {
  std::string out = "requests (depth, operation, key):";
  for (const auto& r : made) out += "\n  " + r;
  return out;
}

// Connect, `open_table` and `first` on the table at 150 ms a request, counted as one
// chain from the connect; `made`, when given, receives the requests counted.
template <class F>
storage::latency::RequestCounts count_first_answer(const std::string& root, const std::filesystem::path& cache,
                                                   const std::string& name, F first,
                                                   std::vector<std::string>* made = nullptr) {
  auto conn = catalog::connect_with(
      root, ConnectOptions::make().with_storage_option("simulated_latency_ms", "150").with_cache_dir(cache));
  EXPECT_TRUE(conn) << conn.error().to_string();
  if (!conn || !conn->inner()->simulated_requests) return {};
  auto table = conn->open_table(name);
  EXPECT_TRUE(table) << table.error().to_string();
  if (!table) return {};
  first(*table);
  const auto& requests = conn->inner()->simulated_requests;
  const auto counts = requests->counts();
  if (made) *made = requests->requests_made();
  return counts;
}

void make_docs_table(const std::string& root, size_t appends, bool optimized) {
  auto c = catalog::connect(root);
  ASSERT_TRUE(c) << c.error().to_string();
  auto t = c->create_table("docs", open_docs(0)->schema(),
                           catalog::index_spec::IndexSpec{}.fts(catalog::index_spec::FtsField::make("body")));
  ASSERT_TRUE(t) << t.error().to_string();
  for (size_t i = 0; i < appends; ++i) ASSERT_TRUE(t->append(open_docs(i)));
  if (!optimized) return;
  auto o = supertable::optimize::default_options(*t->local_handle());
  o.settings.min_fill_percent = 0;
  auto done = t->optimize(o);
  ASSERT_TRUE(done) << done.error().to_string();
}

// The catalog document, the commit pointer, the list (which carries the term index's
// root); then the manifest part and the log's listing beside the query's slices
// (open_table has returned by then). The superfiles' pieces the search reads are inline
// in the part. Before: the part, then the root, then the slices after the list (6 round
// trips; 10 and 7 requests, the first search reading the pointer again).
TEST(TableFtsColdOpen, AFirstSearchReadsItsSlicesBesideTheOpensPart) {
  for (const bool optimized : {false, true}) {
    SCOPED_TRACE(optimized ? "optimized" : "as appended");
    korvel::testing::TempDir dir;
    const std::string root = (dir.path() / "cat").string();
    make_docs_table(root, 6, optimized);
    std::vector<std::string> made;
    const auto counts = count_first_answer(root, dir.path() / "cache", "docs", [](const catalog::table::SharedTable& t) {
      fts::Bm25Request req;
      req.column = "body";
      req.query = "apple batch2";
      req.k = 10;
      auto got = t.bm25_search(req);
      ASSERT_TRUE(got) << got.error().to_string();
      size_t rows = 0;
      for (const auto& b : *got) rows += b->num_rows();
      EXPECT_EQ(rows, 10u);
    }, &made);
    EXPECT_EQ(counts.sequential_round_trips, 4u) << listed(made);
    // Three reads, the part and the listing, and one slice per segment (six appends leave
    // three: the first four merged into one; one after optimize).
    EXPECT_EQ(counts.requests, optimized ? 6u : 8u) << listed(made);
  }
}

// Rewrites the companion prefix the catalog entry of "vecs" records (none: the entry an
// older writer leaves), as a plain file write of the catalog document.
void set_recorded_companion_prefix(const std::string& root, std::optional<std::string> prefix) {
  const auto path = std::filesystem::path(root) / "_catalog" / "current";
  std::ifstream in(path);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto body = catalog::manifest::decode_catalog(text);
  ASSERT_TRUE(body) << body.error();
  ASSERT_TRUE(body->tables.at("vecs").vector_index_prefix) << "create_table records the companion's prefix";
  body->tables.at("vecs").vector_index_prefix = std::move(prefix);
  auto out = catalog::manifest::encode_catalog(*body);
  ASSERT_TRUE(out) << out.error();
  std::ofstream(path, std::ios::trunc) << *out;
}

// Connect, open and a first vector top-10 after optimize, one chain: the catalog
// document; the table's pointer beside the companion's (the entry names its prefix);
// both lists beside both logs' listings; the table's part beside the companion's vector
// state and centroid section (named by its list, read with their sizes) and the
// companion's pointer read again, now after the table's. These small
// cells are inline in the state's entries, so the search reads no superfile and no more
// of the section. Before: 7 round trips, 11 requests (the companion's pointer beside the
// table's part, the section after the state, its size lookup beside its read).
//
// Without the prefix in the entry (written by an older version) or with one that the
// list does not name, the companion's reads start once the table's list is in: its
// pointer beside the part, then its list, then the state beside the section; the answer
// is the same.
TEST(TableFtsColdOpen, AVectorSearchAfterOptimizeCountsTheOpenWithIt) {
  struct Case {
    const char* name;
    std::optional<std::optional<std::string>> recorded;  // unset: as create_table wrote it
    uint64_t round_trips, requests;
  };
  const std::string elsewhere = "_korvel_00000000-0000-4000-8000-000000000000_vector_index";
  const std::vector<Case> cases = {
      {"as created", std::nullopt, 4, 11},
      {"no prefix recorded", std::optional<std::string>{}, 6, 10},
      // The reads under the other prefix find no pointer there: one more request.
      {"another prefix recorded", elsewhere, 6, 11},
  };
  std::optional<std::vector<float>> first_scores;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    korvel::testing::TempDir dir;
    const std::string root = (dir.path() / "cat").string();
    make_vecs_table(root, 4, true);
    if (c.recorded) set_recorded_companion_prefix(root, *c.recorded);
    std::vector<float> scores;
    const auto counts = count_first_answer(root, dir.path() / "cache", "vecs", [&](const catalog::table::SharedTable& t) {
      supertable::query::vector::VectorRequest req;
      req.column = "emb";
      req.query.assign(kDim, 1.0f);
      req.k = 10;
      auto got = t.vector_search(req);
      ASSERT_TRUE(got) << got.error().to_string();
      for (const auto& b : *got) {
        auto score = std::dynamic_pointer_cast<arrow::FloatArray>(b->GetColumnByName("score"));
        ASSERT_TRUE(score);
        for (int64_t i = 0; i < score->length(); ++i) scores.push_back(score->Value(i));
      }
    });
    // The same scores in the same order (the tables are built alike; their ids differ).
    EXPECT_EQ(scores.size(), 10u);
    if (!first_scores) first_scores = scores;
    EXPECT_EQ(scores, *first_scores);
    EXPECT_EQ(counts.sequential_round_trips, c.round_trips);
    EXPECT_EQ(counts.requests, c.requests);
  }
}


// The companion's reads that go out beside the table's pointer (the catalog entry names
// its prefix) are read before that pointer: a delete that finishes in between leaves the
// table hiding its rows while the companion read holds them without their ids. The open
// uses those reads only when the companion's pointer, read again once the table's is in,
// has not moved. Before: every deleted row came back from the companion's cells.
TEST(TableFtsColdOpen, CompanionReadsFromBeforeTheTablesPointerAreNotPairedWithANewerTable) {
  korvel::testing::TempDir dir;
  const std::string root = (dir.path() / "cat").string();
  make_vecs_table(root, 4, true);
  auto conn = catalog::connect(root);
  ASSERT_TRUE(conn) << conn.error().to_string();
  auto t = conn->open_table("vecs");
  ASSERT_TRUE(t) << t.error().to_string();
  auto local = t->local_handle();
  ASSERT_TRUE(local);
  auto options = *local->inner()->options();
  // The first search takes the open's reads as fresh, as a first search of an open does.
  options.refresh_policy.every = std::chrono::hours(1);
  const auto prefix = supertable::table::recorded_companion_prefix(*local->current());
  ASSERT_TRUE(prefix);
  ASSERT_TRUE(local->inner()->hidden_index());

  // The companion's reads go out first (as the catalog's open starts them), and are in
  // before the delete, which commits the table's tombstones, then the companion's ids.
  auto ahead = supertable::table::CompanionHead::start(options.storage, *prefix, bool(options.open_recovery));
  std::this_thread::sleep_for(std::chrono::seconds(1));
  auto deleted = t->delete_where("true");
  ASSERT_TRUE(deleted) << deleted.error().to_string();
  ASSERT_GT(deleted->matched, 0u);

  // Then the table's pointer and list, and the open from them with the companion's reads.
  const auto read_at = std::chrono::steady_clock::now();
  auto pointer = supertable::manifest::read_pointer(*options.storage);
  ASSERT_TRUE(pointer && *pointer);
  auto list = options.storage->get((**pointer).pointer.manifest_uri);
  ASSERT_TRUE(list);
  supertable::table::Supertable::Head head{(**pointer).pointer, list->bytes, read_at, nullptr, nullptr, ahead};
  auto opened = supertable::table::Supertable::open(options, std::move(head));
  ASSERT_TRUE(opened) << opened.error().to_string();
  supertable::query::vector::VectorRequest req;
  req.column = "emb";
  req.query.assign(kDim, 1.0f);
  req.k = 10;
  auto got = supertable::query::vector::vector_search(*opened, req);
  ASSERT_TRUE(got) << got.error().to_string();
  size_t rows = 0;
  for (const auto& b : *got) rows += b->num_rows();
  EXPECT_EQ(rows, 0u) << "deleted rows came back";
}

}  // namespace
}  // namespace korvel::tablefts
