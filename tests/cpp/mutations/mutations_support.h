// Shared pieces of the delete and update tests: a catalog (local, or s3:// on the serial
// moto server) with one table "docs" (k int64, body large_utf8 with a full-text index)
// and readers that look at the table through a fresh connection, as another process
// would.
#pragma once
#include <arrow/api.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "catalog/connection.h"
#include "catalog/table.h"
#include "runtime_metrics/io.h"
#include "storage/local_fs/local_fs_storage_provider.h"
#include "support/catalog_connect.h"
#include "support/moto_storage.h"
#include "support/temp_dir.h"
#include "supertable/query/sql/id_scan.h"
#include "supertable/table/supertable.h"
#include "supertable/table/supertable_reader.h"
#include "supertable/wal/wal_store.h"
#include "utils/log.h"

namespace mutationstest {

using namespace korvel;

inline std::shared_ptr<storage::StorageProvider> local_provider(const std::filesystem::path& root) {
  auto p = storage::local_fs::LocalFsStorageProvider::new_with_meter(root, runtime_metrics::io::UsageMeter::create());
  EXPECT_TRUE(p.has_value());
  return *p;
}

// "local" for a directory on disk, "moto" for a prefix on the serial moto server.
inline std::shared_ptr<storage::StorageProvider> provider_for(const std::string& kind, const std::string& where) {
  if (kind == "moto") return korvel::testing::serial_moto_storage(where);
  return local_provider(where);
}

inline std::shared_ptr<arrow::Schema> docs_schema() {
  return arrow::schema({arrow::field("k", arrow::int64()), arrow::field("body", arrow::large_utf8())});
}

// A handle on "docs" straight over a provider (no catalog), created or opened as it stands.
inline Result<supertable::table::Supertable, std::string> open_docs_table(
    const std::shared_ptr<storage::StorageProvider>& storage, bool create) {
  auto options = catalog::build_options(
      docs_schema(), catalog::index_spec::IndexSpec{}.fts(catalog::index_spec::FtsField::make("body")), storage, nullptr);
  if (!options) return unexpected(options.error().to_string());
  auto t = create ? supertable::table::Supertable::create(*options) : supertable::table::Supertable::open(*options);
  if (!t) return unexpected(t.error().to_string());
  return std::move(*t);
}

// One line "<op> <n> <word>" of a child process's log; `text` is the line as written.
struct LogLine {
  std::string op;
  int64_t n = 0;
  std::string word;
  std::string text;
};

inline std::vector<LogLine> log_lines(const std::filesystem::path& path) {
  std::vector<LogLine> out;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream l(line);
    LogLine e;
    l >> e.op >> e.n >> e.word;
    e.text = line;
    out.push_back(std::move(e));
  }
  return out;
}

// Rows k with body "word<k % 7> row<k>".
inline std::shared_ptr<arrow::RecordBatch> docs_rows(const std::vector<int64_t>& ks, const std::string& tag = "orig") {
  arrow::Int64Builder kb;
  arrow::LargeStringBuilder bb;
  for (auto k : ks) {
    EXPECT_TRUE(kb.Append(k).ok());
    EXPECT_TRUE(bb.Append("word" + std::to_string(k % 7) + " " + tag + " row" + std::to_string(k)).ok());
  }
  return arrow::RecordBatch::Make(docs_schema(), static_cast<int64_t>(ks.size()), {*kb.Finish(), *bb.Finish()});
}

inline std::vector<int64_t> range(int64_t from, int64_t to) {
  std::vector<int64_t> out;
  for (int64_t k = from; k < to; ++k) out.push_back(k);
  return out;
}

inline std::string catalog_uri(const korvel::testing::TempDir& dir) { return dir.path().string() + "/cat"; }

// Creates "docs" and appends each batch as its own commit.
inline catalog::table::SharedTable make_docs(const std::string& uri, const std::vector<std::vector<int64_t>>& batches) {
  auto conn = korvel::testing::connect_catalog(uri);
  EXPECT_TRUE(conn) << conn.error().to_string();
  auto t = conn->create_table("docs", docs_schema(), catalog::index_spec::IndexSpec{}.fts(
                                                         catalog::index_spec::FtsField::make("body")));
  EXPECT_TRUE(t) << t.error().to_string();
  for (const auto& b : batches) {
    auto r = t->append(docs_rows(b));
    EXPECT_TRUE(r) << r.error().to_string();
  }
  return *t;
}

// The int64 values of the first column of a query, sorted, from a fresh connection.
inline std::vector<int64_t> query_ints(const std::string& uri, const std::string& sql) {
  auto conn = korvel::testing::connect_catalog(uri);
  EXPECT_TRUE(conn) << conn.error().to_string();
  auto r = conn->query_sql(sql);
  EXPECT_TRUE(r) << sql << ": " << r.error().to_string();
  std::vector<int64_t> out;
  if (!r) return out;
  for (const auto& b : *r) {
    auto col = std::static_pointer_cast<arrow::Int64Array>(b->column(0));
    for (int64_t i = 0; i < col->length(); ++i) out.push_back(col->Value(i));
  }
  std::sort(out.begin(), out.end());
  return out;
}

inline std::vector<int64_t> live_keys(const std::string& uri) { return query_ints(uri, "SELECT k FROM docs"); }

