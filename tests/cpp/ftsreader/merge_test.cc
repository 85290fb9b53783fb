// Merging existing regions into a build gives the region a build of the surviving
// documents would give; a corrupt input is an I/O build error, never an abort.
#include <gtest/gtest.h>

#include <cstring>

#include "corpus.h"
#include "superfile/error/build_error.h"

using namespace ftstest;
using korvel::testing::TempDir;

namespace {

struct Input {
  std::vector<std::string> docs;
  std::vector<uint8_t> bytes;
  std::string json;
};

std::vector<uint8_t> merged_region(const std::vector<std::shared_ptr<const rd::FtsReader>>& readers,
                                   const std::vector<std::vector<std::optional<uint32_t>>>& maps, uint32_t n_new,
                                   bool positions, const std::string& root, std::string* err = nullptr) {
  auto b = bd::FtsBuilder::create(root).value();
  EXPECT_TRUE(b.register_column_with_tokenizer("body", positions, an::chain_tokenizer(false, false), 1.2f, 0.75f));
  std::vector<uint32_t> lengths(n_new, 0);
  std::vector<bd::SortedInput> inputs;
  for (size_t i = 0; i < readers.size(); ++i) {
    auto l = readers[i]->read_doc_lengths(0).value();
    for (size_t d = 0; d < l.size(); ++d)
      if (maps[i][d]) lengths[*maps[i][d]] = l[d];
    inputs.push_back({readers[i], maps[i]});
  }
  b.set_merged_doc_lengths(0, lengths);
  b.set_sorted_merge_inputs(std::move(inputs));
  rg::VectorByteSink out;
  auto r = std::move(b).finish_to(out);
  if (!r) {
    if (err) *err = r.error().to_string();
    return {};
  }
  return out.bytes;
}

class FtsMerge : public ::testing::TestWithParam<bool> {};

TEST_P(FtsMerge, SameRegionAsBuildingTheSurvivors) {
  const bool positions = GetParam();
  TempDir tmp;
  std::mt19937 rng(5);
  std::vector<Input> in(3);
  std::vector<std::shared_ptr<const rd::FtsReader>> readers;
  BuildOptions o;
  o.positions = positions;
  for (auto& x : in) {
    x.docs = random_corpus(rng, 700, 150, 25);
    x.bytes = build_region_bytes(x.docs, o, tmp.path().string(), &x.json);
    readers.push_back(std::make_shared<const rd::FtsReader>(open_bytes(x.bytes, x.json)));
  }
  // Drop every fifth row; interleave the survivors of the inputs.
  std::vector<std::vector<std::optional<uint32_t>>> maps(in.size());
  std::vector<std::string> survivors;
  for (size_t i = 0; i < in.size(); ++i) maps[i].resize(in[i].docs.size());
  for (size_t d = 0; d < 700; ++d)
    for (size_t i = 0; i < in.size(); ++i) {
      if ((d + i) % 5 == 0) continue;
      maps[i][d] = static_cast<uint32_t>(survivors.size());
      survivors.push_back(in[i].docs[d]);
    }
  auto merged = merged_region(readers, maps, static_cast<uint32_t>(survivors.size()), positions, tmp.path().string());
  std::string json;
  auto direct = build_region_bytes(survivors, o, tmp.path().string(), &json);
  ASSERT_FALSE(merged.empty());
  EXPECT_EQ(merged.size(), direct.size());
  EXPECT_TRUE(merged == direct);
}

INSTANTIATE_TEST_SUITE_P(Positions, FtsMerge, ::testing::Bool());

TEST(FtsMergeErrors, CorruptInputIsASortedMergeIoError) {
  TempDir tmp;
  std::mt19937 rng(8);
  auto docs = random_corpus(rng, 900, 60, 30);
  std::string json;
  auto bytes = build_region_bytes(docs, BuildOptions{}, tmp.path().string(), &json);
  uint64_t post_off, pos_off;
  std::memcpy(&post_off, bytes.data() + 32, 8);
  std::memcpy(&pos_off, bytes.data() + 48, 8);
  size_t failures = 0;
  for (uint64_t at = post_off; at + 4 < pos_off; at += (pos_off - post_off) / 40 + 1) {
    auto bad = bytes;
    bad[at] ^= 0xA5;
    bad[at + 1] ^= 0x5A;
    auto reader = std::make_shared<const rd::FtsReader>(open_bytes(bad, json, /*verify=*/false));
    std::vector<std::optional<uint32_t>> map(docs.size());
    for (uint32_t d = 0; d < docs.size(); ++d) map[d] = d;
    std::string err;
    auto out = merged_region({reader}, {map}, static_cast<uint32_t>(docs.size()), true, tmp.path().string(), &err);
    if (out.empty()) {
      EXPECT_TRUE(err.starts_with("io error during build: fts sorted merge: ")) << err;
      ++failures;
    }
  }
  EXPECT_GT(failures, 0u);
}

}  // namespace
