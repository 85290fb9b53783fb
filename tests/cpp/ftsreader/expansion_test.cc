// Whole-column walks, document frequencies, unscored intersections, dictionary expansion
// and row unions, each against what the analyzed corpus says.
#include <gtest/gtest.h>

#include <atomic>
#include <fmt/format.h>
#include <roaring/roaring.hh>
#include <set>

#include "corpus.h"
#include "support/counting_source.h"
#include "superfile/fts/reader/cursor_build.h"
#include "superfile/fts/reader/dict_expansion.h"
#include "superfile/fts/reader/doc_freqs.h"
#include "superfile/fts/reader/postings_walk.h"
#include "superfile/fts/reader/row_bitset.h"
#include "superfile/fts/reader/row_union.h"

using namespace ftstest;
using korvel::testing::TempDir;
namespace ls = korvel::superfile::lazy_source;
namespace ut = korvel::utils::terms;
namespace mem = korvel::memory;

namespace {

using korvel::testing::CountingSource;

// Fixture that pairs a built region with its oracle: the same documents go through the region
// builder and through `analyze`, so a test can compare what the reader returns with what the
// tokenizer produced. Document numbers here are positions in `docs`, which are also the blob ids;
// rows come from `row_of`.
struct Corpus {
  TempDir tmp;
  std::vector<std::string> docs;
  std::string json;
  std::vector<uint8_t> bytes;
  // Optional because the reader can be opened only in the constructor body, once the region bytes
  // and their JSON exist.
  std::optional<rd::FtsReader> reader;
  Analyzed a;
  // Shared with the lazy source the reader was opened on, so a test can take `reads()` before and
  // after a call and see how many reads that call caused.
  std::shared_ptr<CountingSource> counting;

