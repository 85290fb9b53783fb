// Query-side term index: routing, postings lookup with its caches, locations,
// document-frequency totals and score ceilings; the resident cache itself.
#include <bit>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>

#include "supertable/manifest/term_index/term_index.h"
#include "ti_util.h"
#include "utils/int128.h"

using namespace ti_test;
using korvel::testing::TempDir;

namespace {

struct Fixture {
  TempDir dir;
  std::shared_ptr<korvel::testing::FaultStorageProvider> store = local_store(dir.path() / "table");
  std::optional<format::Root> root;
  RootRef ref;

  // Each call appends one segment with one contribution per map.
  void append(std::vector<std::pair<SuperfileId, std::map<std::string, uint64_t>>> sfs, uint64_t target = 8 << 20) {
    std::vector<build::Contribution> cs;
    static int n = 0;
    auto cdir = dir.path() / ("c" + std::to_string(n++));
    for (auto& [id, keys] : sfs) cs.push_back(contribution(cdir, id, id.value.bytes[15] * 100, keys));
    format::Root r = root.value_or(format::Root{});
    add_segment(store, r, cs, target, ref);
    root = r;
  }
  std::shared_ptr<TermIndex> index() { return std::make_shared<TermIndex>(*root, ref.key, store, nullptr); }
};

std::optional<uint32_t> field_body(std::string_view c) {
  if (c == "body") return 1;
  return std::nullopt;
}

SuperfileSet set_of(std::initializer_list<uint8_t> ids) {
  SuperfileSet s;
  for (auto i : ids) s.insert(sid(i));
  return s;
}

}  // namespace

namespace {
std::shared_ptr<const SuperfileEntry> cand(uint8_t id, uint64_t n_docs) {
  auto e = std::make_shared<SuperfileEntry>();
  e->superfile_id = sid(id);
  e->n_docs = n_docs;
  return e;
}
}  // namespace

TEST(ManifestTermIndexRouting, RouteTermsAndPrefixes) {
  Fixture f;
  f.append({{sid(0), {{key(1, "apple"), 2}, {key(1, "pear"), 1}}},
            {sid(1), {{key(1, "apple"), 1}, {key(1, "apricot"), 1}}},
            {sid(2), {{key(2, "apple"), 1}}}});
  f.append({{sid(3), {{key(1, "pear"), 4}, {key(1, "plum"), 1}}}}, 1);  // one slice per key
  auto ti = f.index();
  FieldIdResolver fid = field_body;
  EXPECT_EQ(*ti->route_leaf(FtsTermsLeaf{"body", {"apple"}, false}, fid), set_of({0, 1}));
  EXPECT_EQ(*ti->route_leaf(FtsTermsLeaf{"body", {"apple", "pear"}, false}, fid), set_of({0, 1, 3}));
  EXPECT_EQ(*ti->route_leaf(FtsTermsLeaf{"body", {"apple", "pear"}, true}, fid), set_of({0}));
  // A term nowhere empties an all-terms route (present, not absent).
  auto none = ti->route_leaf(FtsTermsLeaf{"body", {"apple", "kiwi"}, true}, fid);
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(*ti->route_leaf(FtsPrefixLeaf{"body", "ap"}, fid), set_of({0, 1}));
  EXPECT_EQ(*ti->route_leaf(FtsPrefixLeaf{"body", "p"}, fid), set_of({0, 3}));
  EXPECT_EQ(*ti->route_leaf(FtsPrefixLeaf{"body", ""}, fid), set_of({0, 1, 3}));  // never field 2's superfile
  EXPECT_FALSE(ti->route_leaf(FtsTermsLeaf{"body", {}, false}, fid).has_value());
  EXPECT_FALSE(ti->route_leaf(FtsTermsLeaf{"title", {"apple"}, false}, fid).has_value());
  EXPECT_FALSE(ti->route_leaf(FtsPrefixLeaf{"body", "\xc3"}, fid).has_value());
  EXPECT_FALSE(ti->route_leaf(OtherLeaf{}, fid).has_value());
  EXPECT_EQ(ti->id_min_of(sid(3)), korvel::StableId{300});
  EXPECT_FALSE(ti->id_min_of(sid(9)).has_value());

  // The mask over candidates says what the set says of each covered candidate, and
  // nothing of one the index does not cover (sid 9), repeated or not.
  std::vector<std::shared_ptr<const SuperfileEntry>> cands;
  for (uint8_t i : {3, 9, 0, 2, 1, 0}) cands.push_back(cand(i, 1));
  for (const PruneLeaf& leaf : std::vector<PruneLeaf>{
           FtsTermsLeaf{"body", {"apple"}, false}, FtsTermsLeaf{"body", {"apple", "pear"}, false},
           FtsTermsLeaf{"body", {"apple", "pear"}, true}, FtsTermsLeaf{"body", {"pear", "pear"}, true},
           FtsTermsLeaf{"body", {"apple", "kiwi"}, true}, FtsPrefixLeaf{"body", "p"}}) {
    auto set = ti->route_leaf(leaf, fid);
    auto mask = ti->route_mask(leaf, fid, cands);
    ASSERT_TRUE(set && mask);
    for (size_t i = 0; i < cands.size(); ++i) {
      const auto& id = cands[i]->superfile_id;
      EXPECT_EQ((*mask)[i], ti->covers(id) ? int8_t{set->contains(id)} : int8_t{-1}) << i;
    }
  }
  EXPECT_FALSE(ti->route_mask(FtsTermsLeaf{"body", {}, false}, fid, cands).has_value());
  EXPECT_FALSE(ti->route_mask(FtsTermsLeaf{"title", {"apple"}, false}, fid, cands).has_value());

  // Postings over two segments concatenate in root order.
  auto lists = ti->postings_many(1, {"pear", "nothing"});
  ASSERT_TRUE(lists.has_value());
  ASSERT_EQ((*lists)[0]->size(), 2u);
  EXPECT_EQ((*(*lists)[0])[0].superfile, 0u);
  EXPECT_EQ((*(*lists)[0])[1].superfile, 3u);
  EXPECT_TRUE((*lists)[1]->empty());
}

