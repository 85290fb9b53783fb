// A single-subsection vector region whose row directory names a document twice, or one
// past the superfile's documents, is refused by the row loader: dropping or
// overwriting the row would lose it without a trace.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>

#include "drain_support.h"
#include "superfile/reader/superfile_reader.h"
#include "superfile/vector/reader/vector_reader.h"

namespace korvel::draintest {
namespace {

namespace vr = superfile::vector::reader;

std::vector<uint8_t> read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Sets the local doc id of the second row of the first cluster with two rows to
// `value(first row's id, n_docs)`; returns the value written.
uint32_t damage_second_row(const std::filesystem::path& file, const std::function<uint32_t(uint32_t, uint64_t)>& value) {
  auto bytes = read_file(file);
  auto reader = superfile::reader::SuperfileReader::open_with(Bytes::copy_of(std::span<const uint8_t>(bytes)), true);
  EXPECT_TRUE(reader);
  const auto& v = (*reader)->vector_reader();
  EXPECT_TRUE(v && !v->is_multi_cell());
  const auto& c = *v->columns()[0];
  // Where the region sits in the file: its cluster directory is found verbatim.
  const uint64_t dir_len = 8 * c.n_clusters;
  auto dir = vr::bytes_at_hand(v->source(), c.cluster_index_start(), c.cluster_index_start() + dir_len, "test");
  EXPECT_TRUE(dir);
  auto at = std::search(bytes.begin(), bytes.end(), dir->span().begin(), dir->span().end());
  EXPECT_NE(at, bytes.end());
  const uint64_t region = uint64_t(at - bytes.begin()) - c.cluster_index_start();
  uint32_t first = 0, count = 0;
  for (uint32_t j = 0; j < c.n_clusters && count < 2; ++j) {
    std::memcpy(&first, dir->data() + 8 * j, 4);
    std::memcpy(&count, dir->data() + 8 * j + 4, 4);
  }
  EXPECT_GE(count, 2u);
  const uint64_t ids = region + c.blocks_start() + uint64_t(first) * c.stride() + uint64_t(count) * c.code_bytes();
  uint32_t id0 = 0;
  std::memcpy(&id0, bytes.data() + ids, 4);
  const uint32_t written = value(id0, (*reader)->n_docs());
  std::memcpy(bytes.data() + ids + 4, &written, 4);
  std::ofstream(file, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  return written;
}

TEST(DrainSourceRows, DamagedRowDirectoryIsRefusedNotDropped) {
  struct Case {
    const char* name;
    std::function<uint32_t(uint32_t, uint64_t)> value;
    std::string expected;  // with the damaged id and the document count
  };
  const Case cases[] = {
      {"duplicate", [](uint32_t first, uint64_t) { return first; }, "IVF maintenance: local doc id {} appears twice ({} ids)"},
      {"out of range", [](uint32_t, uint64_t n) { return uint32_t(n); },
       "IVF maintenance: local doc id {} out of range ({} ids)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // One user cell: the superfile holds one subsection. Region checksums are not
    // checked, so the damage reaches the loader.
    VecTable t(1, superfile::vector::Metric::L2Sq, [](st::options::SupertableOptions& o) { o.verify_crc_on_open = false; });
    t.append(0, 60);
    auto listed = t.table().current()->get_all_superfiles_loaded();
    ASSERT_TRUE(listed && listed->size() == 1);
    const auto entry = listed->front();
    const uint32_t id = damage_second_row(t.root() / "t" / entry->storage_path(), c.value);

    auto fresh = t.reopen();
    auto rows = st::drain::load_source_rows(*fresh.inner(), *entry, "emb", std::chrono::steady_clock::now());
    ASSERT_FALSE(rows) << "a damaged directory loaded " << rows->rows.size() << " rows";
    EXPECT_EQ(rows.error().to_string(),
              "superfile store: " + fmt::format(fmt::runtime(c.expected), id, entry->n_docs));
  }
}

}  // namespace
}  // namespace korvel::draintest
