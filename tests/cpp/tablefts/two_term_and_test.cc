// Two-term conjunctions over a table of one large superfile (scored in document ranges on
// several threads when the pool has them) and over a table of many superfiles, both with
// deleted rows: every pair of terms of unlike and like frequencies, packed and bitset
// lists, over documents of one length (scores tie in bulk, so ties are ordered by stable
// id across ranges and superfiles) and of varied lengths, at k 1, 10, 100 and 1000,
// equals the exhaustive reference in ids, score bits and order, with and without the
// fast paths.
#include <gtest/gtest.h>

#include <bit>
#include <random>

#include "fts_table.h"
#include "supertable/pools.h"
#include "supertable/query/fts/bm25_search.h"
#include "supertable/query/fts/work_units.h"

namespace korvel::tablefts {
namespace {

namespace fts = supertable::query::fts;

const std::vector<std::string> kTerms = {"aax", "abx", "acx", "mdx", "fqx", "bsx", "lox", "rrx"};

// Document `g` of the table's sequence: terms of chosen spreads; with `one_length` every
// document holds 12 tokens.
std::string body(std::mt19937& rng, uint32_t g, bool one_length) {
  std::uniform_int_distribution<int> pct(0, 999);
  std::string s;
  int len = 0;
  auto add = [&](const char* t) {
    const int tf = one_length ? 1 + (pct(rng) < 150) : 1 + pct(rng) % 3;
    for (int i = 0; i < tf; ++i) s += std::string(t) + " ";
    len += tf;
  };
  const bool a = pct(rng) < 8, b = pct(rng) < (a ? 400 : 10), c = pct(rng) < (a || b ? 300 : 16);
  if (a) add("aax");
  if (b) add("abx");
  if (c) add("acx");
  if (pct(rng) < 300) add("mdx");
  if (g % 120000 < 1200 ? g % 6 == 0 : pct(rng) < 800) add("fqx");
  if (pct(rng) < 650) add("bsx");
  if (g % 120000 < 5000 && pct(rng) < 120) add("lox");
  if (pct(rng) < (a ? 40 : 1) && g % 5 == 0) add("rrx");
  const int fill = one_length ? std::max(0, 12 - len) : pct(rng) % 20;
  for (int i = 0; i < fill; ++i) s += "fill" + std::to_string(pct(rng) % 5) + "x ";
  return s;
}

// Appends `n` documents from stable id `first` (every `step`-th id) and deletes about
// one row in `every_nth` (none for 0).
void add_superfile(FtsTable& t, std::mt19937& rng, uint32_t& g, StableId first, int n, int step, bool one_length,
                   int every_nth) {
  std::vector<Doc> docs;
  for (int i = 0; i < n; ++i) docs.push_back(Doc{first + static_cast<StableId>(i) * step, body(rng, g++, one_length)});
  auto e = t.append(docs);
  if (every_nth == 0) return;
  std::vector<uint32_t> rows;
  for (uint32_t r = 0; r < docs.size(); ++r)
    if (rng() % every_nth == 0) rows.push_back(r);
  t.remove(e, rows);
}

void check_pairs(const FtsTable& t, const std::string& label) {
  auto reader = t.reader();
  auto plain = t.plain_reader();
  for (const auto& a : kTerms)
    for (const auto& b : kTerms) {
      if (a == b) continue;
      const std::string query = a + " " + b;
      const auto ranked = reference_search(t, query, false, SIZE_MAX);
      for (uint64_t k : {1u, 10u, 100u, 1000u}) {
        fts::Bm25Request req;
        req.column = "body";
        req.query = query;
        req.mode = fts::MatchMode::And;
        req.k = k;
        auto got = search_both_ways(reader, plain, req);
        ASSERT_TRUE(got) << label << " " << query << ": " << got.error().to_string();
        const std::vector<SuperfileHit> want(ranked.begin(), ranked.begin() + std::min<size_t>(k, ranked.size()));
        ASSERT_EQ(got->size(), want.size()) << label << " " << query << " k " << k;
        for (size_t i = 0; i < want.size(); ++i) {
          ASSERT_EQ((*got)[i].stable_id, want[i].stable_id) << label << " " << query << " k " << k << " at " << i;
          ASSERT_EQ(std::bit_cast<uint32_t>((*got)[i].score), std::bit_cast<uint32_t>(want[i].score))
              << label << " " << query << " k " << k << " at " << i;
        }
      }
    }
}

TEST(TableFtsTwoTermAnd, OneLargeSuperfileEqualsTheReference) {
  for (bool one_length : {true, false}) {
    FtsTable t(false, false, /*cached_readers=*/true);
    std::mt19937 rng(one_length ? 5 : 6);
    uint32_t g = 0;
    add_superfile(t, rng, g, 1, 120000, 1, one_length, 5);
    t.index_terms();
    if (supertable::options::shared_reader_pool().threads() > 1) {
      auto units = fts::build_work_units(t.current()->superfile_list().superfiles, true,
                                         supertable::options::shared_reader_pool().threads());
      ASSERT_GT(units.size(), 1u);
    }
    check_pairs(t, one_length ? "one superfile, one length" : "one superfile, varied");
    if (HasFatalFailure()) return;
  }
}

TEST(TableFtsTwoTermAnd, ManySuperfilesEqualTheReference) {
  // The last run is on one reader thread over held readers: the units then run one after
  // another on the calling thread, their pruning fed by the units before them. Its term
  // index carries the writer's bounds, so units run in ceiling order and later ones are
  // skipped against the k-th score found so far.
  runtime_bridge::CpuPool one_thread{"fts-and-one-{}", 1};
  for (int run = 0; run < 3; ++run) {
    const bool one_length = run == 0, alone = run == 2;
    FtsTable t(false, false, /*cached_readers=*/alone, alone ? &one_thread : nullptr);
    std::mt19937 rng(one_length ? 7 : 8);
    uint32_t g = 0;
    StableId next = 1000;
    for (int s = 0; s < 21; ++s) {
      const int n = 500 + static_cast<int>(rng() % 4500);
      const int step = s % 4 == 1 ? 3 : 1;  // some with gapped ids
      add_superfile(t, rng, g, next, n, step, one_length, s % 3 == 0 ? 0 : 4);
      next += static_cast<StableId>(n) * step + 17;
    }
    t.index_terms(true, /*bounded=*/alone);
    check_pairs(t, alone ? "many superfiles, one thread" : one_length ? "many superfiles, one length"
                                                                    : "many superfiles, varied");
    if (HasFatalFailure()) return;
  }
}

}  // namespace
}  // namespace korvel::tablefts
