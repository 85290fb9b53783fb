// The per-unit body on its own: ranged units of one superfile share one cursor set,
// deleted rows never come back from a unit or reach the shared top-k, and a kept term
// memo serves only the reader it was made from; a conjunction's or a phrase's ranges are
// cut where its driving term's postings divide evenly.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include <thread>

#include "fts_table.h"
#include "supertable/query/fanout/tiered_open.h"
#include "supertable/query/fts/locations.h"
#include "supertable/query/fts/unit_kernel.h"

namespace korvel::tablefts {
namespace {

namespace fts = supertable::query::fts;

// A unit context over the table's body column with its clauses and a fresh shared top k.
template <class Reader>
fts::UnitContext body_context(const Reader& reader, std::shared_ptr<fts::ClauseLists> clauses, size_t k) {
  fts::UnitContext ctx;
  ctx.column = "body";
  ctx.field_id = reader.snapshot()->field_id("body");
  ctx.clauses = std::move(clauses);
  ctx.k = k;
  ctx.top = std::make_shared<fts::SharedTopK>(k);
  return ctx;
}

TEST(TableFtsUnitKernel, RangesShareOneCursorSetAndRefuseDeletedRows) {
  FtsTable t;
  auto docs = make_docs(1, 4000, 23);
  for (size_t r : {10, 3000}) docs[r].body = "rho zeta rho zeta rho";  // the best rows, deleted below
  auto e = t.append(docs);
  t.remove(e, {10, 3000});
  auto reader = t.reader();
  auto entry = reader.snapshot()->superfile_list().superfiles.front();
  auto got = t.storage()->get(entry->storage_path());
  ASSERT_TRUE(got.has_value());
  auto sf = superfile::reader::SuperfileReader::open_with(got->bytes, true);
  ASSERT_TRUE(sf.has_value());

  auto clauses = std::make_shared<fts::ClauseLists>();
  clauses->should_terms = {"zeta", "rho"};
  fts::UnitContext ctx = body_context(reader, clauses, 3);
  ctx.tombstones = reader.tombstones();
  const auto started = std::chrono::steady_clock::now();
  std::vector<fts::UnitResult> results(2);
  std::vector<std::thread> threads;
  const std::pair<uint32_t, uint32_t> ranges[] = {{0, 2000}, {2000, 4000}};
  for (int i = 0; i < 2; ++i)
    threads.emplace_back([&, i] {
      auto r = fts::run_unit(ctx, *entry, ranges[i], **sf, nullptr, started);
      ASSERT_TRUE(r.has_value()) << r.error().to_string();
      results[i] = std::move(*r);
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(ctx.cursor_sets->builds(), 1u);
  // A unit that starts after the other has published may keep fewer than k rows: only
  // those that beat the shared threshold. Together they hold at least the k best.
  size_t total = 0;
  for (const auto& r : results) {
    // At most k, beyond which only rows tying the unit's k-th score.
    std::vector<float> scores;
    for (const auto& c : r.candidates) scores.push_back(c.second);
    std::sort(scores.begin(), scores.end(), std::greater<>());
    for (size_t i = 3; i < scores.size(); ++i) EXPECT_EQ(scores[i], scores[2]);
    total += r.candidates.size();
    ASSERT_TRUE(r.deleted);
    for (const auto& [row, score] : r.candidates) EXPECT_FALSE(r.deleted->contains(row)) << row;
  }
  EXPECT_GE(total, 3u);
  // The published k-th score is the third best live score of the two ranges.
  std::vector<float> live;
  for (const auto& r : results)
    for (const auto& c : r.candidates) live.push_back(c.second);
  std::sort(live.rbegin(), live.rend());
  EXPECT_EQ(ctx.top->threshold(), live[2]);
}

// A kept memo borrows its bodies from one reader's region: it must serve that reader
// alone, never another open of the same superfile, nor a later reader that may sit at
// the address of one that is gone; a lazy reader, whose region is not held, lends none.
// The unit it serves scores as one with its own memo.
TEST(TableFtsUnitKernel, KeptMemoServesOnlyTheReaderItWasMadeFrom) {
  FtsTable t(/*stopwords=*/false, /*lazy_cache=*/true);
  t.append(make_docs(1, 3000, 29));
  t.index_terms();
  auto reader = t.reader();
  auto entry = reader.snapshot()->superfile_list().superfiles.front();
  auto located = fts::index_locations_for(*reader.snapshot(), "body", {"rho", "zeta"}, {entry});
  ASSERT_FALSE(located->by_superfile.empty());
  auto bytes = t.storage()->get(entry->storage_path());
  ASSERT_TRUE(bytes.has_value());
  auto open = [&]() -> fts::KeptMemos::ReaderRef {
    auto sf = superfile::reader::SuperfileReader::open_with(bytes->bytes, true);
    EXPECT_TRUE(sf.has_value());
    return sf ? fts::KeptMemos::ReaderRef(std::move(*sf)) : nullptr;
  };
  const fts::KeptMemos memos(1);
  namespace fo = supertable::query::fanout;
  auto lazy = fo::open_reader(fo::OpenTiers{nullptr, t.disk_cache(), t.storage()}, *entry, fo::OpenMode::fill());
  ASSERT_TRUE(lazy.has_value());
  ASSERT_TRUE((*lazy)->is_lazy());
  EXPECT_EQ(memos.fill(0, *lazy, *located, entry->superfile_id), nullptr);
  auto a = open();
  auto b = open();
  const auto* kept = memos.fill(0, a, *located, entry->superfile_id);
  ASSERT_NE(kept, nullptr);
  EXPECT_EQ(memos.find(0, a), kept);
  EXPECT_EQ(memos.find(0, b), nullptr);
  EXPECT_EQ(memos.fill(0, b, *located, entry->superfile_id), nullptr) << "the first reader's memo stays";
  EXPECT_EQ(memos.find(1, a), nullptr) << "past the plan's superfiles";

  auto clauses = std::make_shared<fts::ClauseLists>();
  clauses->must_terms = {"rho", "zeta"};
  fts::UnitContext ctx = body_context(reader, clauses, 5);
  ctx.located = located;
  auto run = [&](const fts::KeptMemoRef& ref) {
    ctx.top = std::make_shared<fts::SharedTopK>(5);
    auto r = fts::run_unit(ctx, *entry, std::nullopt, **ref.reader, nullptr, std::chrono::steady_clock::now(),
                           nullptr, ref);
    EXPECT_TRUE(r.has_value()) << r.error().to_string();
    return r ? r->candidates : superfile::reader::RowHits{};
  };
  const auto with_kept = run({&memos, 0, &a});
  ASSERT_FALSE(with_kept.empty());
  EXPECT_EQ(with_kept, run({nullptr, 0, &b}));
  EXPECT_EQ(with_kept, run({&memos, 0, &b})) << "another reader builds its own memo";

  a.reset();
  for (int i = 0; i < 4; ++i) EXPECT_EQ(memos.find(0, open()), nullptr) << "a reader opened after the first is gone";
}

// The cuts of driver_cuts divide the driving term's postings into like shares, wherever
// they sit: here nine in ten of the rare term's documents lie in the first sixth of the
// superfile, so a cut by document counts would hand almost all its postings to one range.
// A term of fewer blocks than ranges, or one the superfile lacks, gives no cuts.
TEST(TableFtsUnitKernel, DriverCutsShareTheRarestTermsPostings) {
  constexpr uint32_t kDocs = 12000;
  std::vector<Doc> docs;
  std::vector<uint32_t> rare;  // the rows holding "lox"
  for (uint32_t r = 0; r < kDocs; ++r) {
    const bool lox = r < 2000 || r % 40 == 0;
    if (lox) rare.push_back(r);
    docs.push_back(Doc{r + 1, std::string("fqx fill") + std::to_string(r % 7) + (lox ? " lox" : "") +
                                  (r % 3000 == 7 ? " onyx" : "")});
  }
  FtsTable t;
  t.append(docs);
  t.index_terms();
  auto reader = t.reader();
  auto entry = reader.snapshot()->superfile_list().superfiles.front();
  ASSERT_EQ(entry->n_docs, kDocs);
  auto got = t.storage()->get(entry->storage_path());
  ASSERT_TRUE(got.has_value());
  auto sf = superfile::reader::SuperfileReader::open_with(got->bytes, true);
  ASSERT_TRUE(sf.has_value());

  auto below = [&](uint32_t cut) {
    return static_cast<size_t>(std::lower_bound(rare.begin(), rare.end(), cut) - rare.begin());
  };
  auto conjunction = std::make_shared<fts::ClauseLists>();
  conjunction->must_terms = {"fqx", "lox"};
  auto phrase = std::make_shared<fts::ClauseLists>();
  phrase->must_phrases = {superfile::fts::query::Phrase{{"fqx", "lox"}}};
  for (const auto& clauses : {conjunction, phrase}) {
    fts::UnitContext ctx = body_context(reader, clauses, 10);
    ctx.located = fts::index_locations_for(*reader.snapshot(), "body", {"fqx", "lox"}, {entry});
    for (size_t parts : {2u, 3u, 5u}) {
      const auto cuts = fts::driver_cuts(ctx, *entry, **sf, parts);
      ASSERT_EQ(cuts.size(), parts - 1) << parts;
      // Each range holds its share of the rare term's postings, give or take a block.
      for (size_t i = 0; i < cuts.size(); ++i) {
        EXPECT_GT(cuts[i], i ? cuts[i - 1] : 0u) << parts;
        EXPECT_LT(cuts[i], kDocs) << parts;
        const double want = static_cast<double>(rare.size()) * static_cast<double>(i + 1) / static_cast<double>(parts);
        EXPECT_NEAR(static_cast<double>(below(cuts[i])), want, 128.0) << parts << " cut " << i;
      }
    }
  }
  auto sparse = std::make_shared<fts::ClauseLists>();
  sparse->must_terms = {"fqx", "onyx"};  // four postings: one block
  auto absent = std::make_shared<fts::ClauseLists>();
  absent->must_terms = {"fqx", "nowhere"};
  for (const auto& clauses : {sparse, absent}) {
    fts::UnitContext ctx = body_context(reader, clauses, 10);
    ctx.located = fts::index_locations_for(*reader.snapshot(), "body", {"fqx", "nowhere", "onyx"}, {entry});
    EXPECT_TRUE(fts::driver_cuts(ctx, *entry, **sf, 2).empty()) << clauses->must_terms[1];
  }
}

}  // namespace
}  // namespace korvel::tablefts
