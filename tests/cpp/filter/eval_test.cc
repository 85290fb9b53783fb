// Candidate plans against real superfiles: evaluation into candidate rows, estimates from
// document frequencies, LIKE expansion over the dictionary, renamed columns, and the
// superfiles that survive a plan's OR branches.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "filter_support.h"
#include "fts_table.h"
#include "query/query_support.h"
#include "supertable/manifest/bloom/bloom.h"
#include "supertable/query/filter/candidate_eval.h"
#include "supertable/query/filter/candidate_scope.h"

namespace korvel::filtertest {
namespace {

using qf::AllTerms;
using qf::AndNode;
using qf::AnyTerm;
using qf::CandidatePlan;
using qf::LikeLeaf;
using qf::OrNode;

// Runs candidate plans over small superfiles and compares the rows, counts and rewritten plans
// that come back. The fixture stores these titles as one superfile, and a row number in an
// expected value is an index into this list, so adding or moving a title changes rows and document
// frequencies in several tests. A filter expression is lowered against the columns of a snapshot
// into a plan, which is then evaluated, estimated or expanded against a reader. The scope test at
// the end opens no superfile: it works on manifest entries with Bloom filters alone.
const std::vector<std::string> kTitles = {
    "quick brown fox",      // 0
    "lazy dog",             // 1
    "quick dog",            // 2
    "École primaire",       // 3
    "economy class",        // 4
    "this is it",           // 5
    "hotdog stand",         // 6
    "the quick end",        // 7
};

// No bitmap and an empty bitmap both give an empty vector, so a test that must tell them apart
// checks has_value first. Roaring iterates in ascending order, which is why expected lists are
// sorted.
std::vector<uint32_t> ids_of(const std::optional<::Roaring>& r) {
  std::vector<uint32_t> out;
  if (r)
    for (uint32_t v : *r) out.push_back(v);
  return out;
}

class QueryFilterEval : public ::testing::Test {
 protected:
  void SetUp() override {
    entry_ = table_.add_titles(kTitles);
    reader_ = table_.open(*entry_);
    ASSERT_TRUE(reader_);
    cols_ = qf::FilterColumns::from_snapshot(table_.snapshot());
  }
  CandidatePlan plan_of(const qf::ExprPtr& e) const { return qf::lower(*e, cols_); }
  // An absent result means that the plan restricts nothing. A failed evaluation also ends up
  // absent, but the failure has been recorded by then.
  std::optional<::Roaring> rows_of(const CandidatePlan& p) const {
    auto r = qf::evaluate(p, *reader_, nullptr, nullptr);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().to_string());
    return r ? r->rows : std::nullopt;
  }

