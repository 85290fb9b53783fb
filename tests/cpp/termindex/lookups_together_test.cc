// A query's terms looked up together over held slices give each term the postings a
// lookup of that term alone gives (a fresh index, its slices fetched for it): over one
// slice, over slices of many keys each (dictionaries of several blocks) and over 100
// segments; for terms in no slice, in every slice, between and beyond slices, equal to
// the first key of a dictionary block, long terms alike in their first bytes, non-ASCII
// terms, another field's keys, a segment with nothing of the field, and a term repeated
// in one query; with every slice held, with some held, and with some runs already kept.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "supertable/manifest/term_index/storage.h"
#include "supertable/manifest/term_index/term_index.h"
#include "ti_util.h"

using namespace ti_test;
using korvel::testing::TempDir;

namespace {

struct Index {
  TempDir dir;
  std::shared_ptr<korvel::testing::FaultStorageProvider> store = local_store(dir.path() / "table");
  format::Root root;
  RootRef ref;
  int contributions = 0;

  // One segment of one contribution per map, cut into slices of about `target` bytes.
  void append(const std::vector<std::map<std::string, uint64_t>>& sfs, uint64_t target) {
    std::vector<build::Contribution> cs;
    auto cdir = dir.path() / ("c" + std::to_string(contributions++));
    for (const auto& keys : sfs) {
      const auto id = sid(static_cast<uint8_t>(root.superfile_ids.size() + cs.size()));
      cs.push_back(contribution(cdir, id, 100 * (root.superfile_ids.size() + cs.size()), keys));
    }
    add_segment(store, root, cs, target, ref);
  }
  std::shared_ptr<TermIndex> open() const { return std::make_shared<TermIndex>(root, ref.key, store, nullptr); }
};

// Terms of field 1 in sorted order of their keys: t0000.. (block boundaries every 32
// keys), long terms sharing their first 300 bytes, non-ASCII terms.
std::vector<std::string> vocabulary() {
  std::vector<std::string> v;
  for (int i = 0; i < 400; ++i) v.push_back(fmt::format("t{:04}", i));
  const std::string lead(300, 'l');
  for (int i = 0; i < 40; ++i) v.push_back(lead + fmt::format("{:03}", i));
  for (const char* s : {"\xc3\xa9t\xc3\xa9", "\xc3\xa9u", "\xe4\xb8\xad\xe6\x96\x87", "\xf0\x9f\x98\x80", "z\xc3\xbf"})
    v.push_back(s);
  std::sort(v.begin(), v.end(), [](const std::string& a, const std::string& b) { return key(1, a) < key(1, b); });
  return v;
}

// The postings of each term, each looked up alone in an index of its own.
std::vector<std::vector<format::Posting>> alone(const Index& ix, const std::vector<std::string>& terms) {
  std::vector<std::vector<format::Posting>> out;
  for (const auto& t : terms) {
    auto got = ix.open()->postings_many(1, {t});
    EXPECT_TRUE(got.has_value()) << t;
    out.push_back(got ? *(*got)[0] : std::vector<format::Posting>{});
  }
  return out;
}

// The terms queried: every stored one and its neighbours, absent ones, repeats.
std::vector<std::string> probes(const std::vector<std::string>& vocab, const Index& ix) {
  std::vector<std::string> q = {"", "a", "t", "t0000", "t0399", "t04", "zzzz", "\xc3\xa9", "\xff\xff"};
  for (const auto& t : vocab) {
    q.push_back(t);
    q.push_back(t + "0");
    q.push_back(t.substr(0, t.size() - 1));
  }
  // Every slice's first and last key (the keys of field 1 among them).
  const std::string field1 = key(1, "");
  for (const auto& seg : ix.root.segments)
    for (const auto& s : seg.slices)
      for (const std::string* k : {&s.first_key, &s.last_key})
        if (k->starts_with(field1)) q.push_back(k->substr(field1.size()));
  q.push_back("t0032");
  q.push_back("t0032");  // repeated in the query
  return q;
}

void check(const Index& ix, const std::vector<std::string>& vocab, const std::string& what) {
  const auto q = probes(vocab, ix);
  const auto want = alone(ix, q);
  size_t slices = 0;
  for (const auto& seg : ix.root.segments) slices += seg.slices.size();
  ASSERT_GT(slices, 0u) << what;
  for (int held_share : {1, 2}) {  // every slice held, every other one
    auto ti = ix.open();
    size_t n = 0;
    for (const auto& seg : ix.root.segments)
      for (const auto& s : seg.slices)
        if (n++ % held_share == 0) ASSERT_TRUE(ti->slice_bytes(s.hash).has_value());
    // A few runs kept first, so that the query's terms are partly answered from them.
    ASSERT_TRUE(ti->postings_many(1, {q[5], q[40], q[41]}).has_value());
    auto got = ti->postings_many(1, q);
    ASSERT_TRUE(got.has_value()) << what << ": " << got.error().to_string();
    ASSERT_EQ(got->size(), q.size());
    for (size_t i = 0; i < q.size(); ++i)
      ASSERT_EQ(*(*got)[i], want[i]) << what << " held 1/" << held_share << " term " << i << " '" << q[i] << "'";
    // In another order, once every run is kept.
    auto again = ti->postings_many(1, std::vector<std::string>(q.rbegin(), q.rend()));
    ASSERT_TRUE(again.has_value());
    for (size_t i = 0; i < q.size(); ++i) ASSERT_EQ(*(*again)[q.size() - 1 - i], want[i]) << what;
  }
}

TEST(ManifestTermIndexLookupsTogether, EqualTheLookupOfEachTermAlone) {
  const auto vocab = vocabulary();
  std::mt19937 rng(3);
  // Every term in one superfile of one slice.
  {
    Index ix;
    std::map<std::string, uint64_t> all;
    for (const auto& t : vocab) all[key(1, t)] = 1 + rng() % 50;
    ix.append({all}, 8 << 20);
    ASSERT_EQ(ix.root.segments[0].slices.size(), 1u);
    check(ix, vocab, "one slice");
  }
  // Four segments cut into slices of some hundred keys, two superfiles each, with keys
  // of field 2 between and a segment holding only field 2.
  {
    Index ix;
    for (int s = 0; s < 4; ++s) {
      std::map<std::string, uint64_t> a, b;
      for (size_t i = 0; i < vocab.size(); ++i) {
        if ((i + s) % 3 != 0) a[key(1, vocab[i])] = 1 + rng() % 50;
        if (i % 5 == s) b[key(1, vocab[i])] = 1 + rng() % 50;
        if (i % 7 == 0) b[key(2, vocab[i])] = 1;
      }
      a[key(1, "t0032")] = 9;  // in every slice's segment
      ix.append({a, b}, 3000);
    }
    ix.append({{{key(2, "t0001"), 1}}}, 3000);
    size_t slices = 0;
    for (const auto& seg : ix.root.segments) slices += seg.slices.size();
    ASSERT_GT(slices, 8u);
    check(ix, vocab, "slices of many keys");
  }
  // 100 segments of one superfile each: a term in every one, others in some.
  {
    Index ix;
    for (int s = 0; s < 100; ++s) {
      std::map<std::string, uint64_t> m;
      for (size_t i = 0; i < vocab.size(); ++i)
        if (rng() % 20 == 0) m[key(1, vocab[i])] = 1 + rng() % 9;
      m[key(1, "t0032")] = 1 + s;
      m[key(1, vocab.back())] = 2;
      ix.append({m}, 8 << 20);
    }
    check(ix, vocab, "100 segments");
  }
}

}  // namespace
