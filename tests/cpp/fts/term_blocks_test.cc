#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "utils/terms/term_blocks.h"

namespace tblocks = korvel::utils::terms;
using tblocks::DictEntry;
using tblocks::InlineEntry;
using tblocks::PostingsEntry;

namespace {

std::vector<uint8_t> build(const std::vector<std::pair<std::string, DictEntry>>& entries) {
  tblocks::TermBlockWriter<tblocks::VectorSink> w{tblocks::VectorSink{}};
  for (const auto& [k, v] : entries) EXPECT_TRUE(w.insert_sorted(k, v).has_value());
  return std::move(w).finish()->bytes;
}

std::string key(int i) { return tblocks::make_key("col", "term" + std::to_string(1000 + i)); }

std::vector<std::pair<std::string, DictEntry>> many(int n) {
  std::vector<std::pair<std::string, DictEntry>> out;
  for (int i = 0; i < n; ++i) {
    if (i % 3 == 1) out.emplace_back(key(i), InlineEntry{uint32_t(i), uint32_t(i * 2)});
    else out.emplace_back(key(i), PostingsEntry{uint64_t(i) * 100, uint32_t(i + 1), i % 2 == 0});
  }
  return out;
}

}  // namespace

TEST(FtsTermBlocks, GoldenBytes) {
  // Two keys sharing "a\x1F", an inline and a postings entry.
  auto bytes = build({{tblocks::make_key("a", "x"), InlineEntry{7, 5}},
                      {tblocks::make_key("a", "xy"), PostingsEntry{300, 9, true}}});
  std::vector<uint8_t> want = {
      // block 0: shared 0, suffix 3 "a\x1Fx", tag 0, doc 7, payload 5
      0x00, 0x03, 'a', 0x1F, 'x', 0x00, 0x07, 0x05,
      // shared 3, suffix 1 "y", tag 1 (short), offset delta 300, len 9
      0x03, 0x01, 'y', 0x01, 0xAC, 0x02, 0x09,
      // first keys
      'a', 0x1F, 'x',
      // block index: start 0, first-key offset 0
      0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
      // footer: n_keys 2, n_blocks 1, block size 32, blocks_end 15
      2, 0, 0, 0, 1, 0, 0, 0, 32, 0, 0, 0, 15, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(bytes, want);

  auto empty = build({});
  EXPECT_EQ(empty, (std::vector<uint8_t>{0, 0, 0, 0, 0, 0, 0, 0, 32, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  auto t = tblocks::TermBlocks::open(empty);
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->lookup("a")->has_value(), false);
  EXPECT_TRUE(t->iter_prefix("")->empty());
}

TEST(FtsTermBlocks, RoundTripAndBlocks) {
  for (int n : {1, 32, 33, 100}) {
    auto entries = many(n);
    auto bytes = build(entries);
    auto t = tblocks::TermBlocks::open(bytes);
    ASSERT_TRUE(t.has_value()) << n;
    EXPECT_EQ(t->n_blocks(), uint32_t((n + 31) / 32));
    EXPECT_EQ(t->n_keys(), uint32_t(n));
    for (const auto& [k, v] : entries) EXPECT_EQ(t->lookup(k).value(), v) << k;
    EXPECT_EQ(t->iter_prefix("col\x1F").value(), entries);
    // Misses: before the first key, after the last, a proper prefix of a stored key.
    EXPECT_FALSE(t->lookup("a")->has_value());
    EXPECT_FALSE(t->lookup("zzz")->has_value());
    EXPECT_FALSE(t->lookup(tblocks::make_key("col", "term10"))->has_value());
  }
  // Same bytes through the in-memory builder, inserted out of order.
  auto entries = many(70);
  tblocks::TermDictBuilder b;
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) b.insert(it->first, it->second);
  EXPECT_EQ(std::move(b).finish(), build(entries));
}

TEST(FtsTermBlocks, SecondBlockStoredWholeAndOffsetsDeltaPerBlock) {
  std::vector<std::pair<std::string, DictEntry>> entries;
  for (int i = 0; i < 33; ++i) entries.emplace_back(key(i), PostingsEntry{1000 + uint64_t(i), 1, false});
  auto bytes = build(entries);
  auto t = tblocks::TermBlocks::open(bytes).value();
  // Block 1 starts where its single entry is stored whole (shared length 0) with its
  // full offset, not a delta from block 0.
  uint64_t blocks_end;
  std::memcpy(&blocks_end, bytes.data() + bytes.size() - 8, 8);
  uint64_t block1;
  std::memcpy(&block1, bytes.data() + bytes.size() - 20 - 12, 8);
  std::string k = key(32);
  ASSERT_EQ(bytes[block1], 0x00);
  ASSERT_EQ(bytes[block1 + 1], k.size());
  size_t p = block1 + 2 + k.size();
  EXPECT_EQ(bytes[p], 2);
  EXPECT_EQ(bytes[p + 1], 0x88);  // 1032 = 0x408 -> 0x88 0x08
  EXPECT_EQ(bytes[p + 2], 0x08);
  EXPECT_EQ(t.block_for(k), 1u);
  EXPECT_EQ(t.block_for("a"), std::nullopt);

  // An inline entry between two postings entries keeps the delta chain.
  auto b2 = build({{"k1", PostingsEntry{500, 1, true}}, {"k2", InlineEntry{1, 1}},
                   {"k3", PostingsEntry{600, 2, false}}});
  auto t2 = tblocks::TermBlocks::open(b2).value();
  EXPECT_EQ(t2.lookup("k3").value(), DictEntry(PostingsEntry{600, 2, false}));
}

TEST(FtsTermBlocks, OpenErrors) {
  auto bytes = build(many(40));
  auto msg = [](std::vector<uint8_t> b) {
    auto r = tblocks::TermBlocks::open(b);
    return r ? std::string("ok") : r.error().message;
  };
  EXPECT_EQ(msg(std::vector<uint8_t>(19, 0)), "term-block dictionary shorter than its footer");
  for (uint8_t bs : {31, 33}) {
    auto b = bytes;
    b[b.size() - 12] = bs;
    EXPECT_EQ(msg(b), "term-block dictionary footer is malformed");
  }
  {
    auto b = bytes;
    b[b.size() - 16] = 0xFF;  // n_blocks huge
    b[b.size() - 15] = 0xFF;
    EXPECT_EQ(msg(b), "term-block index does not fit before the footer");
  }
  {
    auto b = bytes;
    b[b.size() - 20] = 1;  // n_keys below n_blocks
    b[b.size() - 19] = 0;
    EXPECT_EQ(msg(b), "term-block dictionary footer is malformed");
  }
  {
    auto b = bytes;
    b[2] ^= 0x01;  // first key of block 0 no longer matches the stored first key
    EXPECT_EQ(msg(b), "term-block index is misaligned");
  }
}

TEST(FtsTermBlocks, CorruptLaterBlockIsAnError) {
  auto entries = many(40);
  auto bytes = build(entries);
  uint64_t block1;
  std::memcpy(&block1, bytes.data() + bytes.size() - 20 - 12, 8);
  // A tag byte of 3 in block 1's first entry.
  size_t tag_at = block1 + 2 + entries[32].first.size();
  bytes[tag_at] = 3;
  auto t = tblocks::TermBlocks::open(bytes);
  ASSERT_TRUE(t.has_value());
  EXPECT_TRUE(t->lookup(entries[0].first).has_value());  // block 0 is intact
  auto r = t->lookup(entries[35].first);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "term-block dictionary block 1 holds an entry that does not decode");
  EXPECT_FALSE(t->iter_prefix("col").has_value());
  // A shared length beyond the previous key is refused too.
  auto b2 = build(entries);
  b2[block1] = 0x7F;
  EXPECT_FALSE(tblocks::TermBlocks::open(b2)->lookup(entries[33].first).has_value());
}

TEST(FtsTermBlocks, PrefixWalks) {
  std::vector<std::pair<std::string, DictEntry>> entries;
  for (std::string col : {"a", "b", "c"})
    for (int i = 0; i < 40; ++i)
      entries.emplace_back(tblocks::make_key(col, "t" + std::to_string(100 + i)), InlineEntry{uint32_t(i), 1});
  auto bytes = build(entries);
  auto t = tblocks::TermBlocks::open(bytes).value();
  auto b = t.iter_prefix(tblocks::make_key("b", "")).value();
  ASSERT_EQ(b.size(), 40u);
  EXPECT_EQ(b.front().first, tblocks::make_key("b", "t100"));
  EXPECT_EQ(b.back().first, tblocks::make_key("b", "t139"));
  std::vector<std::string> seen;
  ASSERT_TRUE(t.for_each_from(tblocks::make_key("b", ""), tblocks::make_key("b", "t135"),
                              [&](std::string_view k, const DictEntry&) {
                                seen.emplace_back(k);
                                return seen.size() == 3 ? tblocks::TermBlocks::Visit::Stop
                                                        : tblocks::TermBlocks::Visit::Continue;
                              }).has_value());
  EXPECT_EQ(seen, (std::vector<std::string>{tblocks::make_key("b", "t135"), tblocks::make_key("b", "t136"),
                                            tblocks::make_key("b", "t137")}));
  EXPECT_EQ(t.iter_prefix(tblocks::make_key("b", "t13")).value().size(), 10u);
  EXPECT_TRUE(t.iter_prefix("d").value().empty());
}

// Blocks narrowed by their first keys' eight-byte prefixes find the block the plain search
// finds, also where long runs of blocks share one prefix (keys alike in their first 8
// bytes, around keys that differ there) and for keys before, between and after them.
TEST(FtsTermBlocks, PrefixNarrowingAgreesAcrossLongRunsOfEqualPrefixes) {
  std::map<std::string, DictEntry> want;
  for (int i = 0; i < 40 * 32; ++i) want.emplace("commonpr" + std::to_string(100000 + i), InlineEntry{uint32_t(i), 1});
  for (int i = 0; i < 20 * 32; ++i) want.emplace(std::to_string(1000000 + 7 * i), InlineEntry{uint32_t(i), 2});
  std::vector<std::pair<std::string, DictEntry>> entries(want.begin(), want.end());
  auto bytes = build(entries);
  auto t = tblocks::TermBlocks::open(bytes).value();
  const std::vector<uint64_t> prefixes = t.block_prefixes();
  ASSERT_EQ(prefixes.size(), t.n_blocks());
  std::vector<std::string> probes = {"", "0", "commonpr", "commonpr0", "commonpr2", "commonps", "zzz"};
  for (size_t i = 0; i < entries.size(); i += 13) {
    probes.push_back(entries[i].first);
    probes.push_back(entries[i].first + "x");
    probes.push_back(entries[i].first.substr(0, entries[i].first.size() - 1));
  }
  // The searches of many arrays at once agree with std::lower_bound on each, for
  // arrays of every small length, an empty one among them.
  std::vector<std::vector<uint64_t>> arrays = {{}, {5}, prefixes};
  for (size_t n = 2; n < 40; ++n) {
    arrays.emplace_back();
    for (size_t i = 0; i < n; ++i) arrays.back().push_back(10 * (i / 3));
  }
  std::vector<std::span<const uint64_t>> spans(arrays.begin(), arrays.end());
  std::vector<size_t> below(spans.size());
  for (const auto& k : probes) {
    EXPECT_EQ(t.block_for(k, prefixes), t.block_for(k)) << k;
    EXPECT_EQ(t.prefetch_block(k, prefixes), t.block_for(k)) << k;
    const uint64_t p = tblocks::key_prefix(k);
    tblocks::lower_bounds_together(spans, p, below);
    EXPECT_EQ(below[2], static_cast<size_t>(std::lower_bound(prefixes.begin(), prefixes.end(), p) - prefixes.begin()));
    EXPECT_EQ(t.prefetch_block_from(k, prefixes, below[2]), t.block_for(k)) << k;
    const auto b = t.block_with_record(k, prefixes, below[2]);
    EXPECT_EQ(b, t.block_for(k)) << k;
    if (b) t.prefetch_block_bytes(*b);
  }
  const std::vector<uint64_t> xs_all = {0u, 1u, 5u, 6u, 10u, 11u, 40u, 200u, 1000u};
  for (uint64_t x : xs_all) {
    tblocks::lower_bounds_together(spans, x, below);
    for (size_t i = 0; i < spans.size(); ++i)
      EXPECT_EQ(below[i], static_cast<size_t>(std::lower_bound(spans[i].begin(), spans[i].end(), x) - spans[i].begin()))
          << "array " << i << " x " << x;
  }
  // A value of its own per array: each search agrees with std::lower_bound on its array.
  std::vector<uint64_t> xs(spans.size());
  for (size_t r = 0; r < xs_all.size(); ++r) {
    for (size_t i = 0; i < spans.size(); ++i) xs[i] = xs_all[(i + r) % xs_all.size()];
    tblocks::lower_bounds_together(spans, xs, below);
    for (size_t i = 0; i < spans.size(); ++i)
      EXPECT_EQ(below[i],
                static_cast<size_t>(std::lower_bound(spans[i].begin(), spans[i].end(), xs[i]) - spans[i].begin()))
          << "array " << i << " x " << xs[i];
  }
}

// Keys over a small alphabet share prefixes of every length (and run past the short-string
// size), so a lookup meets entries sharing more, as much and less with their neighbours
// than with the key it seeks. Every stored key is found with its value; keys next to them
// (a byte longer, a byte shorter, the last byte raised or lowered, 0xFF appended) are found
// exactly when stored, with or without the block prefixes narrowing the search (the keys
// share eight-byte prefixes across blocks and hold bytes above 0x7F).
TEST(FtsTermBlocks, LookupAgreesWithASortedMap) {
  std::mt19937 rng(7);
  std::map<std::string, DictEntry> want;
  while (want.size() < 300) {
    std::string k(1 + rng() % 24, 'a');
    for (auto& ch : k) ch = static_cast<char>("ab\x1F\xE9"[rng() % 4]);
    want.emplace(k, PostingsEntry{rng() % 100000, uint32_t(rng() % 50), rng() % 2 == 0});
  }
  std::vector<std::pair<std::string, DictEntry>> entries(want.begin(), want.end());
  auto bytes = build(entries);
  auto t = tblocks::TermBlocks::open(bytes).value();
  const std::vector<uint64_t> prefixes = t.block_prefixes();
  ASSERT_EQ(prefixes.size(), t.n_blocks());
  ASSERT_GT(t.n_blocks(), 4u);
  auto expect_lookup = [&](const std::string& k) {
    EXPECT_EQ(t.block_for(k, prefixes), t.block_for(k)) << k;
    // Finding the block ahead, as one key looked up over many dictionaries does, reads
    // the same entry (none before block 0).
    const auto ahead = t.prefetch_block(k, prefixes);
    EXPECT_EQ(ahead, t.block_for(k)) << k;
    auto in_block = ahead ? t.lookup_in(k, *ahead) : decltype(t.lookup(k))(std::optional<DictEntry>{});
    for (auto got : {t.lookup(k), t.lookup(k, prefixes), in_block}) {
      ASSERT_TRUE(got.has_value()) << k;
      auto it = want.find(k);
      if (it == want.end()) EXPECT_FALSE(got->has_value()) << k;
      else EXPECT_EQ(*got, std::optional<DictEntry>(it->second)) << k;
    }
  };
  for (const auto& [k, v] : entries) {
    expect_lookup(k);
    expect_lookup(k + "a");
    expect_lookup(k + "\xFF");
    expect_lookup(k.substr(0, k.size() - 1));
    for (int d : {-1, 1}) {
      std::string n = k;
      n.back() = static_cast<char>(n.back() + d);
      expect_lookup(n);
    }
  }
  expect_lookup("");
}

namespace {

// A one-block dictionary around hand-written block bytes: the block, its first key (which
// the reader finds right after the block), the index record and the footer.
std::vector<uint8_t> one_block(std::vector<uint8_t> block, std::string_view first_key, uint32_t n_keys) {
  const uint64_t end = block.size();
  std::vector<uint8_t> out = std::move(block);
  out.insert(out.end(), first_key.begin(), first_key.end());
  out.insert(out.end(), 12, 0);
  auto put = [&](uint64_t v, int n) {
    for (int i = 0; i < n; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
  };
  put(n_keys, 4);
  put(1, 4);
  put(tblocks::kBlockSize, 4);
  put(end, 8);
  return out;
}

}  // namespace

TEST(FtsTermBlocks, EntriesCutOrDamagedAtTheBlockEndAreErrors) {
  // Block 0 holds "a" (inline 7, 5), then the entry under test for "ab"; the first key
  // "a" follows the block, so a read one byte too far finds a plausible number there.
  const std::vector<uint8_t> first = {0x00, 0x01, 'a', 0x00, 0x07, 0x05};
  const std::string bad = "term-block dictionary block 0 holds an entry that does not decode";
  struct Case {
    const char* what;
    std::vector<uint8_t> second;
    std::string want;  // the lookup of "ab": an entry, "none" or the error
  };
  const std::vector<Case> cases = {
      {"one-byte numbers ending at the block end", {0x01, 0x01, 'b', 0x00, 0x09, 0x03}, "I9,3"},
      {"a long offset ending at the block end", {0x01, 0x01, 'b', 0x01, 0xAC, 0x02, 0x09}, "P300,9,1"},
      {"an over-long but valid number", {0x01, 0x01, 'b', 0x00, 0x87, 0x00, 0x05}, "I7,5"},
      {"its last number cut off", {0x01, 0x01, 'b', 0x00, 0x09}, bad},
      {"its tag cut off", {0x01, 0x01, 'b'}, bad},
      {"a suffix longer than the block", {0x01, 0x05, 'b', 0x00, 0x01, 0x01}, bad},
      {"a suffix length cut off", {0x01}, bad},
      {"a number continuing past the block's last byte", {0x01, 0x01, 'b', 0x02, 0x80}, bad},
      {"a suffix length continuing past the block's last byte", {0x01, 0x81}, bad},
      {"a tag above 2", {0x01, 0x01, 'b', 0x03, 0x00, 0x00}, bad},
      {"more shared bytes than the previous key has", {0x02, 0x01, 'b', 0x00, 0x00, 0x00}, bad},
      {"a number of more than 64 bits",
       {0x01, 0x01, 'b', 0x00, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x02, 0x00}, bad},
      {"a doc past 32 bits", {0x01, 0x01, 'b', 0x00, 0x80, 0x80, 0x80, 0x80, 0x10, 0x00}, bad},
  };
  auto show = [](const auto& r) -> std::string {
    if (!r) return r.error().message;
    if (!r->has_value()) return "none";
    if (auto* i = std::get_if<InlineEntry>(&**r)) return fmt::format("I{},{}", i->doc, i->payload);
    const auto& p = std::get<PostingsEntry>(**r);
    return fmt::format("P{},{},{}", p.offset, p.len, p.short_form ? 1 : 0);
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> block = first;
    block.insert(block.end(), c.second.begin(), c.second.end());
    // A copy of its exact size: the last case's bytes end where the allocation does.
    const std::vector<uint8_t> bytes = one_block(block, "a", 2);
    auto t = tblocks::TermBlocks::open(bytes);
    ASSERT_TRUE(t.has_value()) << c.what;
    EXPECT_EQ(show(t->lookup("a")), "I7,5") << c.what;  // found before the damage
    EXPECT_EQ(show(t->lookup("ab")), c.want) << c.what;
    EXPECT_EQ(show(t->lookup_in("ab", 0)), c.want) << c.what;
    EXPECT_EQ(t->iter_prefix("").has_value(), c.want != bad) << c.what;
  }
}

TEST(FtsTermBlocks, KeysOrderByteWiseThroughTheirPrefixes) {
  // Every key of up to 3 bytes over 0x00, 0x01, 0x7F, 0x80, 0xFF (the empty key too), and
  // keys around the 8-byte prefix: equal first 8 bytes, 7 against 8 against 9 bytes.
  std::map<std::string, DictEntry> want;
  const std::string bytes_of = std::string("\x00\x01\x7F\x80\xFF", 5);
  std::vector<std::string> level{""};
  for (int len = 0; len <= 3; ++len) {
    std::vector<std::string> next;
    for (const auto& k : level) {
      want.emplace(k, InlineEntry{uint32_t(want.size()), 1});
      for (char ch : bytes_of) next.push_back(k + ch);
    }
    level = std::move(next);
  }
  for (const std::string base : {std::string(8, '\0'), std::string(8, '\xFF'), std::string("abcdefgh"),
                                 std::string("\x80\x7F\x80\x7F\x80\x7F\x80\x7F", 8)})
    for (const std::string& k : {base.substr(0, 7), base, base + '\0', base + '\x01', base + '\xFF', base + "\xFF\xFF"})
      want.emplace(k, PostingsEntry{want.size() * 1000, 3, false});
  std::vector<std::pair<std::string, DictEntry>> entries(want.begin(), want.end());
  const auto bytes = build(entries);
  auto t = tblocks::TermBlocks::open(bytes).value();
  const std::vector<uint64_t> prefixes = t.block_prefixes();
  ASSERT_EQ(prefixes.size(), t.n_blocks());
  ASSERT_GT(t.n_blocks(), 4u);
  for (size_t i = 1; i < entries.size(); ++i)
    EXPECT_LE(tblocks::key_prefix(entries[i - 1].first), tblocks::key_prefix(entries[i].first)) << i;
  for (const auto& [k, v] : entries)
    for (const std::string& probe : {k, k + '\0', k + '\xFF', k.empty() ? std::string("\xFF") : k.substr(1)}) {
      auto it = want.find(probe);
      const auto expect = it == want.end() ? std::optional<DictEntry>{} : std::optional<DictEntry>(it->second);
      EXPECT_EQ(t.block_for(probe, prefixes), t.block_for(probe));
      EXPECT_EQ(t.lookup(probe).value(), expect);
      EXPECT_EQ(t.lookup(probe, prefixes).value(), expect);
    }
}