TEST(ManifestTermIndexRouting, ResidentRunsAvoidRefetching) {
  Fixture f;
  f.append({{sid(0), {{key(1, "a"), 1}, {key(1, "b"), 1}}}});
  auto ti = f.index();
  int before = gets(*f.store);
  ASSERT_TRUE(ti->postings_many(1, {"a", "zzz", "b"}).has_value());
  EXPECT_EQ(gets(*f.store), before + 1);  // one slice, fetched once for all keys
  ASSERT_TRUE(ti->postings_many(1, {"a", "zzz"}).has_value());  // absent keys are cached too
  EXPECT_EQ(gets(*f.store), before + 1);
  ASSERT_TRUE(ti->postings_many(1, {}).has_value());

  // Concurrent misses of one slice both fetch; the slice cache keeps one entry.
  auto ti2 = f.index();
  std::thread t1([&] { (void)ti2->postings_many(1, {"a"}); });
  std::thread t2([&] { (void)ti2->postings_many(1, {"b"}); });
  t1.join();
  t2.join();
  EXPECT_TRUE(ti2->postings_many(1, {"a", "b"}).has_value());
}

TEST(ManifestTermIndexRouting, DamagedSlicesFailAndFallBack) {
  Fixture f;
  f.append({{sid(0), {{key(1, "a"), 1}}}});
  const auto& hash = f.root->segments[0].slices[0].hash;
  ASSERT_TRUE(f.store->put_overwrite(object_key("slice", hash), Bytes::copy_of(std::string_view("junk"))).has_value());
  auto ti = f.index();
  auto r = ti->postings_many(1, {"a"});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), TermIndexError::Kind::HashMismatch);
  EXPECT_FALSE(ti->route_leaf(FtsTermsLeaf{"body", {"a"}, false}, field_body).has_value());
  EXPECT_FALSE(ti->df_total(1, "a", set_of({0})).has_value());
}