  // An engaged `doc_order`, even an empty one, is a request for a doc-map and is replaced by a
  // shuffled permutation of n. The documents are drawn from the generator before the shuffle, so
  // one seed gives the same texts with and without a doc-map.
  Corpus(BuildOptions o, size_t n, size_t vocab, size_t len, uint32_t seed = 11) {
    std::mt19937 rng(seed);
    docs = random_corpus(rng, n, vocab, len);
    if (o.doc_order) o.doc_order = shuffled_order(rng, n);
    bytes = build_region_bytes(docs, o, tmp.path().string(), &json);
    counting = std::make_shared<CountingSource>(bytes);
    auto r = rd::FtsReader::open_with_source(ls::Source::lazy(counting), json, true);
    EXPECT_TRUE(r.has_value());
    reader.emplace(std::move(*r));
    // The builder takes documents by blob id; the doc-map gives each one's row.
    a = analyze(docs, *reader->columns[0].tokenizer);
  }
  // Lists the dictionary entries of "body": the empty prefix matches each term and SIZE_MAX lifts
  // the cap. Tests use the entry type to tell inline terms from those with a posting list.
  std::vector<std::pair<std::string, ut::DictEntry>> entries() const {
    auto db = reader->dict_bytes().value();
    auto dict = rd::FtsReader::open_dict(db).value();
    return rd::column_terms_from(dict, "body", "", SIZE_MAX).value();
  }
  // Scans the analyzed documents in increasing order, so the result is sorted and free of
  // duplicates. `std::set_intersection` and the direct comparisons with reader output depend on
  // that.
  std::vector<uint32_t> docs_of(const std::string& t) const {
    std::vector<uint32_t> out;
    for (uint32_t d = 0; d < a.docs.size(); ++d)
      if (a.docs[d].contains(t)) out.push_back(d);
    return out;
  }
  // Call it with a term the corpus contains: exactly one cursor is expected back, and that element
  // is moved out to the caller.
  rd::TermCursor cursor(const std::string& t, rd::CursorMode mode = rd::CursorMode::Unscored) const {
    rd::CursorBuildInputs in;
    in.mode = mode;
    auto cs = rd::build_term_cursors(*reader, 0, {t}, in).value();
    EXPECT_EQ(cs.size(), 1u) << t;
    return std::move(cs[0]);
  }
};

// The parameter is the build layout, so each test below runs once per entry in the instantiation
// list and must hold for all of those layouts.
class FtsReaderWalks : public ::testing::TestWithParam<BuildOptions> {};

TEST_P(FtsReaderWalks, EveryPostingOfEveryTerm) {
  Corpus c(GetParam(), 1500, 300, 30);
  // term -> doc -> (tf, positions)
  std::map<std::string, std::map<uint32_t, std::vector<uint32_t>>> got;
  auto r = rd::for_each_term_posting(*c.reader, 0, [&](std::string_view t, uint32_t d, uint32_t tf,
                                                      std::span<const uint32_t> ps) -> korvel::Result<void, rd::FtsError> {
    // A posting leaves `slot` with tf elements, so finding it empty here shows that the walk has
    // not already delivered this term and document.
    auto& slot = got[std::string(t)][d];
    EXPECT_TRUE(slot.empty());
    if (GetParam().positions) {
      EXPECT_EQ(ps.size(), tf);
      slot.assign(ps.begin(), ps.end());
    } else {
      EXPECT_TRUE(ps.empty());
      // Without positions the slot keeps tf as its length, filled with zeros, and the comparison
      // below then looks at sizes alone.
      slot.assign(tf, 0);
    }
    return {};
  });
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  // Counted before the loop below, because `got[t][d]` there inserts what it does not find. A
  // posting the walk missed then shows up as an empty slot that differs from the analyzed
  // positions.
  ASSERT_EQ(got.size(), c.a.df.size());
  for (uint32_t d = 0; d < c.a.docs.size(); ++d)
    for (const auto& [t, ps] : c.a.docs[d]) {
      auto& g = got[t][d];
      if (GetParam().positions) EXPECT_EQ(g, ps) << t << " " << d;
      else EXPECT_EQ(g.size(), ps.size()) << t << " " << d;
    }

  // Documents only, every other term declined.
  std::map<std::string, std::vector<uint32_t>> docs;
  // The document callback receives a bare document number, so the term is remembered when the walk
  // asks about it. This relies on a term's documents arriving after its own question and before
  // the next one.
  std::string current;
  size_t asked = 0;
  auto w = rd::for_each_term_doc(
      *c.reader, 0,
      [&](std::string_view t) -> korvel::Result<bool, rd::FtsError> {
        current = std::string(t);
        // Accepts terms 0, 2, 4 and so on in the order asked, and declines the ones between.
        return (asked++ % 2) == 0;
      },
      [&](uint32_t d) -> korvel::Result<void, rd::FtsError> {
        docs[current].push_back(d);
        return {};
      });
  ASSERT_TRUE(w.has_value()) << w.error().to_string();
  EXPECT_EQ(asked, c.a.df.size());
  // Replays the same parity over `df`. This works because `df` iterates in the order in which the
  // dictionary walk asks for terms; another order would pair the wrong terms with the accepted
  // ones.
  size_t i = 0;
  for (const auto& [t, _] : c.a.df) {
    if (i++ % 2 == 0) EXPECT_EQ(docs[t], c.docs_of(t)) << t;
    else EXPECT_FALSE(docs.contains(t)) << t;
  }

  // A callback error ends the walk with it.
  size_t calls = 0;
  // The fifth call returns the error. The counter must still read 5 afterwards, which shows that
  // no posting was delivered after the failure and that the callback's own error came back
  // unchanged.
  auto stop = rd::for_each_term_posting(*c.reader, 0, [&](auto, auto, auto, auto) -> korvel::Result<void, rd::FtsError> {
    return ++calls == 5 ? korvel::Result<void, rd::FtsError>(korvel::unexpected(rd::FtsError::invariant("stop")))
                        : korvel::Result<void, rd::FtsError>{};
  });
  ASSERT_FALSE(stop.has_value());
  EXPECT_EQ(stop.error().text, "stop");
  EXPECT_EQ(calls, 5u);
}

TEST_P(FtsReaderWalks, DeclinedTermsReadNoPostings) {
  Corpus c(GetParam(), 800, 200, 20);
  // Opening the reader reads from the source too, so the count is taken after construction and
  // only the difference is checked.
  const uint64_t before = c.counting->reads();
  auto w = rd::for_each_term_doc(
      *c.reader, 0, [](std::string_view) -> korvel::Result<bool, rd::FtsError> { return false; },
      [](uint32_t) -> korvel::Result<void, rd::FtsError> {
        ADD_FAILURE();
        return {};
      });
  ASSERT_TRUE(w.has_value());
  EXPECT_EQ(c.counting->reads() - before, 1u);  // the dictionary only
}

TEST_P(FtsReaderWalks, DocumentFrequencies) {
  Corpus c(GetParam(), 1500, 300, 30);
  // Known terms, then an absent one, then a repeat of the first. The answers must line up with the
  // input by index, so the absent term needs a zero in its place and the repeat needs its own
  // copy.
  std::vector<std::string> terms;
  for (const auto& [t, _] : c.a.df) terms.push_back(t);
  terms.push_back("absentxx");
  terms.push_back(terms[0]);  // twice
  auto r = rd::term_dfs(*c.reader, "body", terms);
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  for (size_t i = 0; i < terms.size(); ++i) {
    auto it = c.a.df.find(terms[i]);
    EXPECT_EQ(r->dfs[i], it == c.a.df.end() ? 0u : it->second) << terms[i];
  }
  // One request for the dictionary, one per term with a body.
  uint64_t bodies = 0;
  auto ents = c.entries();
  std::map<std::string, ut::DictEntry> by_term(ents.begin(), ents.end());
  // Counts over the requested terms rather than the dictionary entries, so the repeated first term
  // adds two requests if it has a posting list. Inline and absent terms add none.
  for (const auto& t : terms)
    if (by_term.contains(t) && std::holds_alternative<ut::PostingsEntry>(by_term[t])) ++bodies;
  EXPECT_EQ(r->requests, 1 + bodies);
  EXPECT_GT(r->bytes, 0u);

  // Nothing at all for no terms; an unknown column is refused.
  const uint64_t before = c.counting->reads();
  auto none = rd::term_dfs(*c.reader, "body", {});
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->dfs.empty());
  // The three counters are unsigned, so one comparison of their sum with zero covers them
  // together.
  EXPECT_EQ(none->requests + none->bytes + none->cpu_ns, 0u);
  EXPECT_EQ(c.counting->reads(), before);
  EXPECT_EQ(rd::term_dfs(*c.reader, "nope", {"x"}).error().kind, rd::FtsError::Kind::UnknownColumn);
  // Absent and inline terms need no range read.
  std::vector<std::string> cheap = {"absentxx"};
  for (const auto& [t, e] : ents)
    if (std::holds_alternative<ut::InlineEntry>(e)) cheap.push_back(t);
  auto db = c.reader->dict_bytes().value();
  // The dictionary bytes are handed in here, yet `requests` is still 1: the dictionary counts as a
  // request, while `bytes` stays 0 because no posting range was read.
  auto ch = rd::term_dfs_with(*c.reader, db, "body", cheap);
  ASSERT_TRUE(ch.has_value());
  EXPECT_EQ(ch->requests, 1u);
  EXPECT_EQ(ch->bytes, 0u);
}

