// A large superfile whose rarest terms crowd into its first documents, scored in ranges
// cut at the driving term's blocks on pools of several sizes: conjunctions (beside
// optional and negated terms), phrases (a repeated term, must beside should phrases) and
// terms with few or no postings answer, unscoped and scoped, as the plain path, as one thread and as the
// exhaustive reference, in ids, score bits and order; again on a kept plan's later calls,
// from several threads at once on one plan, after deletes and after an append.
#include <gtest/gtest.h>

#include <thread>

#include "fts_table.h"
#include "plan_keys.h"
#include "supertable/query/fts/bm25_search.h"

namespace korvel::tablefts {
namespace {

namespace fts = supertable::query::fts;

constexpr uint32_t kBig = 160000;

// Row `r` of the large superfile: "lox" in the first 9000 rows and one in 50 after (twice
// in one in 5 of the first rows, one in 211 after), "fqx" in two rows of three, runs of
// like bodies (scores tie in bulk).
std::string big_body(uint32_t r) {
  std::string s = r % 3 ? "fqx " : "";
  if (r < 9000 || r % 50 == 0) s += r % 4 ? "lox " : "fqx lox ";
  if (r % (r < 9000 ? 5 : 211) == 0) s += "lox lox ";
  if (r % 7 == 0) s += "alpha beta ";
  if (r % 13 == 0) s += "omega ";
  if (r % 29000 == 5) s += "onyx ";
  s += kVocab[(r / 17) % 4];
  return s;
}

// `n` rows from `first`; `reversed`: the rare terms crowd into the last rows.
std::vector<Doc> big_docs(StableId first, uint32_t n = kBig, bool reversed = false) {
  std::vector<Doc> docs;
  docs.reserve(n);
  for (uint32_t r = 0; r < n; ++r) docs.push_back(Doc{first + r, big_body(reversed ? n - 1 - r : r)});
  return docs;
}

struct Query {
  const char* text;
  fts::MatchMode mode;
};
const Query kQueries[] = {
    {"fqx lox", fts::MatchMode::And},
    {"lox fqx alpha", fts::MatchMode::And},
    {"+fqx +lox omega", fts::MatchMode::Or},
    {"+fqx +lox -omega", fts::MatchMode::Or},
    {"\"fqx lox\"", fts::MatchMode::Or},
    {"\"lox lox\"", fts::MatchMode::Or},
    {"\"lox lox fqx\" alpha", fts::MatchMode::And},
    {"+\"fqx lox\" \"alpha beta\"", fts::MatchMode::Or},
    {"\"fqx lox\" \"lox lox\"", fts::MatchMode::Or},
    {"fqx onyx", fts::MatchMode::And},
    {"fqx nowhere", fts::MatchMode::And},
};

// Ids, places and score bits, in order: the superfile ids of two tables differ.
bool same_answer(const std::vector<SuperfileHit>& a, const std::vector<SuperfileHit>& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const SuperfileHit& x, const SuperfileHit& y) {
    return x.stable_id == y.stable_id && x.local_doc_id == y.local_doc_id &&
           std::bit_cast<uint32_t>(x.score) == std::bit_cast<uint32_t>(y.score);
  });
}

// The first k hits of a reference at a larger k: the reference's order is total.
std::vector<SuperfileHit> first(const std::vector<SuperfileHit>& hits, size_t k) {
  return {hits.begin(), hits.begin() + static_cast<ptrdiff_t>(std::min(k, hits.size()))};
}

constexpr size_t kMostK = 1000;

