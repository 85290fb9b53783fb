// Merging adjacent segments of a root: which segments the size tiers pick, merged
// slices against a build over every contribution at once, and merges that must not
// happen.
#include <gtest/gtest.h>

#include <random>

#include "supertable/manifest/term_index/merge.h"
#include "supertable/manifest/term_index/storage.h"
#include "supertable/manifest/term_index/term_index.h"
#include "ti_util.h"

using namespace ti_test;
using korvel::testing::TempDir;

namespace {

constexpr uint64_t MiB = 1048576;

// Contribution i of a random vocabulary: most keys shared, some of its own, so that
// merged runs hold postings of several superfiles and some keys of one.
std::vector<build::Contribution> random_contributions(const std::filesystem::path& dir, int n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<build::Contribution> out;
  for (int i = 0; i < n; ++i) {
    std::map<std::string, uint64_t> keys;
    const int terms = 5 + static_cast<int>(rng() % 60);
    for (int t = 0; t < terms; ++t) keys[key(1 + rng() % 2, "w" + std::to_string(rng() % 90))] = 1 + rng() % 500;
    if (i % 3 == 0) keys[key(1, "own" + std::to_string(i))] = 7;
    out.push_back(contribution(dir / std::to_string(i), sid(static_cast<uint8_t>(i + 1)), 1000 * i, keys));
  }
  return out;
}

// The slices of `root`'s segments, as a fetch reads them; `fail` names one it refuses.
struct SliceShelf {
  std::unordered_map<format::ContentHash, std::vector<uint8_t>, ContentHashHash> held;
  std::optional<format::ContentHash> fail;
  int fetches = 0;
  void keep(const std::vector<std::pair<format::ContentHash, std::vector<uint8_t>>>& slices) {
    for (const auto& [h, b] : slices) held[h] = b;
  }
  merge::SliceFetch fetch() {
    return [this](const format::SliceRef& ref) -> korvel::Result<korvel::Bytes, TermIndexError> {
      ++fetches;
      if (fail && *fail == ref.hash) return korvel::unexpected(TermIndexError::hash_mismatch());
      return korvel::Bytes::copy_of(std::span<const uint8_t>(held.at(ref.hash)));
    };
  }
};

// A root of one segment per group of contributions, the groups' sizes in `groups`.
format::Root root_of(const std::vector<build::Contribution>& cs, const std::vector<int>& groups, uint64_t target,
                     SliceShelf& shelf) {
  format::Root root;
  size_t at = 0;
  for (int g : groups) {
    std::vector<build::Contribution> part(cs.begin() + static_cast<std::ptrdiff_t>(at),
                                          cs.begin() + static_cast<std::ptrdiff_t>(at + g));
    auto seg = build::build_segment(part, target, static_cast<uint32_t>(root.superfile_ids.size()));
    EXPECT_TRUE(seg.has_value());
    shelf.keep(seg->slices);
    root.superfile_ids.insert(root.superfile_ids.end(), seg->superfile_ids.begin(), seg->superfile_ids.end());
    root.id_mins.insert(root.id_mins.end(), seg->id_mins.begin(), seg->id_mins.end());
    root.segments.push_back(seg->segment);
    at += g;
  }
  return root;
}

}  // namespace

TEST(ManifestTermIndexMerge, SizeTiersPickTheNewestSegmentsOfLikeSize) {
  merge::Policy p;  // factor 4, floor 1 MiB, at most 16 segments
  struct Case {
    std::vector<uint64_t> sizes;
    std::optional<std::pair<size_t, size_t>> want;
    const char* why;
  };
  const uint64_t k = 1024;
  std::vector<Case> cases = {
      {{}, std::nullopt, "no segment"},
      {{5 * k}, std::nullopt, "one segment"},
      {{5 * k, 9 * k, 3 * k}, std::nullopt, "three below the floor"},
      {{5 * k, 9 * k, 3 * k, 0}, std::pair{0, 4}, "four below the floor, an empty one among them"},
      {{MiB - 1, 1, 1, 1}, std::pair{0, 4}, "the floor's last byte is still tier 0"},
      {{MiB, 1, 1, 1}, std::nullopt, "a segment at the floor is a tier above the three after it"},
      {{9 * MiB, 2 * MiB, 2 * MiB, 3 * MiB}, std::nullopt, "tier 2 stops the run of three tier-1 segments"},
      {{9 * MiB, 2 * MiB, 2 * MiB, 3 * MiB, 2 * MiB}, std::pair{1, 5}, "the fourth tier-1 segment"},
      {{2 * MiB, 2 * MiB, 2 * MiB, 5 * k}, std::nullopt, "a small newest segment does not reach back past bigger ones"},
      {{5 * k, 5 * k, 5 * k, 40 * MiB}, std::pair{0, 4}, "a big newest segment takes the smaller ones before it"},
      {{70 * MiB, 12 * MiB, 12 * MiB, 12 * MiB, 20 * MiB}, std::pair{1, 5}, "three left behind join a later one of their tier"},
  };
  for (const auto& c : cases) EXPECT_EQ(merge::pick(c.sizes, p), c.want) << c.why;

  // Past the segment bound, sizes that never form a run merge where it costs least.
  std::vector<uint64_t> descending;
  for (int i = 0; i < 17; ++i) descending.push_back((uint64_t{1} << (62 - 2 * i)) + static_cast<uint64_t>(i));
  EXPECT_EQ(merge::pick(descending, p), (std::pair<size_t, size_t>{13, 17}));
  descending.pop_back();
  EXPECT_EQ(merge::pick(descending, p), std::nullopt);

  // Committed one by one, equal segments stay few and each byte is rewritten a few times.
  std::vector<uint64_t> sizes;
  uint64_t written = 0;
  size_t most = 0;
  for (int commit = 0; commit < 300; ++commit) {
    sizes.push_back(300 * k);
    written += 300 * k;
    while (auto r = merge::pick(sizes, p)) {
      uint64_t sum = 0;
      for (size_t i = r->first; i < r->second; ++i) sum += sizes[i];
      written += sum;
      sizes.erase(sizes.begin() + static_cast<std::ptrdiff_t>(r->first + 1),
                  sizes.begin() + static_cast<std::ptrdiff_t>(r->second));
      sizes[r->first] = sum;
    }
    most = std::max(most, sizes.size());
  }
  EXPECT_LE(most, 12u);
  EXPECT_LE(written, 300 * 300 * k * 6) << "about one rewrite per tier";
}

