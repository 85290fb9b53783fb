// The open of a whole full-text region and the lazy open (header and directory read
// first) judge the same bytes alike: each damage below is refused by both or by
// neither, with the same text unless the lazy open's early directory read already
// failed, and a sound region opens through both.
#include <gtest/gtest.h>

#include <functional>

#include "corpus.h"
#include "superfile/reader/fts_lazy_open.h"
#include "utils/le_bytes.h"

using namespace ftstest;
using korvel::testing::TempDir;
namespace ls = korvel::superfile::lazy_source;
namespace le = korvel::utils::le;

namespace {

// Backs the lazy open with its own in-memory copy of a region, so both opens can be given the same
// damaged bytes.
class ResidentSource final : public ls::LazyByteSource {
 public:
  explicit ResidentSource(std::vector<uint8_t> b) : bytes_(std::move(b)) {}
  uint64_t size() const override { return bytes_.size(); }
  korvel::Result<korvel::utils::Bytes, ls::LazyByteSourceError> range(uint64_t start, uint64_t len) const override {
    // Two comparisons instead of start + len > size, since that sum can wrap: for 100 bytes, start
    // 2^64 - 1 and len 2 would add up to 1 and pass. The subtraction can't underflow because start
    // > size is tested first. An empty range at the very end is allowed.
    if (start > bytes_.size() || len > bytes_.size() - start)
      return korvel::unexpected(ls::LazyByteSourceError::out_of_bounds(start, len, bytes_.size()));
    return korvel::utils::Bytes::copy_of(std::span<const uint8_t>(bytes_).subspan(start, len));
  }
  // Declines every request although the bytes are in memory, which leaves range() as the way to
  // get them.
  std::optional<korvel::utils::Bytes> try_get_range_sync(uint64_t, uint64_t) const override { return std::nullopt; }

 private:
  std::vector<uint8_t> bytes_;
};

// Folds the outcome into one string, "opened" or the error text, so that lazy() can be compared
// with it by plain equality.
std::string eager(const std::vector<uint8_t>& b, const std::string& json, bool verify) {
  auto r = rd::FtsReader::open_with_source(ls::Source::resident(korvel::utils::Bytes::copy_of(b)), json, verify);
  return r ? std::string("opened") : r.error().to_string();
}

std::string lazy(const std::vector<uint8_t>& b, const std::string& json, bool verify) {
  auto r = korvel::superfile::reader::open_fts_lazy(std::make_shared<ResidentSource>(b), json, verify);
  return r ? std::string("opened") : r.error().to_string();
}

using Edit = std::function<void(std::vector<uint8_t>&)>;

// The offset and value are captured by copy because the edit runs after this call has returned.
// The buffer must already reach past the written field, as only a pointer is passed on.
Edit set_u32(size_t at, uint32_t v) {
  return [=](std::vector<uint8_t>& b) { le::store_u32(b.data() + at, v); };
}
Edit set_u64(size_t at, uint64_t v) {
  return [=](std::vector<uint8_t>& b) { le::store_u64(b.data() + at, v); };
}
// Edits the doc-lengths directory, wherever the header puts it.
Edit in_directory(size_t field, uint32_t v) {
  // The directory's offset is read from header byte 40 when the edit runs, so that header field
  // must still be intact; field is a byte offset inside the directory.
  return [=](std::vector<uint8_t>& b) { le::store_u32(b.data() + le::load_u64(b.data() + 40) + field, v); };
}

struct Case {
  const char* name;
  Edit edit;
  bool verify = true;
};

void expect_agreement(const std::vector<uint8_t>& good, const std::string& json) {
  const uint64_t size = good.size();
  // The header ends at byte 56 (its last offset sits at 48), so 55 is one short of it both as a
  // length and as a dictionary offset. The huge values probe arithmetic: 0x40000000 columns times
  // 4 bytes is 2^32, and UINT64_MAX - 1 plus 2 wraps to 0.
  const std::vector<Case> cases = {
      {"sound", [](auto&) {}},
      {"shorter than the header", [](auto& b) { b.resize(55); }},
      {"empty", [](auto& b) { b.clear(); }},
      {"bad magic", [](auto& b) { b[0] = 'X'; }},
      {"version 6", set_u32(8, 6)},
      {"version 9", set_u32(8, 9)},
      {"more columns than declared", set_u32(12, 2)},
      {"columns past the end", set_u32(12, 0x40000000)},
      {"dictionary not after the header", set_u64(24, 55)},
      {"postings offset near 2^64", set_u64(32, UINT64_MAX - 1)},
      {"doc lengths past the end", set_u64(40, size + 100)},
      {"doc lengths at 2^64 - 1", set_u64(40, UINT64_MAX)},
      {"positions before postings", set_u64(48, 60)},
      {"directory names another column", in_directory(0, 3)},
      {"directory names another column, unchecked", in_directory(0, 3), false},
      {"doc-lengths array past the end, unchecked", in_directory(4, 0xFFFFFF00u), false},
      {"flipped dictionary byte", [](auto& b) { b[60] ^= 0x40; }},
      {"flipped dictionary byte, unchecked", [](auto& b) { b[60] ^= 0x40; }, false},
      {"last byte cut", [](auto& b) { b.pop_back(); }},
  };
  for (const auto& c : cases) {
    // Each case starts from a fresh copy, so damage never accumulates.
    std::vector<uint8_t> b = good;
    c.edit(b);
    const std::string e = eager(b, json, c.verify), l = lazy(b, json, c.verify);
    EXPECT_EQ(e == "opened", l == "opened") << c.name << ": " << e << " / " << l;
    if (l.find("range fetch failed") == std::string::npos) EXPECT_EQ(e, l) << c.name;
    // Agreement alone would also hold if both opens refused everything, so the sound region must
    // really open.
    if (std::string_view(c.name) == "sound") EXPECT_EQ(e, "opened");
  }
  // Here the bytes are good and the JSON is at fault; the refusal is checked first because
  // equality would also pass if both opened.
  EXPECT_NE(eager(good, "[]", true), "opened");
  EXPECT_EQ(eager(good, "[]", true), lazy(good, "[]", true));
}

TEST(FtsReaderOpen, WholeAndLazyOpensJudgeDamageAlike) {
  std::mt19937 rng(5);
  const auto docs = random_corpus(rng, 300, 80, 16);
  TempDir tmp;
  std::string json;
  const auto plain = build_region_bytes(docs, BuildOptions{}, tmp.path().string(), &json);
  expect_agreement(plain, json);

  // A region with a document map (stored in another order than the rows).
  BuildOptions ordered;
  std::vector<uint32_t> order(docs.size());
  // Reverses the rows: with 300 documents, entry 0 is 299 and entry 299 is 0.
  for (uint32_t i = 0; i < order.size(); ++i) order[i] = static_cast<uint32_t>(order.size() - 1 - i);
  ordered.doc_order = order;
  // This overwrites json, which must match the region it is opened with, so the plain region has
  // to be checked before this build.
  const auto mapped = build_region_bytes(docs, ordered, tmp.path().string(), &json);
  // Without the document-map version, the second round would only repeat the plain layout.
  ASSERT_EQ(le::load_u32(mapped.data() + 8), rg::kVersionDocMap);
  expect_agreement(mapped, json);
}

}  // namespace
