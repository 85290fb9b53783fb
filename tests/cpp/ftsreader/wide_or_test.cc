// The term-at-a-time OR of a prefix's many terms against the cursor kernels over the same
// terms: the same hits, the same score bits, the same order, ties included; and its
// memory taken from the connection budget.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <roaring/roaring.hh>

#include <bit>

#include "corpus.h"
#include "superfile/fts/reader/cursor_build.h"
#include "superfile/fts/reader/dict_expansion.h"
#include "superfile/fts/reader/search.h"
#include "superfile/fts/reader/wide_or.h"

using namespace ftstest;
using korvel::testing::TempDir;
namespace mem = korvel::memory;

namespace {

struct Region {
  TempDir tmp;
  std::string json;
  std::vector<uint8_t> bytes;
  std::optional<rd::FtsReader> reader;
  Region(BuildOptions o, size_t n, size_t vocab, size_t len, uint32_t seed) {
    std::mt19937 rng(seed);
    auto docs = random_corpus(rng, n, vocab, len);
    if (o.doc_order) o.doc_order = shuffled_order(rng, n);
    bytes = build_region_bytes(docs, o, tmp.path().string(), &json);
    reader.emplace(open_bytes(bytes, json));
  }
};

// The cursor kernels' answer over the whole region, in local rows.
rd::Hits by_cursors(const rd::FtsReader& r, const std::vector<std::string>& terms, uint64_t k, bool keep_ties,
                    std::shared_ptr<const ::Roaring> deny) {
  rd::ClauseInputs in;
  in.column = "body";
  in.should_terms = terms;
  in.k = k;
  in.keep_ties = keep_ties;
  in.deny = std::move(deny);
  auto p = rd::prepare_clauses(r, in).value();
  auto hits = rd::run_prepared_in_blob_ids(r, std::move(p)).value();
  for (auto& h : hits) h.first = r.row_of(h.first);
  return hits;
}

rd::Hits wide(const rd::FtsReader& r, const std::vector<korvel::utils::terms::DictEntry>& values, uint64_t k,
              bool keep_ties, std::shared_ptr<const ::Roaring> deny, uint32_t lo = 0, uint32_t hi = rd::kNoDoc,
              std::shared_ptr<mem::ConnectionMemoryBudget> budget = nullptr) {
  rd::WideOrInputs in;
  in.column_id = 0;
  in.values = &values;
  in.k = k;
  in.lo = lo;
  in.hi = hi;
  in.deny = std::move(deny);
  in.keep_ties = keep_ties;
  in.budget = std::move(budget);
  auto hits = rd::run_wide_or(r, in).value().hits;
  for (auto& h : hits) h.first = r.row_of(h.first);
  return hits;
}


class FtsReaderWideOr : public ::testing::TestWithParam<BuildOptions> {};

TEST_P(FtsReaderWideOr, AgreesWithTheCursorKernelsBitForBit) {
  // Short documents over a small vocabulary: many tie on score.
  Region g(GetParam(), 2500, 120, 6, 5);
  const auto& r = *g.reader;
  auto deny = std::make_shared<::Roaring>();
  for (uint32_t row = 0; row < 2500; row += 7) deny->add(row);
  for (std::string prefix : {"", "k", "ka", "m", "zux"}) {
    auto e = rd::expand_prefix(r, "body", prefix, SIZE_MAX, nullptr, nullptr).value();
    ASSERT_EQ(e.terms.size(), e.values.size());
    for (uint64_t k : {1, 10, 100, 5000})
      for (bool ties : {false, true})
        for (bool with_deny : {false, true}) {
          auto d = with_deny ? std::shared_ptr<const ::Roaring>(deny) : nullptr;
          expect_same_hits(wide(r, e.values, k, ties, d), by_cursors(r, e.terms, k, ties, d),
                      fmt::format("prefix '{}' k {} ties {} deny {}", prefix, k, ties, with_deny));
        }
  }
}

TEST_P(FtsReaderWideOr, RangesAgreeWithTheSharedCursorSet) {
  Region g(GetParam(), 3000, 200, 8, 9);
  const auto& r = *g.reader;
  auto e = rd::expand_prefix(r, "body", "", SIZE_MAX, nullptr, nullptr).value();
  auto set = rd::build_or_cursor_set(r, "body", e.terms, nullptr, nullptr).value();
  for (auto [lo, hi] : {std::pair<uint32_t, uint32_t>{0, 1000}, {1000, 2999}, {2999, 3000}, {0, rd::kNoDoc}}) {
    auto want = rd::search_or_range_prebuilt(r, *set, 25, lo, hi, -INFINITY, nullptr, nullptr, false).value();
    expect_same_hits(wide(r, e.values, 25, false, nullptr, lo, hi), want, fmt::format("range [{}, {})", lo, hi));
  }
}

INSTANTIATE_TEST_SUITE_P(Layouts, FtsReaderWideOr,
                         ::testing::Values(BuildOptions{}, BuildOptions{false},
                                           BuildOptions{true, false, false, false, 1.2f, 0.75f,
                                                        std::vector<uint32_t>{}}));

TEST(FtsReaderWideOrBudget, ExpansionScoresAndPostingsAreReserved) {
  Region g(BuildOptions{}, 3000, 200, 8, 3);
  const auto& r = *g.reader;
  // A budget too small for the expansion's first step refuses it.
  auto tiny = mem::ConnectionMemoryBudget::from_budget_bytes(1024);
  auto refused = rd::expand_prefix(r, "body", "", SIZE_MAX, tiny, nullptr);
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().to_string().find("prefix search term values, over connection memory budget"),
            std::string::npos)
      << refused.error().to_string();
  // The expansion stays reserved while held, and is given back when dropped.
  auto measured = mem::ConnectionMemoryBudget::measured();
  {
    auto e = rd::expand_prefix(r, "body", "", 4, measured, nullptr).value();
    EXPECT_GE(measured->used(), e.values.size() * sizeof(korvel::utils::terms::DictEntry));
    EXPECT_TRUE(e.terms.empty());  // more than 4 terms: values only
    const uint64_t held = measured->used();
    wide(r, e.values, 10, false, nullptr, 0, rd::kNoDoc, measured);
    // The scores of 3,000 documents were reserved, and given back with the postings.
    EXPECT_GE(measured->peak_used(), held + 3000 * sizeof(float));
    EXPECT_EQ(measured->used(), held);
  }
  EXPECT_EQ(measured->used(), 0u);
  // Scores that do not fit are refused by name.
  auto e = rd::expand_prefix(r, "body", "", SIZE_MAX, nullptr, nullptr).value();
  rd::WideOrInputs in;
  in.values = &e.values;
  in.budget = mem::ConnectionMemoryBudget::from_budget_bytes(4096);
  auto over = rd::run_wide_or(r, in);
  ASSERT_FALSE(over.has_value());
  EXPECT_NE(over.error().to_string().find("prefix search scores, over connection memory budget"), std::string::npos)
      << over.error().to_string();
}

}  // namespace
