// Hits of the hidden cell index that carry no stable id are placed at user rows by the
// id of the vector they name. A cell-packed superfile with border replicas numbers its
// vectors cell by cell, replicas included, while its body keeps one row per id in id
// order: it has more vector rows than body rows, and a vector row's id is not the id of
// the body row at the same position.
#include <gtest/gtest.h>

#include "superfile/format/footer/byte_io.h"
#include "superfile/format/footer/footer.h"
#include "superfile/format/footer/splice.h"
#include "superfile/vector/cell_build.h"
#include "superfile/vector/multi_cell_writer.h"
#include "superfile/vector/reader/vector_reader.h"
#include "cell_table_support.h"
#include "supertable/query/filter/user_placement.h"
#include "supertable/writer/cell_pack.h"
#include "utils/int128.h"

namespace {

namespace fo = korvel::supertable::query::fanout;
namespace qf = korvel::supertable::query::filter;
namespace footer = korvel::superfile::format::footer;
namespace sv = korvel::superfile::vector;
using korvel::supertable::query::SuperfileHit;
using tvtest::sch::Metric;

// `file` with its vector region replaced by two cells: every row of the body, highest id
// first, then replicas of the `replicas` lowest ids (as a commit that replicates rows
// near cell borders writes them). The body, its ids and the rest of the footer stay.
std::vector<uint8_t> with_replicated_cells(const std::vector<uint8_t>& file, const std::vector<korvel::StableId>& body_ids,
                                           const std::map<korvel::StableId, std::vector<float>>& vectors,
                                           const tvtest::sch::VectorConfig& column, size_t replicas) {
  auto md = footer::read_file_metadata(file);
  EXPECT_TRUE(md.has_value());
  const auto kv = footer::extract_kv_map(*md);
  auto region = [&](const char* off, const char* len) -> std::span<const uint8_t> {
    if (!kv.count(off)) return {};
    return std::span<const uint8_t>(file).subspan(std::stoull(kv.at(off)), std::stoull(kv.at(len)));
  };
  EXPECT_TRUE(region(footer::kFtsOffsetKey, footer::kFtsLengthKey).empty()) << "no full-text column here";
  const auto ids = region(footer::kIdsOffsetKey, footer::kIdsLengthKey);
  const uint64_t body_end = std::stoull(kv.at(footer::kVecOffsetKey));

  std::vector<std::vector<korvel::StableId>> cell_ids(2);
  cell_ids[0].assign(body_ids.rbegin(), body_ids.rend());
  cell_ids[1].assign(body_ids.begin(), body_ids.begin() + static_cast<std::ptrdiff_t>(replicas));
  std::vector<std::pair<uint32_t, sv::MergedIvfSubsection>> cells;
  for (uint32_t c = 0; c < 2; ++c) {
    auto fp32 = std::make_shared<std::vector<float>>();
    std::vector<korvel::UInt128> stable;
    for (korvel::StableId id : cell_ids[c]) {
      const auto& v = vectors.at(id);
      fp32->insert(fp32->end(), v.begin(), v.end());
      stable.push_back(static_cast<korvel::UInt128>(id));
    }
    const uint64_t n = cell_ids[c].size();
    auto sub = sv::build_cell_subsection_in_memory(korvel::supertable::writer::cell_vector_config(column, n),
                                                   korvel::supertable::writer::cell_fine_cluster_count(column.dim, n),
                                                   sv::CellPackSource::from_fp32(std::move(fp32), std::move(stable)));
    EXPECT_TRUE(sub.has_value()) << sub.error().to_string();
    cells.emplace_back(c, std::move(*sub));
  }
  auto blob = sv::finish_multi_cell_blob(cells);
  EXPECT_TRUE(blob.has_value()) << blob.error().to_string();

  footer::KvPairs pairs;
  for (const auto& [k, v] : kv)
    if (k.rfind("krv.", 0) == 0) pairs.emplace_back(k, k == "krv.vec.cells" ? std::string("[0,1]") : v);
  std::vector<uint8_t> out;
  footer::VectorByteWriter dst(out);
  const std::vector<uint8_t> no_fts;
  footer::SpanByteReader fts(no_fts);
  auto spliced = footer::splice_carried_body_to(std::span<const uint8_t>(file).first(body_end), body_end, *md, fts, 0,
                                                *blob, blob->size(), ids, ids.size(), pairs, dst);
  EXPECT_TRUE(spliced.has_value()) << spliced.error().to_string();
  return out;
}

TEST(TableVectorCellPlacement, IdlessHiddenHitsOfReplicatedCellsLandOnTheirOwnUserRows) {
  tvtest::CellTable cells(Metric::L2Sq);
  auto ids = cells.append(tvtest::mixture_rows(0, 300, 21));
  std::sort(ids.begin(), ids.end());
  // A user table owning the same ids, without the cell superfiles.
  tvtest::Table user(Metric::L2Sq);
  auto user_rows = tvtest::mixture_rows(0, static_cast<int>(ids.size()), 22);
  for (size_t i = 0; i < ids.size(); ++i) user_rows[i].id = ids[i];
  const auto owner = user.add(user_rows);

  // One of the table's superfiles again, with three of its rows replicated.
  const auto source = cells.entries().front();
  ASSERT_EQ(source->vector_layout, tvtest::mf::VectorLayout::MultiCellIvf);
  auto all = std::make_shared<std::vector<uint32_t>>(source->n_docs);
  std::iota(all->begin(), all->end(), 0u);
  auto body_ids = fo::read_ids_for_locals(cells.reader(), "_id", *source, all, nullptr, false);
  ASSERT_TRUE(body_ids.has_value()) << body_ids.error().to_string();
  ASSERT_TRUE(std::is_sorted(body_ids->begin(), body_ids->end()));
  auto stored = cells.storage()->get(source->storage_path());
  ASSERT_TRUE(stored.has_value());
  const std::vector<uint8_t> original(stored->bytes.data(), stored->bytes.data() + stored->bytes.size());
  auto replicated = std::make_shared<tvtest::mf::SuperfileEntry>(*source);
  replicated->superfile_id.value = tvtest::mf::Uuid::new_v4();
  replicated->uri.value = tvtest::mf::Uuid::new_v4();
  ASSERT_TRUE(cells.storage()->put_overwrite(
      replicated->storage_path(),
      korvel::utils::Bytes::from_vector(with_replicated_cells(original, *body_ids, cells.vectors(),
                                                              cells.options()->vector_columns.front(), 3))));
  auto listed = std::make_shared<const tvtest::mf::ManifestSnapshot>(cells.snapshot()->with_appended({replicated}));
  auto hidden = cells.as_hidden_index(listed, {}, {});
  const auto reader = user.reader_with(hidden);

  const uint32_t n = static_cast<uint32_t>(body_ids->size());
  struct Case {
    uint32_t vector_row;
    korvel::StableId id;
  };
  const std::vector<Case> cases = {
      {0, body_ids->back()},              // body row 0 holds the lowest id
      {n - 1, body_ids->front()},         // the last primary
      {n + 2, (*body_ids)[2]},            // a replica, past every body row
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "vector row " << c.vector_row);
    auto placed = qf::user_placement_for_scalar_resolve(
        reader, std::vector<SuperfileHit>{{std::nullopt, replicated->superfile_id, c.vector_row, 0.5f}});
    ASSERT_TRUE(placed.has_value()) << placed.error().to_string();
    ASSERT_EQ(placed->size(), 1u);
    EXPECT_EQ((*placed)[0].stable_id, c.id);
    EXPECT_EQ((*placed)[0].superfile_id, owner->superfile_id);
    const auto row = std::lower_bound(ids.begin(), ids.end(), c.id) - ids.begin();
    EXPECT_EQ((*placed)[0].local_doc_id, static_cast<uint32_t>(row));
    EXPECT_EQ((*placed)[0].score, 0.5f);
  }
}

}  // namespace