// Every query at k 1, 10 and 1000, `calls` times on `t`: each answer equals the plain
// path's, the one-thread table's and the reference; then scoped to the first superfile
// (a plan made per call, not kept) and to its odd rows (a row filter, scored whole).
void check_all(const FtsTable& t, const FtsTable& one, const std::string& label, int calls) {
  const auto big = t.current()->superfile_list().superfiles.front();
  auto odd = std::make_shared<Roaring>();
  for (uint32_t r = 1; r < big->n_docs; r += 2) odd->add(r);
  for (const auto& q : kQueries) {
    const bool or_mode = q.mode == fts::MatchMode::Or;
    const auto all = reference_search(t, q.text, or_mode, kMostK);
    std::vector<SuperfileHit> scoped[2];
    for (bool rows : {false, true})
      scoped[rows] = reference_search(t, q.text, or_mode, kMostK, [&](const mf::SuperfileId& id, uint32_t r) {
        return id == big->superfile_id && (!rows || r % 2 == 1);
      });
    for (size_t k : {size_t{1}, size_t{10}, kMostK}) {
      const auto want = first(all, k);
      const std::string what = label + " '" + q.text + "' " + fts::mode_name(q.mode) + " k " + std::to_string(k);
      auto single = fts::bm25_search_scoped(one.reader(), request(q.text, q.mode, k));
      ASSERT_TRUE(single.has_value()) << what;
      EXPECT_TRUE(same_answer(*single, want)) << what << " on one thread\n got  " << describe(*single);
      for (int call = 0; call < calls; ++call) {
        auto got = search_both_ways(t, request(q.text, q.mode, k));
        ASSERT_TRUE(got.has_value()) << what;
        EXPECT_TRUE(same_hits(*got, want)) << what << " call " << call << "\n got  " << describe(*got)
                                           << "\n want " << describe(want);
      }
      for (bool rows : {false, true}) {
        auto req = request(q.text, q.mode, k);
        req.scope = fts::SearchScope{{big}, {}};
        if (rows)
          req.scope->rows.candidates =
              std::map<mf::SuperfileId, std::shared_ptr<const Roaring>>{{big->superfile_id, odd}};
        auto got = search_both_ways(t, req);
        ASSERT_TRUE(got.has_value()) << what;
        EXPECT_TRUE(same_hits(*got, first(scoped[rows], k)))
            << what << (rows ? " odd rows" : " scoped") << "\n got  " << describe(*got);
      }
    }
  }
}

// Several threads at once on one handle, so their calls share (and first build) one
// kept plan and its cuts.
void check_racing(const FtsTable& t, const std::string& label) {
  for (const auto& q : kQueries) {
    const auto want = reference_search(t, q.text, q.mode == fts::MatchMode::Or, 10);
    std::vector<std::vector<SuperfileHit>> got(6);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < got.size(); ++i)
      threads.emplace_back([&, i] {
        for (int call = 0; call < 3; ++call) {
          auto r = fts::bm25_search_scoped(t.reader(), request(q.text, q.mode, 10));
          if (r) got[i] = std::move(*r);
          if (!r || !same_hits(got[i], want)) return;
        }
      });
    for (auto& th : threads) th.join();
    for (const auto& g : got)
      EXPECT_TRUE(same_hits(g, want)) << label << " '" << q.text << "' racing\n got  " << describe(g) << "\n want "
                                      << describe(want);
  }
}

TEST(TableFtsDriverCuts, RangesCutAtTheDriversBlocksAnswerAsOneThread) {
  runtime_bridge::CpuPool one_thread{"fts-dc1-{}", 1};
  for (size_t threads : {2u, 5u}) {
    runtime_bridge::CpuPool pool{"fts-dc-{}", threads};
    FtsTable t(/*stopwords=*/false, /*lazy_cache=*/false, /*cached_readers=*/true, &pool);
    FtsTable one(/*stopwords=*/false, /*lazy_cache=*/false, /*cached_readers=*/true, &one_thread);
    for (auto* table : {&t, &one}) {
      table->append(big_docs(1));
      table->append(make_docs(1'000'000, 400, 3));
      table->index_terms();
    }
    const std::string label = std::to_string(threads) + " threads";
    check_racing(t, label + " first calls");
    check_all(t, one, label, 3);
    if (HasFatalFailure()) return;
    // Deletes over the front rows (the driver's dense part) and across every range.
    std::vector<uint32_t> rows;
    for (uint32_t r = 0; r < kBig; r += r < 9000 ? 3 : 997) rows.push_back(r);
    for (auto* table : {&t, &one}) table->remove(table->current()->superfile_list().superfiles.front(), rows);
    check_all(t, one, label + " after deletes", 2);
    check_racing(t, label + " after deletes");
    if (HasFatalFailure()) return;
    // A second large superfile, its rare terms at its end, shifts every share of the
    // documents.
    for (auto* table : {&t, &one}) {
      table->append(big_docs(5'000'000, 120000, /*reversed=*/true));
      table->index_terms();
    }
    check_all(t, one, label + " after an append", 2);
    check_racing(t, label + " after an append");
    if (HasFatalFailure()) return;
  }
}

}  // namespace
}  // namespace korvel::tablefts
