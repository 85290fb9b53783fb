// BM25 over a table the real writer built: many appends of random text, each commit
// adding its term-index contribution with real score bounds (so whole superfiles are
// skipped by their ceilings), and deletes through the table. Every search equals an
// exhaustive reference that scores every live row of every superfile.
#include <gtest/gtest.h>

#include <bit>
#include <optional>
#include <random>
#include <span>

#include "commit/commit_support.h"
#include "fts_table.h"
#include "supertable/mutations/requests.h"
#include "supertable/query/fts/bm25_search.h"
#include "supertable/reader_cache/reader_cache.h"
#include "utils/int128.h"

namespace korvel::tablefts {
namespace {

namespace fts = supertable::query::fts;
using committest::options_on;

std::shared_ptr<arrow::RecordBatch> titled(const std::vector<std::pair<int64_t, std::string>>& rows) {
  arrow::LargeStringBuilder titles;
  arrow::Int64Builder ns;
  for (const auto& [n, title] : rows) {
    EXPECT_TRUE(titles.Append(title).ok());
    EXPECT_TRUE(ns.Append(n).ok());
  }
  return arrow::RecordBatch::Make(committest::user_schema(), static_cast<int64_t>(rows.size()),
                                  {*titles.Finish(), *ns.Finish()});
}

// The stable id and title of every row of a stored superfile, in row order.
std::vector<std::pair<StableId, std::string>> stored_rows(storage::StorageProvider& disk, const mf::SuperfileEntry& e) {
  std::vector<std::pair<StableId, std::string>> out;
  auto obj = disk.get(e.storage_path());
  EXPECT_TRUE(obj) << e.storage_path();
  if (!obj) return out;
  auto buf = std::make_shared<arrow::Buffer>(obj->bytes.data(), static_cast<int64_t>(obj->bytes.size()));
  auto reader = parquet::arrow::OpenFile(std::make_shared<arrow::io::BufferReader>(buf), arrow::default_memory_pool());
  EXPECT_TRUE(reader.ok());
  auto table = (*reader)->ReadTable();
  EXPECT_TRUE(table.ok());
  auto combined = (*table)->CombineChunksToBatch();
  EXPECT_TRUE(combined.ok());
  auto ids = std::static_pointer_cast<arrow::Decimal128Array>((*combined)->GetColumnByName("_id"));
  auto titles = std::static_pointer_cast<arrow::LargeStringArray>((*combined)->GetColumnByName("title"));
  for (int64_t i = 0; i < (*combined)->num_rows(); ++i) {
    arrow::Decimal128 d(ids->GetValue(i));
    out.emplace_back((static_cast<StableId>(d.high_bits()) << 64) | d.low_bits(), titles->GetString(i));
  }
  return out;
}

// Every live matching row of every superfile, scored by the superfile kernel with k =
// all its rows and the table-wide idf counted here; score descending, then id.
std::vector<SuperfileHit> reference(const committest::Supertable& t, storage::StorageProvider& disk,
                                    const std::string& query, bool or_mode) {
  namespace fr = superfile::fts::reader;
  auto snap = t.current();
  auto entries = snap->get_all_superfiles_loaded();
  EXPECT_TRUE(entries);
  auto analyzer = snap->try_fts_tokenizer_for("title");
  auto clauses = superfile::fts::query::parse_with(*analyzer, query).into_clauses(or_mode);
  std::vector<std::string> positive = clauses.must_terms;
  positive.insert(positive.end(), clauses.should_terms.begin(), clauses.should_terms.end());
  std::map<mf::SuperfileId, std::vector<std::pair<StableId, std::string>>> rows;
  uint64_t n = 0;
  std::map<std::string, uint64_t> df;
  for (const auto& e : *entries) {
    rows[e->superfile_id] = stored_rows(disk, *e);
    n += e->n_docs;
    for (const auto& [_, title] : rows[e->superfile_id]) {
      auto toks = analyzer->tokenize(title);
      std::set<std::string> seen(toks.begin(), toks.end());
      for (const auto& p : positive) df[p] += seen.contains(p);
    }
  }
  fr::GlobalIdf idf;
  for (const auto& p : positive) idf[p] = fts::bm25_idf(n, df[p]);
  supertable::wal::WalStore wal(t.inner()->options()->storage);
  std::vector<SuperfileHit> all;
  for (const auto& e : *entries) {
    auto got = disk.get(e->storage_path());
    EXPECT_TRUE(got);
    if (!got) continue;
    auto held = wal.get_tombstones(e->superfile_id);
    EXPECT_TRUE(held);
    for (const auto& [row, score] : kernel_scores(got->bytes, "title", clauses, idf, e->n_docs)) {
      if (held && *held && (**held).sidecar.deleted.contains(row)) continue;
      all.push_back(SuperfileHit{rows[e->superfile_id][row].first, e->superfile_id, row, score});
    }
  }
  rank(all);
  return all;
}

// A second handle on the table `opts` made, with every query-side cache and shortcut off.
committest::Supertable plain_handle(supertable::options::SupertableOptions opts) {
  opts.disable_fast_paths = true;
  auto h = committest::Supertable::open(opts);
  EXPECT_TRUE(h) << h.error().to_string();
  return std::move(*h);
}

// Appends `appends` batches of random titles (each from its own mix of the vocabulary,
// so the superfiles' score bounds differ and ceilings decide which are visited; every
// fourth up to `large` rows), then deletes the first rows and those `scattered` names
// through the table.
void fill(const committest::Supertable& t, int appends, int large, const char* scattered) {
  std::mt19937_64 g(5);
  int64_t n = 0;
  for (int a = 0; a < appends; ++a) {
    std::vector<std::pair<int64_t, std::string>> rows;
    const int count = 1 + static_cast<int>(g() % (a % 4 == 0 ? large : 40));
    std::vector<double> weights;
    for (size_t w = 0; w < std::size(kVocab); ++w) weights.push_back(static_cast<double>(1 + g() % 20));
    std::discrete_distribution<size_t> pick(weights.begin(), weights.end());
    for (int i = 0; i < count; ++i) {
      std::string title;
      for (int w = 1 + static_cast<int>(g() % 9); w > 0; --w) title += std::string(title.empty() ? "" : " ") + kVocab[pick(g)];
      rows.emplace_back(n++, title);
    }
    auto r = supertable::writer::append(t, titled(rows));
    ASSERT_TRUE(r) << r.error().to_string();
  }
  ASSERT_TRUE(supertable::mutations::delete_where(t, scattered));
  ASSERT_TRUE(supertable::mutations::delete_where(t, "n < 40"));
  ASSERT_TRUE(t.current()->term_index()) << "the writer keeps a term index";
}

// Every query at every k equals the reference: ids, score bits, tie order; and `plain`, a
// handle on the same table without fast paths, gives the same hits. With `fresh_from`,
// every search runs on a handle opened for it, so each call is its query's first.
void expect_reference(const committest::Supertable& t, const committest::Supertable& plain,
                      storage::StorageProvider& disk, std::span<const char* const> queries,
                      std::span<const uint64_t> ks,
                      const supertable::options::SupertableOptions* fresh_from = nullptr) {
  for (const char* q : queries) {
    for (auto mode : {fts::MatchMode::Or, fts::MatchMode::And}) {
      const auto ranked = reference(t, disk, q, mode == fts::MatchMode::Or);
      for (uint64_t k : ks) {
        const std::string what = std::string(q) + " " + fts::mode_name(mode) + " k " + std::to_string(k);
        fts::Bm25Request req;
        req.column = "title";
        req.query = q;
        req.mode = mode;
        req.k = k;
        std::optional<committest::Supertable> fresh;
        if (fresh_from) {
          auto opened = committest::Supertable::open(*fresh_from);
          ASSERT_TRUE(opened) << opened.error().to_string();
          fresh.emplace(std::move(*opened));
        }
        auto reader = (fresh ? *fresh : t).reader();
        ASSERT_TRUE(reader);
        auto slow = plain.reader();
        ASSERT_TRUE(slow);
        auto got = search_both_ways(*reader, *slow, req);
        ASSERT_TRUE(got) << what << ": " << got.error().to_string();
        ASSERT_EQ(got->size(), std::min<size_t>(k, ranked.size())) << what;
        for (size_t i = 0; i < got->size(); ++i) {
          EXPECT_EQ((*got)[i].stable_id, ranked[i].stable_id) << what << " at " << i;
          EXPECT_EQ(std::bit_cast<uint32_t>((*got)[i].score), std::bit_cast<uint32_t>(ranked[i].score))
              << what << " at " << i;
        }
      }
    }
  }
}

TEST(TableFtsWritten, SearchesOverWriterBuiltSuperfilesEqualTheReference) {
  testing::TempDir d;
  auto disk = committest::local(d.path() / "t");
  auto created = committest::Supertable::create(options_on(disk));
  ASSERT_TRUE(created) << created.error().to_string();
  const committest::Supertable& t = *created;
  const auto plain = plain_handle(options_on(disk));
  fill(t, 24, 400, "n % 7 = 3");
  const char* queries[] = {"zeta", "rho zeta", "theta sigma kappa", "alpha rho", "omega -alpha", "beta gamma delta"};
  const uint64_t ks[] = {1, 5, 50};
  expect_reference(t, plain, *disk, queries, ks);
}

// A table on local disk whose superfiles its reader cache holds in memory.
struct HeldTable {
  testing::TempDir d;
  std::shared_ptr<storage::StorageProvider> disk = committest::local(d.path() / "t");
  supertable::options::SupertableOptions opts = held(options_on(disk));
  static supertable::options::SupertableOptions held(supertable::options::SupertableOptions o) {
    o.reader_cache = supertable::reader_cache::InMemoryReaderCache::create();
    return o;
  }
};

// Superfiles held in memory, each one dense span of ids: a single term is then walked
// over every superfile's blocks at once. Short lists scored whole, block lists, lists of
// more than 256 blocks (the large appends), ties across superfiles, superfiles with and
// without deleted rows, and a k far beyond every match (which must not be allocated for).
TEST(TableFtsWritten, SingleTermsOverHeldSuperfilesEqualTheReference) {
  HeldTable h;
  auto created = committest::Supertable::create(h.opts);
  ASSERT_TRUE(created) << created.error().to_string();
  const committest::Supertable& t = *created;
  const auto plain = plain_handle(h.opts);
  fill(t, 14, 90000, "n % 7 = 3 AND n < 60000");  // later superfiles keep every row
  const char* queries[] = {"zeta", "alpha", "omega", "nosuchword", "kappa -zeta"};
  const uint64_t ks[] = {1, 7, 100, 5000, uint64_t{1} << 40};
  expect_reference(t, plain, *h.disk, queries, ks);
}

// Single terms met for the first time over many small held superfiles, where a term's
// list is short or one inline posting: those are scored straight from the bytes the
// term index locates, without a memo, and must rank as the reference does, ties, deleted
// rows and a k past every match included.
TEST(TableFtsWritten, FirstCallsOverShortListsAndInlinePostingsEqualTheReference) {
  HeldTable h;
  auto created = committest::Supertable::create(h.opts);
  ASSERT_TRUE(created) << created.error().to_string();
  const committest::Supertable& t = *created;
  const auto plain = plain_handle(h.opts);
  fill(t, 40, 400, "n % 5 = 1");
  const char* queries[] = {"alpha", "rho", "zeta", "theta", "nosuchword"};
  const uint64_t ks[] = {1, 6, 100};
  expect_reference(t, plain, *h.disk, queries, ks, &h.opts);
}

}  // namespace
}  // namespace korvel::tablefts