TEST(ManifestTermIndexMerge, MergedSegmentsHoldTheSlicesOfOneBuildOverTheirContributions) {
  TempDir dir;
  auto cs = random_contributions(dir.path(), 12, 7);
  struct Case {
    std::vector<int> groups;
    size_t first, last;  // the segments merged
    uint64_t target;
  };
  for (const Case& c : {Case{{3, 1, 4, 2, 2}, 0, 5, 8 * MiB}, Case{{3, 1, 4, 2, 2}, 1, 4, 300},
                        Case{{1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1}, 4, 12, 900}, Case{{6, 6}, 0, 2, 1}}) {
    SliceShelf shelf;
    format::Root root = root_of(cs, c.groups, c.target, shelf);
    auto merged = merge::merge_segments(
        std::span<const format::Segment>(root.segments).subspan(c.first, c.last - c.first), c.target, shelf.fetch());
    ASSERT_TRUE(merged.has_value()) << merged.error().to_string();
    // The contributions of the merged segments built together, numbered as in the root.
    size_t from = 0, to = 0;
    for (size_t g = 0; g < c.last; ++g) (g < c.first ? from : to) += c.groups[g];
    to += from;
    std::vector<build::Contribution> part(cs.begin() + static_cast<std::ptrdiff_t>(from),
                                          cs.begin() + static_cast<std::ptrdiff_t>(to));
    auto built = build::build_segment(part, c.target, static_cast<uint32_t>(from));
    ASSERT_TRUE(built.has_value());
    EXPECT_EQ(merged->segment, built->segment) << c.first << ".." << c.last << " target " << c.target;
    EXPECT_EQ(merged->slices, built->slices);
    if (c.target < 1000) EXPECT_GT(merged->segment.slices.size(), 2u) << "small targets cut many slices";
  }
}

namespace {

// The postings of every key over the segments of `root` equal one build over `cs`.
void expect_postings_of_one_build(const std::shared_ptr<korvel::testing::FaultStorageProvider>& store,
                                  const format::Root& root, const std::vector<build::Contribution>& cs) {
  auto all = build::build(cs, build::SLICE_TARGET_BYTES);
  ASSERT_TRUE(all.has_value());
  auto a = std::make_shared<TermIndex>(root, "merged", store, nullptr);
  ASSERT_TRUE(write_slices(store, all->slices).has_value());
  auto b = std::make_shared<TermIndex>(format::Root{all->superfile_ids, all->id_mins, all->segments}, "built", store,
                                       nullptr);
  std::vector<std::string> terms;
  for (int w = 0; w < 95; ++w) terms.push_back("w" + std::to_string(w));
  for (size_t i = 0; i < cs.size(); ++i) terms.push_back("own" + std::to_string(i));
  for (uint32_t field : {1u, 2u, 3u}) {
    auto got = a->postings_many(field, terms);
    auto want = b->postings_many(field, terms);
    ASSERT_TRUE(got.has_value() && want.has_value());
    for (size_t t = 0; t < terms.size(); ++t) EXPECT_EQ(*(*got)[t], *(*want)[t]) << field << " " << terms[t];
  }
}

}  // namespace