// A failed lookup keeps no run, whether the failing term's slice is fetched for it (its
// object damaged) or already held and unreadable (a slice whose bytes match their hash
// but do not parse), while an earlier term's slice is held and its run was found.
TEST(ManifestTermIndexRouting, AFailedLookupLeavesTheRunsAsTheyWere) {
  for (const bool held : {false, true}) {
    SCOPED_TRACE(held ? "unreadable slice held" : "damaged slice fetched");
    Fixture f;
    f.append({{sid(0), {{key(1, "a"), 1}, {key(1, "a2"), 1}}}});
    f.append({{sid(1), {{key(1, "b"), 1}}}});
    auto& slice = f.root->segments[1].slices[0];
    const auto junk = Bytes::copy_of(std::string_view("junk that is no slice"));
    if (held) slice.hash = format::ContentHash::of(junk.span());
    ASSERT_TRUE(f.store->put_overwrite(object_key("slice", slice.hash), junk).has_value());
    auto ti = f.index();
    ASSERT_TRUE(ti->postings_many(1, {"a"}).has_value());  // holds the first segment's slice
    if (held) EXPECT_FALSE(ti->postings_many(1, {"b"}).has_value());  // holds the unreadable one
    const size_t before = ti->runs_held();
    EXPECT_FALSE(ti->postings_many(1, {"a2", "b"}).has_value());
    EXPECT_EQ(ti->runs_held(), before);
    auto a2 = ti->postings_many(1, {"a2"});
    ASSERT_TRUE(a2.has_value());
    EXPECT_EQ((*a2)[0]->size(), 1u);
    EXPECT_EQ(ti->runs_held(), before + 1);
  }
}

TEST(ManifestTermIndexRouting, LocationsAndDocumentFrequencies) {
  Fixture f;
  f.append({{sid(0), {{key(1, "a"), 2}}}, {sid(1), {{key(1, "a"), 3}, {key(1, "b"), 1}}}});
  auto ti = f.index();
  auto locs = ti->locations(1, {"a", "b"}, set_of({1}));
  ASSERT_TRUE(locs.has_value());
  ASSERT_EQ(locs->size(), 1u);
  EXPECT_EQ(locs->at(sid(1)), (std::vector<TermLocation>{{"a", 3, format::LocBlocks{300, 3}},
                                                         {"b", 1, format::LocBlocks{100, 1}}}));
  EXPECT_TRUE(ti->locations(1, {"a"}, {})->empty());
  EXPECT_EQ(*ti->df_total(1, "a", set_of({0, 1})), std::optional<uint64_t>(5));
  EXPECT_EQ(*ti->df_total(1, "a", set_of({1})), std::optional<uint64_t>(3));
  EXPECT_EQ(*ti->df_total(1, "a", {}), std::optional<uint64_t>(0));

  // A superfile whose writer recorded no facts for the term: the total is unknown,
  // not a count that silently treats it as zero.
  Fixture g;
  TempDir cdir;
  auto w = build::ContributionWriter::create(cdir.path(), sid(0), 0);
  ASSERT_TRUE(w->push(key(1, "a"), 0, format::LocUnknown{}, std::numeric_limits<float>::infinity()).has_value());
  std::vector<build::Contribution> cs{*std::move(*w).finish(), contribution(cdir.path(), sid(1), 0, {{key(1, "a"), 4}})};
  g.ref = *append_delta(g.store, std::nullopt, cs);
  g.root = *load_root(g.store, g.ref);
  auto tg = g.index();
  EXPECT_EQ(*tg->df_total(1, "a", set_of({0, 1})), std::nullopt);
  EXPECT_EQ(*tg->df_total(1, "a", set_of({1})), std::optional<uint64_t>(4));

  // A posting naming a superfile past the table: ignored by routing, no df total.
  Fixture h;
  h.append({{sid(0), {{key(1, "a"), UINT64_MAX}}}, {sid(1), {{key(1, "a"), 2}}}});
  EXPECT_EQ(*h.index()->df_total(1, "a", set_of({0, 1})), std::nullopt);  // overflow
  format::Root shortened = *h.root;
  shortened.superfile_ids.pop_back();
  shortened.id_mins.pop_back();
  TermIndex th(shortened, "k", h.store, nullptr);
  EXPECT_EQ(*th.route(1, {"a"}, false), set_of({0}));
  EXPECT_EQ(*th.route_mask(FtsTermsLeaf{"body", {"a"}, false}, field_body, std::vector{cand(0, 1), cand(1, 1)}),
            (std::vector<int8_t>{1, -1}));
  EXPECT_EQ(*th.df_total(1, "a", set_of({0})), std::nullopt);

  // The flagged form answers as the set form, and flags nothing past an uncovered one.
  struct Case {
    TermIndex* index;
    std::vector<uint8_t> listed;
  };
  for (const auto& [index, listed] : std::vector<Case>{{ti.get(), {0, 1}}, {ti.get(), {1}}, {ti.get(), {}},
                                                        {tg.get(), {0, 1}}, {tg.get(), {1}}, {&th, {0}}}) {
    std::vector<std::shared_ptr<const SuperfileEntry>> entries;
    SuperfileSet set;
    for (uint8_t i : listed) {
      entries.push_back(cand(i, 1));
      set.insert(sid(i));
    }
    auto flags = index->listed_roots(entries);
    ASSERT_TRUE(flags.has_value());
    EXPECT_EQ(*index->df_total_listed(1, "a", *flags), *index->df_total(1, "a", set));
  }
  EXPECT_FALSE(th.listed_roots(std::vector{cand(0, 1), cand(1, 1)}).has_value());  // sid 1 is not covered
}