  FtsTable table_;
  mf::EntryPtr entry_;
  std::shared_ptr<const superfile::reader::SuperfileReader> reader_;
  qf::FilterColumns cols_;
};

TEST_F(QueryFilterEval, EvaluatesPlansIntoCandidateRows) {
  const std::optional<uint32_t> fid = cols_.field_id_for("title");
  struct Case {
    const char* name;
    CandidatePlan plan;
    std::optional<std::vector<uint32_t>> rows;  // none: unconstrained
  };
  // An AnyTerm without terms matches no row, the opposite of the default plan, which admits every
  // row.
  const CandidatePlan empty_any{AnyTerm{"title", fid, {}}};
  // The or-suffix case unites quick in rows 0, 2 and 7 with terms ending in "og", dog in 1 and 2
  // and hotdog in 6, giving 0, 1, 2, 6, 7. In a LikeLeaf the first flag allows text before the
  // fragment and the second allows text after it.
  const std::vector<Case> cases = {
      {"all", plan_of(qf::eq(qf::col("title"), qf::lit_str("Quick DOG"))), {{2}}},
      {"any", {AnyTerm{"title", fid, {"fox", "lazy", "absent"}}}, {{0, 1}}},
      {"any-empty", empty_any, {{}}},
      {"in", plan_of(qf::in_list(qf::col("title"), {qf::lit_str("fox"), qf::lit_str("class")})), {{0, 4}}},
      {"and-empty-first", {AndNode{{empty_any, {AllTerms{"title", fid, {"quick"}}}}}}, {{}}},
      {"or-suffix", {OrNode{{{AllTerms{"title", fid, {"quick"}}}, {LikeLeaf{"title", fid, {{"og", true, false}}, false}}}}},
       {{0, 1, 2, 6, 7}}},
      {"unconstrained", {}, std::nullopt},
      // A prefix folds like the analyzer: "Éco" finds "école".
      {"prefix-unicode", plan_of(like_of("title", "Éco%")), {{3}}},
      {"prefix", plan_of(like_of("title", "eco%")), {{4}}},
      {"suffix", plan_of(like_of("title", "%dog", true)), {{1, 2, 6}}},
      {"contains", plan_of(like_of("title", "%ui%")), {{0, 2, 7}}},
      {"ilike-s", plan_of(like_of("title", "this%", true)), {{5}}},
      {"no-prefix-match", plan_of(like_of("title", "zzz%")), {{}}},
  };
  for (const auto& c : cases) {
    auto got = rows_of(c.plan);
    EXPECT_EQ(got.has_value(), c.rows.has_value()) << c.name;
    if (got && c.rows) {
      EXPECT_EQ(ids_of(got), *c.rows) << c.name;
    }
  }
}

TEST_F(QueryFilterEval, EstimatesFromDocumentFrequencies) {
  const std::optional<uint32_t> fid = cols_.field_id_for("title");
  auto est = [&](const CandidatePlan& p) {
    auto r = qf::estimate(p, *reader_, nullptr);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().to_string());
    return r ? r->rows : ~0ull;
  };
  const CandidatePlan quick{AllTerms{"title", fid, {"quick"}}}, dog{AllTerms{"title", fid, {"dog"}}};
  EXPECT_EQ(est({AllTerms{"title", fid, {"quick", "dog"}}}), 2u);  // min(3, 2)
  EXPECT_EQ(est({AllTerms{"title", fid, {"quick", "absent"}}}), 0u);
  // Frequencies are added without removing overlap: quick in 3 titles plus dog in 2 gives 5,
  // though title 2 has both and the true union is 4 rows.
  EXPECT_EQ(est({AnyTerm{"title", fid, {"quick", "dog"}}}), 5u);
  EXPECT_EQ(est({AnyTerm{"title", fid, {}}}), 0u);
  EXPECT_EQ(est({OrNode{{quick, dog}}}), 5u);
  EXPECT_EQ(est({AndNode{{quick, dog}}}), 2u);
  EXPECT_EQ(est({}), kTitles.size());
  // The frequencies add up to 3 + 2 + 1 + 1 + 1 + 1 + 1 = 10, so the sum is capped at the 8 rows
  // of the superfile.
  EXPECT_EQ(est({AnyTerm{"title", fid, {"quick", "dog", "the", "is", "it", "this", "lazy"}}}), kTitles.size());
  EXPECT_EQ(est(plan_of(like_of("title", "%dog"))), 3u);  // dog (2) + hotdog (1)
}