TEST_P(FtsReaderWalks, UnscoredIntersectionsAndUnion) {
  // Few terms over many documents give long, heavily overlapping lists, so intersections of up to
  // four terms still tend to have results to compare.
  Corpus c(GetParam(), 3000, 40, 14);
  std::vector<std::string> vocab;
  for (const auto& [t, _] : c.a.df) vocab.push_back(t);
  std::mt19937 rng(3);
  std::uniform_int_distribution<size_t> pick(0, vocab.size() - 1);
  for (int q = 0; q < 60; ++q) {
    // Cycles through 1, 2, 3 and 4 terms, so the single-list case is covered as well as real
    // intersections.
    const size_t n = 1 + q % 4;
    std::vector<std::string> ts;
    // Below q = 8 the query is the first n terms of the vocabulary, all distinct. Later queries
    // draw at random and may name a term twice, in which case intersecting it with itself must
    // change nothing.
    for (size_t i = 0; i < n; ++i) ts.push_back(vocab[q < 8 ? i : pick(rng)]);  // the densest first
    std::vector<uint32_t> want = c.docs_of(ts[0]);
    for (size_t i = 1; i < n; ++i) {
      auto o = c.docs_of(ts[i]);
      std::vector<uint32_t> x;
      std::set_intersection(want.begin(), want.end(), o.begin(), o.end(), std::back_inserter(x));
      want = x;
    }
    // Builds fresh cursors for each call, since a cursor carries its position and the counting run
    // must start from the beginning of the lists, not where collecting stopped.
    auto make = [&] {
      std::vector<rd::TermCursor> cs;
      for (auto& t : ts) cs.push_back(c.cursor(t));
      return cs;
    };
    auto got = rd::collect_and_intersect(make());
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, want) << q;
    auto n_got = rd::count_and_intersect(make());
    ASSERT_TRUE(n_got.has_value());
    EXPECT_EQ(*n_got, want.size()) << q;
  }
  // With no cursors the answer is the empty set, not every document.
  EXPECT_EQ(rd::count_and_intersect({}).value(), 0u);
  EXPECT_TRUE(rd::collect_and_intersect({}).value().empty());

  // Row union of every term's values against the analyzed rows.
  auto ents = c.entries();
  // Takes every seventh entry, shifted by q: q = 2 picks entries 5, 12, 19 and so on. Inline and
  // posting-list entries can therefore meet in one union.
  for (int q = 0; q < 10; ++q) {
    std::vector<ut::DictEntry> values;
    std::set<uint32_t> rows;
    for (size_t i = 0; i < ents.size(); ++i)
      if ((i + q) % 7 == 0) {
        values.push_back(ents[i].second);
        // The union answers in rows, so each document goes through `row_of` first. A set is needed
        // because several terms can share a document, which must count once.
        for (uint32_t d : c.docs_of(ents[i].first)) rows.insert(c.reader->row_of(d));
      }
    rd::UnionCounters counters;
    auto got = rd::union_rows(*c.reader, 0, values, mem::ConnectionMemoryBudget::measured(), counters, nullptr);
    ASSERT_TRUE(got.has_value()) << got.error().to_string();
    // Equal cardinality together with containment of each expected row proves that the two sets
    // are the same, without converting either one.
    EXPECT_EQ(got->cardinality(), rows.size());
    for (uint32_t r : rows) EXPECT_TRUE(got->contains(r));
  }
}

