// An SQL scan over a table with a term index: the candidate plan's terms are located once
// for the whole scan, each superfile fetches their postings by position and takes a
// term the index does not list for it as absent, without reading its dictionary. With
// the index missing or unloadable the scan reads the dictionaries and returns the same
// rows.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "fts_table.h"
#include "support/fault_storage_provider.h"
#include "support/temp_dir.h"
#include "supertable/query/filter/candidate_plan.h"
#include "supertable/query/fts/locations.h"
#include "supertable/query/sql/supertable_provider.h"
#include "utils/log.h"

namespace korvel::tablefts {
namespace {

namespace flt = supertable::query::filter;
namespace fts = supertable::query::fts;
namespace sql = supertable::query::sql;

std::mutex g_warn_mu;
std::vector<std::string> g_warnings;
void capture_warnings(log::Level level, std::string_view, std::string_view line) {
  if (level != log::Level::Warn) return;
  std::lock_guard l(g_warn_mu);
  g_warnings.emplace_back(line);
}
// How many captured lines carry `text`.
size_t warned(const std::string& text) {
  std::lock_guard l(g_warn_mu);
  return static_cast<size_t>(
      std::count_if(g_warnings.begin(), g_warnings.end(), [&](const auto& w) { return w.find(text) != std::string::npos; }));
}
constexpr const char* kLoadFailed = "term index load failed; routing by manifest summaries instead";

// Many distinct words give each superfile a dictionary that its open does not read.
constexpr int kRowsPerFile = 100000;
std::vector<Doc> docs_with(StableId first, const std::string& prefix, const std::string& marker) {
  std::vector<Doc> out;
  for (int i = 0; i < kRowsPerFile; ++i) {
    std::string body = "filler " + prefix + std::to_string(i) + " " + prefix + "x" + std::to_string(i * 7);
    if (i % 2500 == 0) body += " " + marker;
    out.push_back(Doc{first + i, std::move(body)});
  }
  return out;
}

// A second handle on the table, its requests going through `storage`, opening superfiles
// lazily through an empty disk cache at `cache`, so each region is its own request.
st::table::Supertable open_over(std::shared_ptr<storage::StorageProvider> storage, const std::filesystem::path& cache) {
  auto schema = arrow::schema({arrow::field("body", arrow::large_utf8()), arrow::field("n", arrow::int64())});
  st::schema::FtsConfig fts;
  fts.name = "body";
  fts.positions = true;
  auto o = st::options::SupertableOptions::make(schema, {fts}, {});
  EXPECT_TRUE(o.has_value());
  st::reader_cache::DiskCacheConfig dc;
  dc.root = cache;
  dc.mmap_cold_threshold_secs = 0;
  dc.disable_background_fill = true;
  auto store = st::reader_cache::disk::DiskCacheStore::new_unpinned(storage, dc);
  EXPECT_TRUE(store.has_value());
  if (store) o->disk_cache = *store;
  o->storage = std::move(storage);
  auto t = st::table::Supertable::open(*o);
  EXPECT_TRUE(t.has_value()) << (t ? "" : t.error().to_string());
  return std::move(*t);
}

// The sorted `n` values a provider scan returns.
std::vector<int64_t> scan_n(const st::table::Supertable& table, const std::vector<flt::ExprPtr>& filters) {
  auto reader = table.reader();
  EXPECT_TRUE(reader.has_value());
  sql::SupertableProvider provider(*reader);
  sql::ScanRequest req;
  req.filters = filters;
  req.columns = {provider.schema()->GetFieldIndex("n")};
  auto got = provider.scan(req);
  EXPECT_TRUE(got.has_value()) << (got ? "" : got.error().to_string());
  std::vector<int64_t> out;
  for (const auto& b : got ? *got : std::vector<sql::ScanBatch>{}) {
    auto n = std::static_pointer_cast<arrow::Int64Array>(b.batch->column(0));
    for (int64_t i = 0; i < n->length(); ++i) out.push_back(n->Value(i));
  }
  std::sort(out.begin(), out.end());
  return out;
}

flt::ExprPtr body_is(const std::string& word) { return flt::eq(flt::col("body"), flt::lit_large_str(word)); }

class TableFtsSqlLocations : public ::testing::Test {
 protected:
  void SetUp() override {
    apple_ = t_.append(docs_with(1, "a", "apple"));
    pear_ = t_.append(docs_with(100000, "p", "pear"));
  }
  // Storage for a fresh handle: requests counted per key, those for `broken` failed.
  struct Counted {
    std::shared_ptr<korvel::testing::FaultStorageProvider> storage;
    std::filesystem::path cache;
    std::shared_ptr<std::mutex> mu = std::make_shared<std::mutex>();
    // Per key: requests, and bytes asked for by range reads.
    using Counts = std::pair<uint64_t, uint64_t>;
    std::shared_ptr<std::map<std::string, Counts>> per_key = std::make_shared<std::map<std::string, Counts>>();
    Counts of(const std::string& key) const {
      std::lock_guard l(*mu);
      auto it = per_key->find(key);
      return it == per_key->end() ? Counts{} : it->second;
    }
    uint64_t reads_of(const std::string& key) const { return of(key).first; }
    uint64_t range_bytes_of(const std::string& key) const { return of(key).second; }
  };
  Counted counted(const std::string& broken = "") {
    Counted c;
    c.cache = dir_.path() / ("cache" + std::to_string(++handles_));
    c.storage = std::make_shared<korvel::testing::FaultStorageProvider>(t_.storage());
    c.storage->set_fail_rule([mu = c.mu, per_key = c.per_key, broken](const korvel::testing::StorageRequest& r)
                                 -> std::optional<storage::StorageError> {
      {
        std::lock_guard l(*mu);
        auto& [requests, bytes] = (*per_key)[std::string(r.key)];
        ++requests;
        if (r.op == korvel::testing::StorageOp::GetRange) bytes += r.end - r.start;
      }
      if (!broken.empty() && r.key == broken) return storage::StorageError::not_found(std::string(r.key));
      return std::nullopt;
    });
    return c;
  }
  std::string index_root() const {
    auto index = t_.current()->term_index();
    EXPECT_NE(index, nullptr);
    return index ? index->root_key() : std::string();
  }