TEST_F(QueryFilterEval, LikeExpansionRespectsWalkPolicyAndCap) {
  const std::optional<uint32_t> fid = cols_.field_id_for("title");
  const LikeLeaf suffix{"title", fid, {{"dog", true, false}}, false};
  // A suffix gives no starting point in the dictionary, so matching it means walking the terms.
  // With the walk refused the leaf becomes an unconstrained plan and no reads are planned.
  auto no_walk = qf::expand_like(suffix, *reader_, false, nullptr);
  ASSERT_TRUE(no_walk.has_value());
  EXPECT_EQ(no_walk->plan, CandidatePlan{});
  EXPECT_EQ(no_walk->stats.planned_read_ranges, 0u);
  auto walked = qf::expand_like(suffix, *reader_, true, nullptr);
  ASSERT_TRUE(walked.has_value());
  EXPECT_EQ(walked->plan, (CandidatePlan{AnyTerm{"title", fid, {"dog", "hotdog"}}}));

  // A policy is asked per column.
  const CandidatePlan both{AndNode{{{AllTerms{"title", fid, {"quick"}}}, {suffix}}}};
  // The refused suffix turns unconstrained and drops out of the AND, and the one child left
  // replaces the AND node itself.
  auto e = qf::expand(both, *reader_, [](std::string_view) { return false; }, nullptr);
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->plan, (CandidatePlan{AllTerms{"title", fid, {"quick"}}}));

  // 1,025 terms under one prefix stop restricting; 1,024 still do.
  FtsTable big;
  std::vector<std::string> titles;
  // The w terms are all distinct, 1,025 of them. The v terms wrap, as 1024 % 1024 = 0 repeats
  // v0000, which leaves 1,024.
  for (int i = 0; i < 1025; ++i) titles.push_back(fmt::format("w{:04d} v{:04d}", i, i % 1024));
  auto r = big.open(*big.add_titles(titles));
  const auto bfid = qf::FilterColumns::from_snapshot(big.snapshot()).field_id_for("title");
  auto over = qf::expand_like(LikeLeaf{"title", bfid, {{"w", false, true}}, false}, *r, false, nullptr);
  ASSERT_TRUE(over.has_value());
  EXPECT_EQ(over->plan, CandidatePlan{});
  // The walk flag is false here too, so a prefix expands without the permission that a suffix
  // needs.
  auto at_cap = qf::expand_like(LikeLeaf{"title", bfid, {{"v", false, true}}, false}, *r, false, nullptr);
  ASSERT_TRUE(at_cap.has_value());
  ASSERT_TRUE(std::holds_alternative<AnyTerm>(at_cap->plan.node));
  EXPECT_EQ(std::get<AnyTerm>(at_cap->plan.node).terms.size(), 1024u);

  // An OR with a child that cannot restrict admits every row, whatever its other children.
  const CandidatePlan either{OrNode{{{AllTerms{"title", bfid, {"w0001"}}}, {LikeLeaf{"title", bfid, {{"w", false, true}}, false}}}}};
  auto e2 = qf::evaluate(either, *r, nullptr, nullptr);
  ASSERT_TRUE(e2.has_value()) << e2.error().to_string();
  EXPECT_FALSE(e2->rows.has_value());
  // An AND skips it and keeps the bounded child.
  auto e3 = qf::evaluate(CandidatePlan{AndNode{{{LikeLeaf{"title", bfid, {{"w", false, true}}, false}},
                                                {AllTerms{"title", bfid, {"w0001"}}}}}},
                         *r, nullptr, nullptr);
  ASSERT_TRUE(e3.has_value());
  EXPECT_EQ(ids_of(e3->rows), (std::vector<uint32_t>{1}));
}

// The superfile was written when the column was called title. The renamed snapshot keeps the field
// id, and the plan carries it, so lookup succeeds under the new name.
TEST_F(QueryFilterEval, RenamedColumnsResolveByFieldId) {
  auto renamed = qf::FilterColumns::from_snapshot(table_.renamed("headline"));
  ASSERT_TRUE(renamed.is_fts("headline"));
  for (const auto& filter : {qf::eq(qf::col("headline"), qf::lit_str("quick dog")), like_of("headline", "%dog")}) {
    auto plan = qf::lower(*filter, renamed);
    ASSERT_FALSE(plan.is_unconstrained()) << filter->to_string();
    auto r = qf::evaluate(plan, *reader_, nullptr, nullptr);
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    EXPECT_FALSE(ids_of(r->rows).empty()) << filter->to_string();
    auto est = qf::estimate(plan, *reader_, nullptr);
    ASSERT_TRUE(est.has_value()) << est.error().to_string();
  }
  // Without a field id the name is all there is, and the superfile does not know it.
  auto r = qf::evaluate(CandidatePlan{AllTerms{"headline", std::nullopt, {"dog"}}}, *reader_, nullptr, nullptr);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().to_string().find("unknown FTS column"), std::string::npos) << r.error().to_string();
}

// A missing full-text index has to come back as an error, since an empty result would read as no
// matching rows.
TEST_F(QueryFilterEval, ReadErrorsOfSuperfilesWithoutTheIndex) {
  querytest::Table scalar_only;  // no full-text column
  auto e = scalar_only.add(querytest::dense_rows(1, 3));
  auto reader = scalar_only.opener(false)(*e);
  ASSERT_TRUE(reader.has_value());
  const LikeLeaf leaf{"title", std::nullopt, {{"abc", false, true}}, false};
  auto x = qf::expand_like(leaf, **reader, true, nullptr);
  ASSERT_FALSE(x.has_value());
  EXPECT_NE(x.error().to_string().find("krv.fts.offset"), std::string::npos) << x.error().to_string();
  auto y = qf::evaluate(CandidatePlan{AllTerms{"title", std::nullopt, {"t1"}}}, **reader, nullptr, nullptr);
  ASSERT_FALSE(y.has_value());
}

