// Fixed-seed mutation runs of the fuzz targets' entry points over valid objects:
// flipped bytes, cuts and insertions must be refused or decoded, never crash.
#include <gtest/gtest.h>

#include <random>

#include "supertable/manifest/term_index/fuzz_entry.h"
#include "supertable/manifest/term_stats.h"
#include "ti_util.h"

using namespace ti_test;
namespace fz = korvel::supertable::manifest::term_index::fuzz;

namespace {
// Encodes small valid objects in memory and hands each to its decoder, first intact and then as
// 4000 damaged copies. The targets return nothing, so a decoder fails the test only by crashing or
// aborting. Each damaged copy starts from the intact bytes, so damage never builds up beyond four
// edits.
std::vector<uint8_t> mutate(std::vector<uint8_t> s, std::mt19937_64& rng) {
  int edits = 1 + static_cast<int>(rng() % 4);
  // A cut at offset 0 empties the buffer; stopping there keeps the modulo below from dividing by
  // zero.
  for (int i = 0; i < edits && !s.empty(); ++i) {
    size_t at = rng() % s.size();
    switch (rng() % 4) {
      case 0: s[at] = static_cast<uint8_t>(rng()); break;
      case 1: s[at] ^= static_cast<uint8_t>(1u << (rng() % 8)); break;
      case 2: s.resize(at); break;
      default: s.insert(s.begin() + static_cast<ptrdiff_t>(at), static_cast<uint8_t>(rng())); break;
    }
  }
  return s;
}
void run(const std::vector<uint8_t>& good, void (*target)(const uint8_t*, size_t), uint64_t seed) {
  std::mt19937_64 rng(seed);
  target(good.data(), good.size());
  for (int i = 0; i < 4000; ++i) {
    auto m = mutate(good, rng);
    target(m.data(), m.size());
  }
}
}  // namespace

TEST(ManifestTermIndexFuzzSmoke, ReadersSurviveMutations) {
  korvel::testing::TempDir dir;
  std::vector<build::Contribution> cs;
  for (uint8_t i = 0; i < 3; ++i) {
    std::map<std::string, uint64_t> keys;
    // Multiplying by i + 1 makes the key sets overlap in part: "t6" gets 7, 4 and 3 from the three
    // contributions, while "t1" is only in the first.
    for (int t = 0; t < 40; ++t) keys[key(1, "t" + std::to_string(t * (i + 1)))] = t + 1;
    cs.push_back(contribution(dir.path(), sid(i), i, keys));
  }
  // The small target size makes the build cut several slices, which the assertion below confirms.
  auto built = build::build(cs, 512);
  ASSERT_TRUE(built.has_value());
  ASSERT_GE(built->slices.size(), 2u);
  format::Root root{built->superfile_ids, built->id_mins, built->segments};
  run(root.encode(), fz::root_reader, 1);
  run(built->slices[0].second, fz::slice_reader, 2);

  std::map<std::string, uint64_t> freqs;
  // Shifts reach 49 and t stays below 512, so values spread from 0 to under 2^58 without
  // overflowing.
  for (int t = 0; t < 300; ++t) freqs[key(t % 3, "w" + std::to_string(t * 7))] = static_cast<uint64_t>(t) << (t % 50);
  for (int b = 0; b < 40; ++b) freqs[key(7, std::string(1, static_cast<char>(b + 60)))] = b;
  run(term_stats::encode({Uuid::new_v4()}, freqs), fz::term_stats_reader, 3);
}