// The last build passes an empty but engaged vector as `doc_order`, which the `Corpus` constructor
// turns into a real permutation. A new layout must also get a distinct name from the lambda, as
// gtest rejects duplicate names.
INSTANTIATE_TEST_SUITE_P(Builds, FtsReaderWalks,
                         ::testing::Values(BuildOptions{true, false}, BuildOptions{false, false},
                                           BuildOptions{true, true},
                                           BuildOptions{false, true, false, false, 1.2f, 0.75f, std::vector<uint32_t>{}}),
                         [](const auto& info) {
                           return std::string(info.param.positions ? "positional" : "plain") +
                                  (info.param.spilled ? "_spilled" : "") + (info.param.doc_order ? "_docmap" : "");
                         });

TEST(FtsReaderUnion, BatchesBudgetAndBadDocuments) {
  const uint64_t M = 1 << 20;
  using V = std::vector<size_t>;
  // The result holds the number of ranges in each batch, not offsets. For 5, 3 and 4 MiB, the
  // first two share a batch of 8; adding the third would make 12, so it starts a new one, giving
  // {2, 1}. A lone 10 MiB range still gets its batch.
  EXPECT_EQ(rd::plan_union_batches(std::vector<uint64_t>{10 * M}), V{1});
  EXPECT_EQ(rd::plan_union_batches(std::vector<uint64_t>{5 * M, 3 * M, 4 * M}), (V{2, 1}));
  EXPECT_EQ(rd::plan_union_batches(std::vector<uint64_t>{}), V{});

  Corpus c(BuildOptions{false, false, false, false, 1.2f, 0.75f, std::vector<uint32_t>{}}, 500, 60, 10);
  rd::UnionCounters k;
  // Far too small on purpose: a bitset for 500 documents takes eight 64-bit words, or 64 bytes.
  auto budget = mem::ConnectionMemoryBudget::from_budget_bytes(20);  // 18 bytes enforced
  auto ents = c.entries();
  std::vector<ut::DictEntry> all;
  for (auto& [_, e] : ents) all.push_back(e);
  auto refused = rd::union_rows(*c.reader, 0, all, budget, k, nullptr);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, rd::FtsError::Kind::OverBudget);
  EXPECT_NE(refused.error().to_string().find("exact ILIKE row bitset, over connection memory budget"), std::string::npos)
      << refused.error().to_string();
  // The bitset is charged before any posting range is fetched, so a refusal costs no reads. The
  // denied amount must not stay on the budget either.
  EXPECT_EQ(k.ranges_fetched, 0u);
  EXPECT_EQ(budget->denials(), 1u);
  EXPECT_EQ(budget->used(), 0u);

  // Empty lists touch nothing; an inline document at the count is malformed.
  EXPECT_TRUE(rd::union_rows(*c.reader, 0, {}, budget, k, nullptr)->isEmpty());
  // Valid documents run from 0 to `n_docs` - 1, which makes `n_docs` itself the smallest bad
  // value. The null budget keeps the earlier refusal from hiding this error.
  auto bad = rd::union_rows(*c.reader, 0, {ut::InlineEntry{c.reader->n_docs, 1}}, nullptr, k, nullptr);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().read.text, "fts posting names a document past the blob's end");

  // A doc-map shorter than a document keeps the document's own number.
  std::vector<uint64_t> bits(1, 0b1011);
  // Bits 0, 1 and 3 are set. The map covers documents 0 and 1, giving rows 7 and 9, and document 3
  // lies past its end and stays 3.
  std::vector<uint32_t> map = {7, 9};
  auto rows = rd::rows_of(bits, std::vector<uint32_t>{}, 64, &map).value();
  // The first argument of `bitmapOf` is the number of values that follow, so the expected set is
  // {7, 9, 3}.
  EXPECT_EQ(rows, Roaring::bitmapOf(3, 7, 9, 3));
  // With a count of 3, document 3 is out of range and the conversion fails instead of dropping the
  // bit.
  EXPECT_FALSE(rd::rows_of(bits, std::vector<uint32_t>{}, 3, nullptr).has_value());

  // The budget holds nothing once a union is done.
  auto measured = mem::ConnectionMemoryBudget::measured();
  ASSERT_TRUE(rd::union_rows(*c.reader, 0, all, measured, k, nullptr).has_value());
  EXPECT_EQ(measured->used(), 0u);
  // The lower bound is the bitset itself: one 8-byte word per 64 documents, plus one. For 500
  // documents that is 8 * (7 + 1) = 64 bytes.
  EXPECT_GE(measured->peak_used(), 8u * (c.reader->n_docs / 64 + 1));
}