TEST(QueryFilterScope, SurvivingSuperfilesUniteTheOrBranches) {
  FtsTable table;
  auto snap = table.snapshot();
  const uint32_t title = *snap->field_id("title");
  // Entries differ in the last byte of their ids, so n identifies a survivor, and their id ranges
  // are disjoint: n = 2 covers 200 to 209 for its 10 documents. The Bloom filter is stored under
  // the field id, which the plans below carry too.
  auto entry = [&](uint8_t n, std::vector<std::string> terms) {
    auto e = std::make_shared<mf::SuperfileEntry>();
    e->superfile_id.value.bytes[15] = n;
    e->uri.value.bytes[15] = n;
    e->n_docs = 10;
    e->id_min = n * 100;
    e->id_max = n * 100 + 9;
    mf::bloom::BloomBuilder bb(terms.size());
    for (const auto& t : terms) bb.insert(t);
    mf::list::FtsSummaryAgg s;
    s.bloom = std::move(bb).freeze();
    e->fts_summary.emplace(title, s);
    return mf::EntryPtr(e);
  };
  const mf::EntryList entries = {entry(1, {"alpha"}), entry(2, {"beta"}), entry(3, {"gamma"})};
  auto listed = std::make_shared<const mf::ManifestSnapshot>(
      mf::ManifestSnapshot::empty_with_vector_index_prefix(
          std::make_shared<const supertable::options::SupertableOptions>(table.options()), std::nullopt).with_appended(entries));
  auto ids = [&](const CandidatePlan& p) -> std::optional<std::vector<uint8_t>> {
    auto r = qf::surviving_superfile_ids(p, *listed);
    EXPECT_TRUE(r.has_value());
    if (!r || !*r) return std::nullopt;
    std::vector<uint8_t> out;
    for (const auto& id : **r) out.push_back(id.value.bytes[15]);
    return out;
  };
  const CandidatePlan alpha{AllTerms{"title", title, {"alpha"}}}, beta{AnyTerm{"title", title, {"beta", "zzz"}}};
  EXPECT_EQ(ids(CandidatePlan{}), std::nullopt);
  EXPECT_EQ(ids(alpha), (std::vector<uint8_t>{1}));
  EXPECT_EQ(ids({OrNode{{alpha, beta}}}), (std::vector<uint8_t>{1, 2}));
  // An AND nested below an OR gives no list at all, the same answer as the unconstrained plan,
  // even though beta would limit it to entry 2.
  EXPECT_EQ(ids({OrNode{{alpha, {AndNode{{beta, {OrNode{{alpha, beta}}}}}}}}}), std::nullopt);
  // No entry has both terms, so the list is present but empty, unlike the absent list above.
  EXPECT_EQ(ids({AllTerms{"title", title, {"alpha", "beta"}}}), (std::vector<uint8_t>{}));

  using Scope = qf::CandidateScope;
  auto full = std::make_shared<const ::Roaring>(::Roaring::bitmapOf(3, 0, 1, 2));
  const std::vector<std::pair<mf::SuperfileId, uint64_t>> visit = {{entries[0]->superfile_id, 3}};
  EXPECT_FALSE(Scope{}.bounds_rows(visit));
  const Scope empty_map{std::map<mf::SuperfileId, std::shared_ptr<const ::Roaring>>{}};
  // A map without an entry for a visited superfile admits none of its rows, so it bounds them.
  // With nothing to visit there is nothing to bound.
  EXPECT_TRUE(empty_map.bounds_rows(visit));
  EXPECT_FALSE(empty_map.bounds_rows({}));
  Scope covering{std::map<mf::SuperfileId, std::shared_ptr<const ::Roaring>>{{entries[0]->superfile_id, full}}};
  // The bitmap holds rows 0 to 2. It restricts nothing in a superfile of 3 rows, but with 4 rows
  // it leaves out row 3.
  EXPECT_FALSE(covering.bounds_rows(visit));
  EXPECT_TRUE(covering.bounds_rows(std::vector<std::pair<mf::SuperfileId, uint64_t>>{{entries[0]->superfile_id, 4}}));
  EXPECT_TRUE(covering.bounds_rows(std::vector<std::pair<mf::SuperfileId, uint64_t>>{{entries[1]->superfile_id, 1}}));
}

}  // namespace
}  // namespace korvel::filtertest