TEST(ManifestTermIndexRouting, PlacedPostingsFollowThePlaces) {
  Fixture f;
  f.append({{sid(0), {{key(1, "a"), 2}}}, {sid(1), {{key(1, "a"), 3}, {key(1, "b"), 1}}}});
  f.append({{sid(2), {{key(1, "b"), 5}}}});
  auto ti = f.index();
  // sid 1 twice (both places read its last one), sid 9 not covered, sid 0 holds no "b".
  std::vector<std::shared_ptr<const SuperfileEntry>> at{cand(1, 9), cand(9, 9), cand(2, 9), cand(0, 9), cand(1, 9)};
  auto placed = ti->placed_postings(1, {"a", "b", "zz"}, at);
  ASSERT_TRUE(placed.has_value());
  using K = PlacedPostings;
  EXPECT_EQ(placed->home, (std::vector<uint32_t>{4, K::kNoPlace, 2, 3, 4}));
  auto seen = [&](size_t place) {
    std::vector<std::pair<uint32_t, uint64_t>> out;
    for (const auto& [t, p] : placed->of(place)) out.emplace_back(t, p->df);
    return out;
  };
  using V = std::vector<std::pair<uint32_t, uint64_t>>;
  EXPECT_EQ(seen(0), (V{{0, 3}, {1, 1}}));
  EXPECT_EQ(seen(4), seen(0));
  EXPECT_EQ(seen(1), V{});
  EXPECT_EQ(seen(2), (V{{1, 5}}));
  EXPECT_EQ(seen(3), (V{{0, 2}}));
  // The same facts as the lookup by id.
  auto locs = ti->locations(1, {"a", "b", "zz"}, set_of({0, 1, 2}));
  ASSERT_TRUE(locs.has_value());
  for (size_t i : {0, 2, 3}) EXPECT_EQ(locs->at(at[i]->superfile_id).size(), placed->of(i).size());
}