// A dictionary of hand-picked keys (value: inline doc = index) for the pattern rules.
struct Dict {
  korvel::utils::Bytes bytes;
  explicit Dict(const std::vector<std::string>& terms, const std::string& other_column_term = "zzz") {
    ut::TermDictBuilder b;
    for (uint32_t i = 0; i < terms.size(); ++i) b.insert(ut::make_key("body", terms[i]), ut::InlineEntry{i, 1});
    // "bodz" sorts directly after "body", so a walk that ran past the end of its column would pick
    // up this entry. Document 999 makes such a leak easy to recognise.
    b.insert(ut::make_key("bodz", other_column_term), ut::InlineEntry{999, 1});
    bytes = korvel::utils::Bytes::copy_of(std::move(b).finish());
  }
};

rd::OwnedPattern pat(rd::PatternKind k, std::string lit) { return rd::OwnedPattern{k, std::move(lit)}; }

std::string repeat(const std::string& s, size_t n) {
  std::string o;
  for (size_t i = 0; i < n; ++i) o += s;
  return o;
}

TEST(FtsReaderExpansion, PrefixListingAndWalkModes) {
  Dict d({"apple", "applet", "apply", "banana", "band", "can"});
  using V = std::vector<std::string>;
  EXPECT_EQ(rd::collect_terms_with_prefix(d.bytes, "body", "appl").value(), (V{"apple", "applet", "apply"}));
  // Six, not seven: the empty prefix stays inside "body" and does not reach the "bodz" key.
  EXPECT_EQ(rd::collect_terms_with_prefix(d.bytes, "body", "").value().size(), 6u);
  EXPECT_TRUE(rd::collect_terms_with_prefix(d.bytes, "body", "zz").value().empty());

  std::vector<rd::OwnedPattern> ps = {pat(rd::PatternKind::Prefix, "ban"), pat(rd::PatternKind::Suffix, "ple"),
                                      pat(rd::PatternKind::Contains, "an"), pat(rd::PatternKind::Exact, "can"),
                                      pat(rd::PatternKind::Contains, "a")};
  // The modes run parallel to the patterns. Results come back in the same order, and a pattern
  // that is not expanded still keeps its empty slot.
  auto w = rd::walk_dictionary(d.bytes, "body", ps, {1, 2, 2, 2, 7}, false, SIZE_MAX, true, false, std::nullopt);
  ASSERT_TRUE(w.has_value());
  EXPECT_EQ(w->collected[0].terms, (V{"banana", "band"}));
  EXPECT_EQ(w->collected[1].terms, (V{"apple"}));
  EXPECT_EQ(w->collected[2].terms, (V{"banana", "band", "can"}));
  EXPECT_EQ(w->collected[3].terms, (V{"can"}));
  EXPECT_TRUE(w->collected[4].terms.empty());  // mode 7: not expanded
  // The flag after the cap is now false, which turns off the mode 2 patterns; the mode 1 prefix is
  // still expanded.
  auto noscan = rd::walk_dictionary(d.bytes, "body", ps, {1, 2, 2, 2, 2}, false, SIZE_MAX, false, false, std::nullopt);
  EXPECT_EQ(noscan->collected[0].terms.size(), 2u);
  for (size_t j = 1; j < 5; ++j) EXPECT_TRUE(noscan->collected[j].terms.empty());

  // Caps: three matches over a cap of 2 set over_cap; exactly two do not.
  auto cap = rd::walk_dictionary(d.bytes, "body", {pat(rd::PatternKind::Prefix, "app"), pat(rd::PatternKind::Prefix, "ban")},
                                 {2, 2}, false, 2, true, false, std::nullopt);
  // "app" matches apple, applet and apply. The first two are kept and the third sets the flag, so
  // a full list alone does not mean that something was left out.
  EXPECT_EQ(cap->collected[0].terms.size(), 2u);
  EXPECT_TRUE(cap->collected[0].over_cap);
  EXPECT_EQ(cap->collected[1].terms.size(), 2u);
  EXPECT_FALSE(cap->collected[1].over_cap);
}

