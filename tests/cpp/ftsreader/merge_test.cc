// Merging existing regions into a build gives the region a build of the surviving
// documents would give; a corrupt input is an I/O build error, never an abort.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <numeric>
#include <random>
#include <tuple>

#include "corpus.h"
#include "superfile/error/build_error.h"
#include "superfile/fts/sorted_merge.h"

using namespace ftstest;
using korvel::testing::TempDir;

namespace {

struct Input {
  std::vector<std::string> docs;
  std::vector<uint8_t> bytes;
  std::string json;
};

// Collects the region and notes, when the region's first bytes arrive, the size of the
// dictionary the finish streamed to its scratch directory (none when it kept no file).
struct DictWatchingSink final : korvel::utils::ByteSink {
  std::string dict_path;
  std::vector<uint8_t> bytes;
  std::optional<std::optional<uint64_t>> streamed;  // set at the first write
  korvel::Result<void, korvel::utils::IoError> write(std::span<const uint8_t> b) override {
    if (!streamed) {
      std::error_code ec;
      const auto n = std::filesystem::file_size(dict_path, ec);
      streamed = ec ? std::nullopt : std::optional<uint64_t>(n);
    }
    bytes.insert(bytes.end(), b.begin(), b.end());
    return {};
  }
};

std::vector<uint8_t> merged_region(const std::vector<std::shared_ptr<const rd::FtsReader>>& readers,
                                   const std::vector<std::vector<std::optional<uint32_t>>>& maps, uint32_t n_new,
                                   bool positions, const std::string& root, std::string* err = nullptr,
                                   std::optional<uint64_t>* streamed_dict = nullptr) {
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
  DictWatchingSink out;
  out.dict_path = b.scratch_path() + "/korvel_fts_dict.bin";
  auto r = std::move(b).finish_to(out);
  if (!r) {
    if (err) *err = r.error().to_string();
    return {};
  }
  if (streamed_dict && out.streamed) *streamed_dict = *out.streamed;
  return out.bytes;
}

// How the survivors are renumbered: each input's postings keep their order, one input's
// come out reversed, or every survivor's new id is shuffled (runs interleave; ids above
// 2^11 and terms of more than a thousand postings take the reorder's radix path).
enum class Renumber { InOrder, OneReversed, Shuffled };

// (positions, renumbering)
class FtsMerge : public ::testing::TestWithParam<std::tuple<bool, Renumber>> {};

TEST_P(FtsMerge, SameRegionAsBuildingTheSurvivors) {
  const auto [positions, renumber] = GetParam();
  const size_t n_docs = renumber == Renumber::Shuffled ? 900 : 700;
  TempDir tmp;
  std::mt19937 rng(5);
  std::vector<Input> in(3);
  std::vector<std::shared_ptr<const rd::FtsReader>> readers;
  BuildOptions o;
  o.positions = positions;
  for (auto& x : in) {
    x.docs = random_corpus(rng, n_docs, 150, 25);
    x.bytes = build_region_bytes(x.docs, o, tmp.path().string(), &x.json);
    readers.push_back(std::make_shared<const rd::FtsReader>(open_bytes(x.bytes, x.json)));
  }
  // Drop every fifth row; interleave the survivors of the inputs.
  std::vector<std::vector<std::optional<uint32_t>>> maps(in.size());
  std::vector<std::string> survivors;
  for (size_t i = 0; i < in.size(); ++i) maps[i].resize(in[i].docs.size());
  for (size_t d = 0; d < n_docs; ++d)
    for (size_t i = 0; i < in.size(); ++i) {
      if ((d + i) % 5 == 0) continue;
      maps[i][d] = static_cast<uint32_t>(survivors.size());
      survivors.push_back(in[i].docs[d]);
    }
  if (renumber == Renumber::Shuffled) {
    std::vector<uint32_t> perm(survivors.size());
    std::iota(perm.begin(), perm.end(), 0u);
    std::shuffle(perm.begin(), perm.end(), rng);
    std::vector<std::string> moved(survivors.size());
    for (auto& m : maps)
      for (auto& id : m)
        if (id) {
          moved[perm[*id]] = survivors[*id];
          id = perm[*id];
        }
    survivors = std::move(moved);
  }
  if (renumber == Renumber::OneReversed) {
    // Input 1's survivors take the same new ids in the opposite order.
    std::vector<size_t> kept;
    for (size_t d = 0; d < maps[1].size(); ++d)
      if (maps[1][d]) kept.push_back(d);
    std::vector<uint32_t> ids;
    for (size_t d : kept) ids.push_back(*maps[1][d]);
    for (size_t k = 0; k < kept.size(); ++k) {
      maps[1][kept[k]] = ids[ids.size() - 1 - k];
      survivors[ids[ids.size() - 1 - k]] = in[1].docs[kept[k]];
    }
  }
  std::optional<uint64_t> streamed;
  auto merged = merged_region(readers, maps, static_cast<uint32_t>(survivors.size()), positions, tmp.path().string(),
                              nullptr, &streamed);
  std::string json;
  auto direct = build_region_bytes(survivors, o, tmp.path().string(), &json);
  ASSERT_FALSE(merged.empty());
  EXPECT_EQ(merged.size(), direct.size());
  EXPECT_TRUE(merged == direct);
  // The merged dictionary went to the scratch file term by term, as a spilled finish's
  // does, rather than being gathered in memory: the file holds all of it (the region's
  // dictionary section, between the header and its CRC) before the region is written.
  uint64_t dict_at, postings_at;
  std::memcpy(&dict_at, merged.data() + 24, 8);
  std::memcpy(&postings_at, merged.data() + 32, 8);
  ASSERT_TRUE(streamed.has_value()) << "the merge kept no dictionary file";
  EXPECT_EQ(*streamed, postings_at - 4 - dict_at);
}

INSTANTIATE_TEST_SUITE_P(Positions, FtsMerge,
                         ::testing::Combine(::testing::Bool(), ::testing::Values(Renumber::InOrder, Renumber::OneReversed,
                                                                                 Renumber::Shuffled)));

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

// What merge_column hands to its writer for one column, in order.
struct Written {
  std::string term;
  int kind;
  std::optional<korvel::utils::terms::DictEntry> entry;
  std::vector<uint8_t> bytes, positions;
  bool operator==(const Written&) const = default;
};

std::vector<Written> merge_terms(const std::vector<bd::SortedInput>& inputs, bool positional, uint32_t n_new,
                                 const bd::MergeLimits& limits, std::string* err = nullptr) {
  std::vector<uint32_t> lengths(n_new, 3);
  korvel::superfile::fts::term_body::ColumnStats stats{lengths, 1.2f, 0.75f, 3.0f, n_new};
  korvel::superfile::fts::term_body::FinishProfile profile;
  std::vector<Written> out;
  auto r = bd::merge_column(
      inputs, 0, "body", stats, positional, profile,
      [&](std::string_view term, bd::MergedTerm& m) -> korvel::Result<void, bd::BuildError> {
        using K = korvel::superfile::fts::term_body::EncodedTerm::Kind;
        std::optional<korvel::utils::terms::DictEntry> entry;
        if (m.enc.kind == K::Entry) entry = m.enc.entry;
        out.push_back({std::string(term), static_cast<int>(m.enc.kind), entry, m.term_bytes, m.positions_bytes});
        return {};
      },
      limits);
  if (!r && err) *err = r.error().to_string();
  EXPECT_TRUE(r || err) << r.error().to_string();
  return out;
}

// Dictionaries far larger than one chunk, merged with chunks, batches and postings
// bounds cut small: the terms written are exactly those of one pass with the default
// limits, which the test above ties to a build of the survivors.
TEST(FtsMergeBounds, SmallChunksAndBatchesWriteTheSameTerms) {
  TempDir tmp;
  std::mt19937 rng(11);
  std::vector<bd::SortedInput> inputs;
  uint32_t n_new = 0;
  for (int i = 0; i < 3; ++i) {
    auto docs = random_corpus(rng, 400, 3000, 20);
    std::string json;
    auto bytes = build_region_bytes(docs, BuildOptions{}, tmp.path().string(), &json);
    // Every fourth row is dropped; the last input's survivors are numbered backwards, so
    // its postings must be re-sorted.
    std::vector<std::optional<uint32_t>> map(docs.size());
    const uint32_t first = n_new;
    for (uint32_t d = 0; d < docs.size(); ++d)
      if ((d + i) % 4) map[d] = n_new++;
    if (i == 2)
      for (auto& m : map)
        if (m) *m = first + (n_new - 1 - *m);
    inputs.push_back({std::make_shared<const rd::FtsReader>(open_bytes(bytes, json)), map});
  }
  const auto whole = merge_terms(inputs, true, n_new, bd::MergeLimits{});
  ASSERT_GT(whole.size(), 3u * 5);
  for (const auto& limits : {bd::MergeLimits{.chunk_terms = 1, .batch_terms = 1},
                             bd::MergeLimits{.chunk_terms = 7, .batch_terms = 5, .batch_postings = 40},
                             bd::MergeLimits{.chunk_terms = 4096, .batch_terms = 65536, .batch_postings = 1,
                                             .release_work_bytes = 0}}) {
    const auto cut = merge_terms(inputs, true, n_new, limits);
    ASSERT_EQ(cut.size(), whole.size()) << limits.chunk_terms << " " << limits.batch_terms;
    EXPECT_TRUE(cut == whole) << limits.chunk_terms << " " << limits.batch_terms;
  }
}

TEST(FtsMergeBounds, WhenABatchRuns) {
  const bd::MergeLimits l;
  struct Case { size_t terms; uint64_t total, bound; bool before; };
  for (auto c : std::vector<Case>{
           {0, 0, 20000000, false},           // a term above the bound forms a batch of its own
           {1, 16777000, 216, false},         // reaching the bound exactly still fits
           {1, 16777000, 217, true},          // passing it runs the batch first
           {65535, 10, 1, false}}) {
    EXPECT_EQ(bd::batch_full_before(l, c.terms, c.total, c.bound), c.before) << c.terms << " " << c.total;
  }
  EXPECT_TRUE(bd::batch_full_after(l, 65536, 10));
  EXPECT_FALSE(bd::batch_full_after(l, 65535, 16777215));
  EXPECT_TRUE(bd::batch_full_after(l, 1, 16777216));
  EXPECT_TRUE(bd::batch_full_after(l, 1, 20000000));
}

TEST(FtsMergeErrors, InputWithoutAFullTextRegionIsABatchReadError) {
  TempDir tmp;
  auto b = bd::FtsBuilder::create(tmp.path().string()).value();
  ASSERT_TRUE(b.register_column_with_tokenizer("body", false, an::chain_tokenizer(false, false), 1.2f, 0.75f));
  b.set_merged_doc_lengths(0, {1, 1});
  b.set_sorted_merge_inputs({bd::SortedInput{nullptr, {0u, 1u}}});
  rg::VectorByteSink out;
  auto r = std::move(b).finish_to(out);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, bd::BuildError::Kind::BatchReadError);
}