// Tiers that cascade: a merge lifts its segment into the tier of the ones before it,
// which then merge with it in the same commit, reading the slices just built.
TEST(ManifestTermIndexMerge, MergesThatCascadeWithinOneCommitReadTheirOwnSlices) {
  TempDir dir;
  auto store = local_store(dir.path() / "store");
  auto cs = random_contributions(dir.path() / "c", 40, 3);
  struct Case {
    merge::Policy policy;
    size_t most;  // a few segments per tier, over the handful of tiers 40 KB spans
  };
  for (const Case& c : {Case{{2, 256, 16}, 7}, Case{{3, 512, 16}, 8}}) {
    const MergeWith merging{c.policy, slice_fetch(store, nullptr)};
    std::optional<format::Root> root;
    size_t cascades = 0;
    for (const auto& one : cs) {
      auto delta = prepare_delta(root, {one}, &merging);
      ASSERT_TRUE(delta.has_value()) << delta.error().to_string();
      ASSERT_FALSE(delta->merge_error.has_value()) << delta->merge_error->to_string();
      cascades += delta->merges > 1;
      ASSERT_TRUE(store_delta(store, *delta).has_value());
      root = *load_root(store, delta->ref);
      EXPECT_LE(root->segments.size(), c.most);
    }
    EXPECT_GT(cascades, 0u) << "the case must cascade";
    expect_postings_of_one_build(store, *root, cs);
  }
}

TEST(ManifestTermIndexMerge, CommitsKeepFewSegmentsAndAFailedMergeLeavesTheRootAsItWas) {
  TempDir dir;
  auto store = local_store(dir.path() / "store");
  auto cs = random_contributions(dir.path() / "c", 23, 11);
  const MergeWith merging{merge::Policy{}, slice_fetch(store, nullptr)};
  std::optional<format::Root> root;
  for (const auto& c : cs) {
    auto delta = prepare_delta(root, {c}, &merging);
    ASSERT_TRUE(delta.has_value()) << delta.error().to_string();
    EXPECT_FALSE(delta->merge_error.has_value()) << delta->merge_error->to_string();
    ASSERT_TRUE(store_delta(store, *delta).has_value());
    root = *load_root(store, delta->ref);
    EXPECT_LT(root->segments.size(), 4u);
  }
  // Small segments share the lowest tier: every fourth merges them all into one.
  EXPECT_EQ(root->segments.size(), 2u);
  ASSERT_EQ(root->superfile_ids.size(), cs.size());
  expect_postings_of_one_build(store, *root, cs);

  // The oldest segment's first slice is damaged: the commit whose merge reads it adds
  // its segment alone and names every superfile once; once healed, merging resumes.
  const auto victim_key = object_key("slice", root->segments[0].slices.front().hash);
  auto kept = store->get(victim_key);
  ASSERT_TRUE(kept.has_value());
  ASSERT_TRUE(store->put_overwrite(victim_key, korvel::Bytes::copy_of(std::string_view("not a slice"))).has_value());
  auto more = random_contributions(dir.path() / "more", 3, 13);
  for (auto& c : more) c.superfile_id = sid(static_cast<uint8_t>(200 + c.superfile_id.value.bytes[15]));
  struct Step {
    size_t segments;
    bool fails;
  };
  const Step steps[] = {{3, false}, {4, true}, {1, false}};
  for (size_t i = 0; i < 3; ++i) {
    if (i == 2) ASSERT_TRUE(store->put_overwrite(victim_key, kept->bytes).has_value());
    auto delta = prepare_delta(root, {more[i]}, &merging);
    ASSERT_TRUE(delta.has_value());
    EXPECT_EQ(delta->merge_error.has_value(), steps[i].fails) << i;
    if (steps[i].fails) EXPECT_EQ(delta->merge_error->kind(), TermIndexError::Kind::HashMismatch);
    EXPECT_EQ(delta->merges, steps[i].fails || steps[i].segments > 1 ? 0u : 1u) << i;
    ASSERT_TRUE(store_delta(store, *delta).has_value());
    auto next = *load_root(store, delta->ref);
    EXPECT_EQ(next.segments.size(), steps[i].segments) << i;
    if (steps[i].segments > 1)
      EXPECT_TRUE(std::equal(root->segments.begin(), root->segments.end(), next.segments.begin())) << i;
    EXPECT_EQ(next.superfile_ids.size(), cs.size() + i + 1);
    root = std::move(next);
  }
}

TEST(ManifestTermIndexMerge, SegmentsWhosePostingsWouldNotAscendAreNotMerged) {
  TempDir dir;
  auto cs = random_contributions(dir.path(), 4, 5);
  SliceShelf shelf;
  format::Root root = root_of(cs, {2, 2}, 8 * MiB, shelf);
  // Listed out of order, the later superfiles' runs would come first.
  std::vector<format::Segment> swapped{root.segments[1], root.segments[0]};
  auto merged = merge::merge_segments(swapped, 8 * MiB, shelf.fetch());
  ASSERT_FALSE(merged.has_value());
  EXPECT_EQ(merged.error().to_string(), "term-index build error: merged postings do not ascend by superfile");
  // Segments that overlap in their own key ranges are refused too.
  format::Segment overlapping{{root.segments[0].slices.front(), root.segments[0].slices.front()}};
  auto twice = merge::merge_segments(std::vector<format::Segment>{overlapping}, 8 * MiB, shelf.fetch());
  ASSERT_FALSE(twice.has_value());
  EXPECT_EQ(twice.error().to_string(), "term-index build error: merged segment keys do not ascend");
}