TEST(FtsReaderExpansion, CutPiecesFoldingAndUncertainty) {
  // Both terms end in x and differ by one character in length. Only the 255-character one may be
  // the first piece of a longer word, so the shorter one is the control.
  const std::string long255 = repeat("a", 254) + "x";
  const std::string long254 = repeat("a", 253) + "x";
  const std::string dotted = "bi\xCC\x87rd";   // holds U+0307
  const std::string longs = "cla\xC5\xBF\xC5\xBF";  // "class" spelled with U+017F
  Dict d({long255, long254, dotted, longs, "ki", "x"});
  // Scans with each pattern in mode 2 and collects dictionary values rather than term strings,
  // split into sure matches and those whose rows need a recheck.
  auto run = [&](std::vector<rd::OwnedPattern> ps, bool insensitive) {
    std::vector<uint8_t> modes(ps.size(), 2);
    return rd::walk_dictionary(d.bytes, "body", ps, modes, insensitive, SIZE_MAX, true, true, std::nullopt).value();
  };
  // Suffix "xy" crosses the cut of the 255-character term only.
  auto w = run({pat(rd::PatternKind::Suffix, "xy"), pat(rd::PatternKind::Contains, "x")}, false);
  EXPECT_TRUE(w.collected[0].sure_values.empty());
  ASSERT_EQ(w.collected[0].recheck_values.size(), 1u);
  // Document 0 is the index of `long255` in the list above, which shows that the 254-character
  // term was not put up for recheck.
  EXPECT_EQ(std::get<ut::InlineEntry>(w.collected[0].recheck_values[0]).doc, 0u);
  // The three are `long255`, `long254` and "x".
  EXPECT_EQ(w.collected[1].sure_values.size(), 3u);  // one-character literal: never a cut
  EXPECT_TRUE(w.collected[1].recheck_values.empty());
  // An insensitive literal ending in i: a match in a term holding U+0307 is uncertain.
  auto i1 = run({pat(rd::PatternKind::Prefix, "bi")}, true);
  // Unicode's full lowercase of U+0130 is i followed by U+0307, the sequence this term holds after
  // its b. The case-sensitive run below accepts the same term as sure.
  EXPECT_EQ(i1.collected[0].recheck_values.size(), 1u);
  auto i2 = run({pat(rd::PatternKind::Prefix, "bi")}, false);
  EXPECT_EQ(i2.collected[0].sure_values.size(), 1u);
  // Folding: U+017F matches s, the term is admitted in its stored form.
  auto f = rd::walk_dictionary(d.bytes, "body", {pat(rd::PatternKind::Exact, "class")}, {2}, true, SIZE_MAX, true,
                               false, std::nullopt).value();
  EXPECT_EQ(f.collected[0].terms, std::vector<std::string>{longs});
  // The three bytes are U+212A, the Kelvin sign, which folds to an ordinary k.
  EXPECT_EQ(rd::fold_term("\xE2\x84\xAAit"), "kit");
  EXPECT_EQ(rd::fold_term("plain"), "plain");
  // crosses_cut directly.
  rd::TermPattern sp{rd::PatternKind::Suffix, "xyz"};
  // The term ends in x, the start of "xyz", so the rest could lie beyond the cut. At 254
  // characters the same ending is a whole word and cannot continue.
  EXPECT_TRUE(sp.crosses_cut(long255, long255));
  EXPECT_FALSE(sp.crosses_cut(long254, long254));
  EXPECT_FALSE((rd::TermPattern{rd::PatternKind::Prefix, "xyz"}.crosses_cut(long255, long255)));
}

