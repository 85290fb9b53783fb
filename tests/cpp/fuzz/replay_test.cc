// Every fuzz target, run as an ordinary test: its seeds, the saved inputs under
// data/fuzz/<target>/ (inputs that once crashed it; <target> is the source file's name
// without "_fuzz") and fixed-seed mutations of them.
// Without a sanitizer this catches crashes and hangs; the sanitizer build also catches
// out-of-bounds reads and undefined behaviour.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <random>

#include "superfile/fts/reader/fts_reader.h"
#include "superfile/fts/reader/postings_walk.h"
#include "support/replay_targets.h"
#include "support/seed_corpus.h"

namespace {

using korvel::fuzz::Input;
using korvel::fuzz::ReplayTarget;

// The saved inputs of a target by file name.
std::map<std::string, Input> saved_input_files(const std::string& target) {
  std::map<std::string, Input> out;
  const char* root = std::getenv("KORVEL_TEST_DATA");
  if (!root) return out;
  const std::string_view suffix = "_fuzz";
  const std::string stem = target.ends_with(suffix) ? target.substr(0, target.size() - suffix.size()) : target;
  const auto dir = std::filesystem::path(root) / "fuzz" / stem;
  if (!std::filesystem::is_directory(dir)) return out;
  for (const auto& f : std::filesystem::directory_iterator(dir)) {
    std::ifstream in(f.path(), std::ios::binary);
    out.emplace(f.path().filename().string(), Input(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()));
  }
  return out;
}

std::vector<Input> saved_inputs(const std::string& target) {
  std::vector<Input> out;
  for (auto& [name, in] : saved_input_files(target)) out.push_back(std::move(in));
  return out;
}

// The mutations libFuzzer starts with: byte and bit changes, cuts, insertions, a chunk
// copied elsewhere, boundary values written over length and offset fields.
Input mutate(Input s, std::mt19937_64& rng) {
  static const uint8_t kBoundary[] = {0x00, 0x01, 0x7F, 0x80, 0xFF};
  for (int e = 0, edits = 1 + int(rng() % 4); e < edits && !s.empty(); ++e) {
    const size_t at = rng() % s.size();
    switch (rng() % 6) {
      case 0: s[at] = uint8_t(rng()); break;
      case 1: s[at] ^= uint8_t(1u << (rng() % 8)); break;
      case 2: s.resize(at); break;
      case 3: s.insert(s.begin() + ptrdiff_t(at), uint8_t(rng())); break;
      case 4: {
        const size_t from = rng() % s.size();
        const size_t n = std::min<size_t>(1 + rng() % 16, s.size() - std::max(at, from));
        std::memmove(s.data() + at, s.data() + from, n);
        break;
      }
      default:
        for (size_t i = at; i < std::min(at + 4, s.size()); ++i) s[i] = kBoundary[rng() % 5];
    }
  }
  return s;
}

class FuzzReplay : public ::testing::TestWithParam<ReplayTarget> {};

TEST_P(FuzzReplay, SeedsSavedInputsAndMutationsRunCleanly) {
  const ReplayTarget& t = GetParam();
  const auto seeds = korvel::fuzz::seed_inputs(t.name);
  ASSERT_FALSE(seeds.empty()) << "no seeds for " << t.name;
  for (const auto& in : saved_inputs(t.name)) t.run(in.data(), in.size());
  const uint8_t none = 0;  // libFuzzer hands an empty input as a valid pointer
  t.run(&none, 0);
  std::mt19937_64 rng(17);
  for (const auto& seed : seeds) {
    t.run(seed.data(), seed.size());
    for (int i = 0; i < 200; ++i) {
      const Input m = mutate(seed, rng);
      t.run(m.data(), m.size());
    }
  }
}

// Running cleanly shows nothing outside a sanitizer build: a decoder that reads past a
// buffer and carries on passes. Each saved full-text region is a corrupt region that
// opens with checksums off; both walks over its postings, with positions and ids only,
// decode the same blocks in order and must stop at the first bad one with its fault.
TEST(FuzzSavedInputs, FtsRegionPostingWalksStopAtTheFirstBadBlock) {
  namespace rd = korvel::superfile::fts::reader;
  const std::map<std::string, std::string> refusals = {
      // Block 1 decodes to no postings: the walk once stepped past its missing last id
      // into bytes that are not postings.
      {"crash-57dfd1377e4cd52d4cb0ee608a95c6bf5e55beef",
       "read error: malformed superfile: postings block 1 holds 25 postings, its header says 5"},
  };
  const auto inputs = saved_input_files("fts_region_fuzz");
  for (const auto& [name, _] : refusals) ASSERT_TRUE(inputs.contains(name)) << name << " is not under data/fuzz/fts_region/";
  rd::FtsColumnConfig body;  // the fuzz target's column
  body.name = "body";
  body.positions = true;
  body.k1 = 1.2f;
  body.b = 0.75f;
  const std::string columns = rd::FtsColumnConfig::to_json({body});
  for (const auto& [name, bytes] : inputs) {
    auto src = rd::Source::resident(korvel::utils::Bytes::copy_of(std::span<const uint8_t>(bytes)));
    auto region = rd::FtsReader::open_with_source(src, columns, false);
    ASSERT_TRUE(region.has_value()) << name << ": " << region.error().to_string();
    auto postings = rd::for_each_term_posting(*region, 0, [](auto, auto, auto, auto) -> korvel::Result<void, rd::FtsError> {
      return {};
    });
    auto ids = rd::for_each_term_doc(
        *region, 0, [](std::string_view) -> korvel::Result<bool, rd::FtsError> { return true; },
        [](uint32_t) -> korvel::Result<void, rd::FtsError> { return {}; });
    ASSERT_FALSE(postings.has_value()) << name << ": the postings walk finished";
    ASSERT_FALSE(ids.has_value()) << name << ": the id walk finished";
    EXPECT_EQ(postings.error().to_string(), ids.error().to_string()) << name;
    if (auto want = refusals.find(name); want != refusals.end()) EXPECT_EQ(ids.error().to_string(), want->second) << name;
  }
}

INSTANTIATE_TEST_SUITE_P(Targets, FuzzReplay, ::testing::ValuesIn(korvel::fuzz::replay_targets()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