  korvel::testing::TempDir dir_;
  int handles_ = 0;
  FtsTable t_;
  mf::EntryPtr apple_, pear_;
};

// Every requested column answers with its own sorted terms; a plan asking for no terms
// never loads the index, nor does a scan whose filters give no candidates.
TEST_F(TableFtsSqlLocations, OneAnswerPerRequestedColumnAndNoneWithoutTerms) {
  t_.index_terms();
  auto c = counted();
  auto table = open_over(c.storage, c.cache);
  auto reader = table.reader();
  ASSERT_TRUE(reader.has_value());
  auto snap = reader->snapshot();
  const auto& superfiles = snap->superfile_list().superfiles;
  const auto root = index_root();

  EXPECT_TRUE(fts::plan_locations_for(*snap, flt::CandidatePlan{}, superfiles).empty());
  EXPECT_EQ(c.reads_of(root), 0u);
  EXPECT_EQ(scan_n(table, {}).size(), 2u * kRowsPerFile);
  EXPECT_EQ(c.reads_of(root), 0u);
  EXPECT_FALSE(scan_n(table, {flt::binary(flt::col("n"), flt::BinaryOp::Lt, flt::lit_i64(5))}).empty());
  EXPECT_EQ(c.reads_of(root), 0u);
  EXPECT_TRUE(snap->term_index_unloaded());

  flt::CandidatePlan plan{flt::AndNode{{flt::CandidatePlan{flt::AllTerms{"body", snap->field_id("body"), {"pear", "apple"}}},
                                        flt::CandidatePlan{flt::AnyTerm{"n", snap->field_id("n"), {"7", "3", "7"}}}}}};
  auto located = fts::plan_locations_for(*snap, plan, superfiles);
  ASSERT_EQ(located.size(), 2u);
  EXPECT_EQ(located.at("body")->terms, (std::vector<std::string>{"apple", "pear"}));
  EXPECT_EQ(located.at("n")->terms, (std::vector<std::string>{"3", "7"}));
  // Each superfile lists only the term it holds; "n" has no full-text index to locate in.
  ASSERT_EQ(located.at("body")->by_superfile.size(), 2u);
  for (const auto& [id, expected] : {std::pair{apple_->superfile_id, "apple"}, std::pair{pear_->superfile_id, "pear"}}) {
    const auto& locs = located.at("body")->by_superfile.at(id);
    ASSERT_EQ(locs.size(), 1u);
    EXPECT_EQ(locs[0].term, expected);
  }
  EXPECT_TRUE(located.at("n")->by_superfile.empty());
}

// A superfile the index lists for a column takes the column's unlisted terms as absent
// without reading its dictionary, and the rows are those the dictionaries give when the
// index cannot be loaded (which warns) or does not exist (which does not).
TEST_F(TableFtsSqlLocations, UnlistedTermsAreAbsentWithoutReadingTheDictionary) {
  const std::vector<flt::ExprPtr> filters = {flt::or_(body_is("apple"), body_is("pear"))};
  std::vector<int64_t> expected;
  for (StableId first : {StableId{1}, StableId{100000}})
    for (int i = 0; i < kRowsPerFile; i += 2500) expected.push_back(static_cast<int64_t>(first) + i);

  log::set_capture(&capture_warnings);
  {
    auto snap = t_.current();
    auto located = fts::plan_locations_for(
        *snap, flt::CandidatePlan{flt::AnyTerm{"body", snap->field_id("body"), {"apple"}}}, snap->superfile_list().superfiles);
    ASSERT_EQ(located.size(), 1u);
    EXPECT_TRUE(located.at("body")->by_superfile.empty());  // no index: nothing located
  }
  const auto no_index = [&] {
    auto c = counted();
    return scan_n(open_over(c.storage, c.cache), filters);
  }();
  EXPECT_EQ(no_index, expected);
  EXPECT_EQ(warned(kLoadFailed), 0u);

  t_.index_terms();
  const auto root = index_root();
  auto healthy = counted();
  EXPECT_EQ(scan_n(open_over(healthy.storage, healthy.cache), filters), expected);
  auto broken = counted(root);
  EXPECT_EQ(scan_n(open_over(broken.storage, broken.cache), filters), expected);
  log::set_capture(nullptr);
  EXPECT_GE(warned(kLoadFailed), 1u);
  EXPECT_GE(broken.reads_of(root), 1u);

  // Without locations each superfile reads its dictionary for both terms; with them it
  // reads only the postings of the term it holds.
  for (const auto& e : {apple_, pear_})
    EXPECT_LT(healthy.range_bytes_of(e->storage_path()), broken.range_bytes_of(e->storage_path())) << e->storage_path();
}

}  // namespace
}  // namespace korvel::tablefts