TEST(ManifestTermIndexCeilings, BoundsPerCandidate) {
  Fixture f;
  const float inf = std::numeric_limits<float>::infinity();
  TempDir cdir;
  // sid 0: a (df 2, bound 2), b (df 3, bound 4); sid 1: a (df 50 > N, bound 1), c (bound inf).
  auto w0 = build::ContributionWriter::create(cdir.path(), sid(0), 0);
  (void)w0->push(key(1, "a"), 2, format::LocBlocks{0, 1}, 2.0f);
  (void)w0->push(key(1, "b"), 3, format::LocBlocks{0, 1}, 4.0f);
  auto w1 = build::ContributionWriter::create(cdir.path(), sid(1), 0);
  (void)w1->push(key(1, "a"), 50, format::LocBlocks{0, 1}, 1.0f);
  (void)w1->push(key(1, "c"), 1, format::LocBlocks{0, 1}, inf);
  std::vector<build::Contribution> cs{*std::move(*w0).finish(), *std::move(*w1).finish()};
  f.ref = *append_delta(f.store, std::nullopt, cs);
  f.root = *load_root(f.store, f.ref);
  auto ti = f.index();
  std::vector<std::shared_ptr<const SuperfileEntry>> cands{cand(0, 10), cand(1, 10), cand(9, 10)};
  auto idf2 = [](std::string_view, float local) { return 2.0f * local; };  // scoring idf twice the local
  const float margin = 1.000001f;

  auto c = ti->query_ceilings(1, {"a", "a", "b"}, {}, cands, idf2);
  ASSERT_TRUE(c.has_value());
  EXPECT_FLOAT_EQ(c->at(sid(0)), (2 * 2.0f + 2 * 2.0f + 2 * 4.0f) * margin);
  EXPECT_FLOAT_EQ(c->at(sid(1)), 2 * (2 * 1.0f) * margin);  // df clamped to N, "a" twice
  EXPECT_EQ(c->at(sid(9)), inf);                       // not covered

  auto none = ti->query_ceilings(1, {}, {}, cands, idf2);
  EXPECT_EQ(none->at(sid(0)), 0.0f);
  EXPECT_EQ(none->at(sid(9)), inf);

  // Phrase: R sums scoring idfs, Q is the smallest bound / local idf.
  double la = std::log((10 - 2 + 0.5) / (2 + 0.5) + 1.0), lb = std::log((10 - 3 + 0.5) / (3 + 0.5) + 1.0);
  float R = 2 * static_cast<float>(la) + 2 * static_cast<float>(lb);
  float Q = std::min(2.0f / static_cast<float>(la), 4.0f / static_cast<float>(lb));
  auto ph = ti->query_ceilings(1, {}, {{"a", "b"}, {"a", "zzz"}}, cands, idf2);
  EXPECT_FLOAT_EQ(ph->at(sid(0)), R * Q * margin);
  EXPECT_EQ(ph->at(sid(1)), 0.0f);  // phrase terms missing there

  EXPECT_EQ(ti->query_ceilings(1, {}, {{}}, cands, idf2)->at(sid(0)), inf);  // empty phrase
  EXPECT_EQ(ti->query_ceilings(1, {"c"}, {}, cands, idf2)->at(sid(1)), inf);
  // An infinite bound mixed with a finite one inside a phrase: no bound, never NaN.
  auto mixed = ti->query_ceilings(1, {}, {{"a", "c"}}, cands, idf2);
  EXPECT_EQ(mixed->at(sid(1)), inf);

  // By place, with each term's scoring idf given once ("a" a global one, "b" and "c" their
  // local ones; none given at all: every term local), to the bit what the per-superfile
  // rule gives, for terms and phrases over a wider set of looked-up terms.
  // "zz" is in no superfile, though it has a global idf; "b" and "c" each in one only.
  const std::vector<std::string> all{"a", "b", "c", "zz"};
  auto placed = ti->placed_postings(1, all, cands);
  ASSERT_TRUE(placed.has_value());
  const std::vector<std::optional<float>> globals{3.5f, std::nullopt, std::nullopt, 9.0f};
  auto a_global = [](std::string_view t, float local) { return t == "a" ? 3.5f : t == "zz" ? 9.0f : local; };
  auto local = [](std::string_view, float l) { return l; };
  using Phrases = std::vector<std::vector<std::string>>;
  const std::vector<std::pair<std::vector<std::string>, Phrases>> shapes{
      {{"a", "b"}, {}}, {{"b"}, {}}, {{}, {{"a", "b"}}}, {{"c"}, {{"b", "a"}}}, {{}, {{"a", "c"}}},
      // repeated and missing terms, alone and in phrases
      {{"a", "a", "zz"}, {}}, {{"zz"}, {{"a", "zz"}, {"b", "b"}}}, {{"b", "c", "b"}, {{"a", "a"}, {"c", "a", "c"}}}};
  for (const auto& [terms, phrases] : shapes)
    for (const bool given : {true, false}) {
      const auto at = ti->ceilings_at(*placed, 1, all, terms, phrases, cands,
                                      given ? std::span<const std::optional<float>>(globals)
                                            : std::span<const std::optional<float>>());
      auto want = given ? ti->query_ceilings(1, terms, phrases, cands, a_global)
                        : ti->query_ceilings(1, terms, phrases, cands, local);
      ASSERT_TRUE(want.has_value());
      ASSERT_EQ(at.size(), cands.size());
      for (size_t i = 0; i < cands.size(); ++i)
        EXPECT_EQ(std::bit_cast<uint32_t>(at[i]), std::bit_cast<uint32_t>(want->at(cands[i]->superfile_id)))
            << "shape " << terms.size() << "/" << phrases.size() << " given " << given << " candidate " << i;
    }
}