TEST(FtsMergeErrors, DocumentsAddedBesideMergeInputsAreRefused) {
  TempDir tmp;
  auto b = bd::FtsBuilder::create(tmp.path().string()).value();
  ASSERT_TRUE(b.register_column_with_tokenizer("body", false, an::chain_tokenizer(false, false), 1.2f, 0.75f));
  ASSERT_TRUE(b.add_doc(0, 0, "alpha beta"));
  b.set_sorted_merge_inputs({bd::SortedInput{nullptr, {0u}}});
  rg::VectorByteSink out;
  auto r = std::move(b).finish_to(out);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().to_string().find("fts: sorted merge inputs set on a builder that also accumulated postings"),
            std::string::npos)
      << r.error().to_string();
}

TEST(FtsMergeErrors, NonUtf8TermIsRefused) {
  TempDir tmp;
  std::string json;
  auto bytes = build_region_bytes({"alpha beta", "beta gamma"}, BuildOptions{}, tmp.path().string(), &json);
  // Turn the first term, which the dictionary stores whole (in its block and its block
  // index), into invalid UTF-8; opened without checksum verification, the reader hands
  // it to the merge.
  const std::string from = std::string("body\x1F") + "alpha";
  int changed = 0;
  for (auto at = bytes.begin(); (at = std::search(at, bytes.end(), from.begin(), from.end())) != bytes.end(); ++changed)
    *(at + 5) = static_cast<uint8_t>(0xFF);
  ASSERT_GT(changed, 0);
  auto reader = std::make_shared<const rd::FtsReader>(open_bytes(bytes, json, /*verify=*/false));
  std::string err;
  merge_terms({bd::SortedInput{reader, {0u, 1u}}}, true, 2, bd::MergeLimits{}, &err);
  EXPECT_EQ(err, "io error during build: fts sorted merge: non-utf8 term");
}

}  // namespace