TEST(FtsReaderExpansion, ChargesAndBadKeys) {
  std::vector<std::string> many;
  // One more than 4096, to land just past a charging step. Zero padding keeps the terms in numeric
  // order.
  for (int i = 0; i < 4097; ++i) many.push_back(fmt::format("t{:05}", i));
  Dict d(many);
  auto budget = mem::ConnectionMemoryBudget::measured();
  {
    // The cap stops admission at 4096 values, which fit in one step of 65536 bytes, or 16 bytes
    // each. The charge belongs to the result, so the inner scope ends before the budget is checked
    // for zero.
    auto w = rd::walk_dictionary(d.bytes, "body", {pat(rd::PatternKind::Prefix, "t")}, {2}, true, 4096, true, true,
                                 rd::ValueCharge(budget));
    ASSERT_TRUE(w.has_value());
    EXPECT_EQ(w->charge->charged(), 65536u);
    EXPECT_EQ(budget->used(), 65536u);
  }
  EXPECT_EQ(budget->used(), 0u);
  {
    // Without the cap the 4097th value is admitted too and takes a second whole step, giving
    // 131072 bytes.
    auto w = rd::walk_dictionary(d.bytes, "body", {pat(rd::PatternKind::Prefix, "t")}, {1}, true, SIZE_MAX, true, true,
                                 rd::ValueCharge(budget));
    EXPECT_EQ(w->charge->charged(), 131072u);
  }
  EXPECT_EQ(budget->used(), 0u);
  // An enforcing budget with less than a step free refuses the first admission.
  auto tight = mem::ConnectionMemoryBudget::from_budget_bytes(10000);
  auto refused = rd::walk_dictionary(d.bytes, "body", {pat(rd::PatternKind::Prefix, "t")}, {1}, true, SIZE_MAX, true,
                                     true, rd::ValueCharge(tight));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, rd::FtsError::Kind::OverBudget);
  EXPECT_TRUE(refused.error().to_string().starts_with("exact ILIKE term values, ")) << refused.error().to_string();
  // A single denial shows that the walk stopped at the first refusal instead of trying again for
  // later terms.
  EXPECT_EQ(tight->denials(), 1u);
  EXPECT_EQ(tight->used(), 0u);

  // The byte 0xFF cannot occur in UTF-8. The empty Contains pattern matches any term, so the
  // literal itself gives the walk no reason to pass over the bad key.
  Dict bad({"ok", std::string("b\xFF")});
  auto b = rd::walk_dictionary(bad.bytes, "body", {pat(rd::PatternKind::Contains, "")}, {2}, false, SIZE_MAX, true,
                               false, std::nullopt);
  ASSERT_FALSE(b.has_value());
  EXPECT_EQ(b.error().read.text, "fts dictionary key is not UTF-8");
  // The prefix listings do not look at UTF-8.
  EXPECT_EQ(rd::collect_terms_with_prefix(bad.bytes, "body", "b").value().size(), 1u);
}