// The int64 values of one column of a search result, in result order.
inline std::vector<int64_t> int_column(const catalog::table::Batches& batches, const std::string& column) {
  std::vector<int64_t> out;
  for (const auto& b : batches) {
    auto col = std::static_pointer_cast<arrow::Int64Array>(b->GetColumnByName(column));
    for (int64_t i = 0; i < col->length(); ++i) out.push_back(col->Value(i));
  }
  return out;
}

// The sorted k of a full-text search's hits.
inline std::vector<int64_t> bm25_keys(const catalog::table::SharedTable& t, const std::string& query) {
  auto r = t.bm25_search({.column = "body", .query = query, .k = 1000, .projection = std::vector<std::string>{"k"}});
  EXPECT_TRUE(r) << r.error().to_string();
  auto out = r ? int_column(*r, "k") : std::vector<int64_t>{};
  std::sort(out.begin(), out.end());
  return out;
}

// What a lapse of sixty seconds would do to the killed handle's leases.
inline void lapse_leases(const std::string& table_dir) {
  korvel::supertable::wal::WalStore store(local_provider(table_dir));
  auto ids = store.list_wal_ids();
  ASSERT_TRUE(ids) << ids.error().to_string();
  for (const auto& id : *ids) {
    auto read = store.read(id);
    if (!read || !read->first.lease) continue;
    read->first.lease->expires_at = korvel::supertable::wal::state_doc::utc_now() - std::chrono::seconds(1);
    ASSERT_TRUE(store.update_with_etag(id, read->first, read->second));
  }
}

inline std::string table_dir(const std::string& uri) {
  for (const auto& e : std::filesystem::directory_iterator(uri))
    if (e.is_directory() && e.path().filename().string().rfind("docs-", 0) == 0) return e.path().string();
  ADD_FAILURE() << "no table directory under " << uri;
  return uri;
}

// The lines of the warnings logged while `body` runs.
inline std::mutex& kept_warnings_mu() {
  static std::mutex mu;
  return mu;
}
inline std::vector<std::string>& kept_warnings() {
  static std::vector<std::string> lines;
  return lines;
}
inline void keep_warning(korvel::log::Level level, std::string_view, std::string_view line) {
  std::lock_guard lk(kept_warnings_mu());
  if (level >= korvel::log::Level::Warn) kept_warnings().emplace_back(line);
}
template <class F>
std::vector<std::string> warnings_during(F&& body) {
  {
    std::lock_guard lk(kept_warnings_mu());
    kept_warnings().clear();
  }
  korvel::log::set_capture(&keep_warning);
  body();
  korvel::log::set_capture(nullptr);
  std::lock_guard lk(kept_warnings_mu());
  return kept_warnings();
}

// How many of `lines` contain `text`.
inline size_t lines_with(const std::vector<std::string>& lines, std::string_view text) {
  return static_cast<size_t>(
      std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; }));
}

// Rows of a handle's latest committed state that an SQL predicate matches.
inline size_t count_matching(const supertable::table::Supertable& t, const std::string& predicate) {
  auto reader = t.reader_strong();
  EXPECT_TRUE(reader);
  if (!reader) return 0;
  auto ids = supertable::query::sql::scan_ids_matching(*reader, predicate);
  EXPECT_TRUE(ids) << ids.error().to_string();
  return ids ? ids->size() : 0;
}

// ---- a table "vecs" of (k int64, emb fixed_size_list<float32, kDim>) ----

inline constexpr int kDim = 16;

inline std::shared_ptr<arrow::Schema> vec_schema() {
  return arrow::schema(
      {arrow::field("k", arrow::int64()), arrow::field("emb", arrow::fixed_size_list(arrow::float32(), kDim))});
}

// A normal vector seeded by k.
inline std::vector<float> vec_of(int64_t k) {
  std::vector<float> v(kDim);
  std::mt19937 rng(static_cast<uint32_t>(k));
  std::normal_distribution<float> d;
  for (auto& x : v) x = d(rng);
  return v;
}

inline std::shared_ptr<arrow::RecordBatch> vec_rows(const std::vector<int64_t>& ks) {
  arrow::Int64Builder kb;
  auto values = std::make_shared<arrow::FloatBuilder>();
  arrow::FixedSizeListBuilder lb(arrow::default_memory_pool(), values, kDim);
  for (auto k : ks) {
    EXPECT_TRUE(kb.Append(k).ok());
    EXPECT_TRUE(lb.Append().ok());
    for (float x : vec_of(k)) EXPECT_TRUE(values->Append(x).ok());
  }
  return arrow::RecordBatch::Make(vec_schema(), static_cast<int64_t>(ks.size()), {*kb.Finish(), *lb.Finish()});
}

// Creates "vecs" with an L2 vector index on "emb"; none (and a test failure) when it cannot.
inline std::optional<catalog::table::SharedTable> create_vecs(const catalog::Connection& conn) {
  auto t = conn.create_table("vecs", vec_schema(),
                             catalog::index_spec::IndexSpec{}.vector("emb", kDim, catalog::index_spec::Metric::L2Sq));
  EXPECT_TRUE(t) << t.error().to_string();
  if (!t) return std::nullopt;
  return *t;
}

// The k values of the `n` rows nearest to vec_of(k), nearest first.
inline std::vector<int64_t> nearest_keys(const catalog::table::SharedTable& t, int64_t k, uint64_t n) {
  auto r = t.vector_search({.column = "emb", .query = vec_of(k), .k = n, .projection = std::vector<std::string>{"k"}});
  EXPECT_TRUE(r) << r.error().to_string();
  return r ? int_column(*r, "k") : std::vector<int64_t>{};
}

}  // namespace mutationstest