TEST(ManifestTermIndexResident, EvictionAndRecency) {
  Resident<std::string, int> r([](const int& v) { return static_cast<size_t>(v); }, 4);
  EXPECT_FALSE(r.get("x").has_value());
  EXPECT_EQ(r.tick(), 0u);
  r.insert("a", 2);
  r.insert("b", 2);  // used == budget: nothing evicted
  EXPECT_EQ(r.size(), 2u);
  EXPECT_EQ(*r.get("a"), 2);  // a is now the most recent
  r.insert("c", 1);           // evicts b
  EXPECT_FALSE(r.contains("b"));
  EXPECT_TRUE(r.contains("a"));
  r.insert("a", 9);  // resident: value and recency unchanged
  EXPECT_EQ(*r.get("a"), 2);
  uint64_t t = r.tick();
  EXPECT_FALSE(r.get("nope").has_value());
  EXPECT_EQ(r.tick(), t);
  r.insert("huge", 10);  // heavier than the budget: evicts all, still inserted
  EXPECT_EQ(r.size(), 1u);
  EXPECT_EQ(r.used(), 10u);
  r.insert("d", 1);
  EXPECT_FALSE(r.contains("huge"));

  Resident<int, int> runs([](const int&) { return size_t{1}; }, 4096);
  for (int i = 0; i < 4096; ++i) runs.insert(i, i);
  (void)runs.get(0);
  runs.insert(4096, 0);
  EXPECT_TRUE(runs.contains(0));
  EXPECT_FALSE(runs.contains(1));
}

// A fetch failure keeps no run wherever the failing term stands (first, last, repeated,
// its key in a held slice and a failing one), through every caller; once the fetch
// succeeds the runs are whole (both segments', older first) and each caller answers.
TEST(ManifestTermIndexRouting, AFailedFetchKeepsNoRunWhereverItsTermStands) {
  using korvel::testing::StorageRequest;
  using korvel::storage::StorageError;
  Fixture f;
  f.append({{sid(0), {{key(1, "a"), 1}, {key(1, "a2"), 2}, {key(1, "x"), 3}}}});
  f.append({{sid(1), {{key(1, "b"), 1}, {key(1, "x"), 4}}}});
  const std::string bad = object_key("slice", f.root->segments[1].slices[0].hash);
  std::atomic<bool> failing{true};
  f.store->set_fail_rule([&](const StorageRequest& r) -> std::optional<StorageError> {
    if (failing && r.key.find(bad) != std::string_view::npos) return StorageError::permanent(std::string(r.key), "down");
    return std::nullopt;
  });
  auto ti = f.index();
  ASSERT_TRUE(ti->postings_many(1, {"a"}).has_value());  // holds segment 0's slice
  const size_t before = ti->runs_held();
  const std::vector<std::vector<std::string>> failing_sets{
      {"b", "a2"}, {"a2", "b"}, {"a2", "b", "a2"}, {"b", "b"}, {"x"}, {"a2", "x"}, {"x", "a2", "zz"}};
  for (const auto& terms : failing_sets) {
    EXPECT_FALSE(ti->postings_many(1, terms).has_value()) << terms.size();
    EXPECT_EQ(ti->runs_held(), before) << terms.front() << " " << terms.size();
  }
  EXPECT_FALSE(ti->route(1, {"a2", "x"}, false).has_value());
  EXPECT_FALSE(ti->locations(1, {"a2", "x"}, set_of({0, 1})).has_value());
  EXPECT_FALSE(ti->df_total(1, "x", set_of({0, 1})).has_value());
  EXPECT_EQ(ti->runs_held(), before);
  failing = false;
  auto rep = ti->postings_many(1, {"a2", "x", "a2"});
  ASSERT_TRUE(rep.has_value());
  EXPECT_EQ((*rep)[0]->size(), 1u);
  EXPECT_EQ((*rep)[2]->size(), 1u);
  ASSERT_EQ((*rep)[1]->size(), 2u);  // partly held: both segments' runs, older first
  EXPECT_EQ((*(*rep)[1])[0].df, 3u);
  EXPECT_EQ((*(*rep)[1])[1].df, 4u);
  EXPECT_EQ(ti->runs_held(), before + 2);
  auto df = ti->df_total(1, "x", set_of({0, 1}));
  ASSERT_TRUE(df.has_value());
  EXPECT_EQ(**df, 7u);
  EXPECT_EQ(*ti->route(1, {"b", "x"}, true), set_of({1}));
  auto locs = ti->locations(1, {"a2", "x"}, set_of({0}));
  ASSERT_TRUE(locs.has_value());
  EXPECT_EQ(locs->at(sid(0)).size(), 2u);
}