TEST(FtsReaderExpansion, ReaderListings) {
  Corpus c(BuildOptions{}, 400, 80, 10);
  std::vector<std::string> want;
  for (const auto& [t, _] : c.a.df)
    if (t.starts_with("ka")) want.push_back(t);
  // Both listings must return the matches in `df` order, not merely the same set, since whole
  // vectors are compared.
  EXPECT_EQ(rd::iter_terms_with_prefix(*c.reader, "body", "ka").value(), want);
  EXPECT_EQ(rd::terms_with_prefix(*c.reader, "body", "ka", nullptr).value(), want);
  const uint64_t before = c.counting->reads();
  // For "title" the answer is an empty listing rather than an error, and it is reached without
  // reading the dictionary.
  EXPECT_TRUE(rd::terms_with_prefix(*c.reader, "title", "ka", nullptr).value().empty());
  EXPECT_EQ(c.counting->reads(), before);
  auto db = c.reader->dict_bytes().value();
  // Here the caller supplies the dictionary bytes and names the column by index. The result has
  // one element per pattern.
  auto e = rd::expand_terms(db, *c.reader, 0, {pat(rd::PatternKind::Prefix, "ka")}, {1}, false, true, 1024, nullptr);
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ((*e)[0].terms, want);
}

}  // namespace

// Fixed-seed mutations of a real region through the fuzz target's entry point: flipped
// bytes, cuts and insertions must be refused or answered, never crash.
#include "superfile/fts/reader/fuzz_entry.h"

namespace {
TEST(FtsReaderFuzzSmoke, RegionOpenAndSearchSurviveMutations) {
  TempDir tmp;
  std::mt19937 rng(21);
  auto docs = random_corpus(rng, 400, 60, 16);
  std::string json;
  const auto good = build_region_bytes(docs, BuildOptions{}, tmp.path().string(), &json);
  // The unmodified region must open first; otherwise the loop would exercise nothing but refusals.
  ASSERT_TRUE(rd::FtsReader::open_with_source(ls::Source::resident(korvel::utils::Bytes::copy_of(good)), json, false)
                  .has_value());
  // A separate generator from the one that made the corpus, so changes to corpus generation do not
  // shift the sequence of mutation draws.
  std::mt19937_64 m(99);
  korvel::superfile::fts::reader::fuzz::region_open_and_search(good.data(), good.size());
  for (int i = 0; i < 4000; ++i) {
    // Each round starts again from the good bytes, so damage does not pile up and a failing round
    // depends on its own one to four edits.
    auto s = good;
    const int edits = 1 + static_cast<int>(m() % 4);
    // A cut at offset 0 empties the buffer; the loop must then stop, because the next offset is
    // drawn modulo its size.
    for (int e = 0; e < edits && !s.empty(); ++e) {
      // Past the 56-byte header most of the time, so the decoders behind it are reached.
      const size_t at = (m() % 8 == 0) ? m() % std::min<size_t>(56, s.size()) : m() % s.size();
      switch (m() % 4) {
        case 0: s[at] = static_cast<uint8_t>(m()); break;
        case 1: s[at] ^= static_cast<uint8_t>(1u << (m() % 8)); break;
        case 2: s.resize(at); break;
        // An insertion moves everything behind it by one byte, so offsets stored earlier in the
        // region no longer point where they did.
        default: s.insert(s.begin() + static_cast<ptrdiff_t>(at), static_cast<uint8_t>(m())); break;
      }
    }
    // There is no assertion on the outcome: refusing the bytes and answering from them both pass,
    // and the test fails by crashing.
    korvel::superfile::fts::reader::fuzz::region_open_and_search(s.data(), s.size());
  }
}
}  // namespace
