// Multi-cell regions for the vector reader tests: packed cells built by the cell writer
// with stable ids (file-local id l has stable id 3l + 1).
#pragma once
#include <functional>
#include <thread>
#include <vector>

#include "superfile/vector/cell_build.h"
#include "superfile/vector/multi_cell_writer.h"
#include "vecwriter/test_util.h"
#include "vr_support.h"
#include "utils/int128.h"

namespace korvel::testing::vr {

struct MultiCell {
  std::vector<uint8_t> bytes;
  std::string json;
  BuiltRegion all;  // the union of the cells' rows, in file-local id order
};

// Packs the given rows, one cell per entry, into a multi-cell region under `cfg`: cell c
// gets id `first_cell` + c·`cell_step`, built with `k_req` fine centroids; `id_of` gives
// the stable id of file-local row l (3l + 1 when not given).
inline MultiCell pack_cells(const VectorConfig& cfg, std::vector<std::vector<float>> cell_rows, uint64_t k_req,
                            uint32_t first_cell, uint32_t cell_step, const std::function<UInt128(uint64_t)>& id_of = {}) {
  korvel::testing::ScratchRootGuard scratch;
  MultiCell out;
  out.all.d = cfg.dim;
  out.all.metric = cfg.metric;
  std::vector<std::pair<uint32_t, MergedIvfSubsection>> cells;
  for (size_t c = 0; c < cell_rows.size(); ++c) {
    const uint64_t n = cell_rows[c].size() / cfg.dim;
    std::vector<UInt128> ids;
    for (uint64_t i = 0; i < n; ++i) ids.push_back(id_of ? id_of(out.all.n + i) : UInt128(out.all.n + i) * 3 + 1);
    out.all.rows.insert(out.all.rows.end(), cell_rows[c].begin(), cell_rows[c].end());
    out.all.n += n;
    auto sub = build_cell_subsection_in_memory(
        cfg, k_req,
        CellPackSource::from_fp32(std::make_shared<const std::vector<float>>(std::move(cell_rows[c])), std::move(ids)));
    EXPECT_TRUE(sub) << (sub ? "" : sub.error().to_string());
    cells.emplace_back(first_cell + cell_step * static_cast<uint32_t>(c), std::move(*sub));
  }
  auto blob = finish_multi_cell_blob(cells);
  EXPECT_TRUE(blob) << (blob ? "" : blob.error().to_string());
  out.bytes = std::move(*blob);
  out.json = columns_json_for({cfg});
  return out;
}

// `id_of` gives the stable id of file-local row l (3l + 1 when not given); cell c draws
// its rows with seed `first_seed` + c·`seed_step` (a step of 0: every cell draws alike).
inline MultiCell build_multi_cell(const std::vector<uint64_t>& cell_rows, uint64_t d, RerankCodec codec, Metric m,
                                  const std::function<UInt128(uint64_t)>& id_of = {}, uint64_t first_seed = 1,
                                  uint64_t seed_step = 1) {
  VectorConfig cfg = column_config("emb", d, 77, m, codec);
  std::vector<std::vector<float>> rows;
  uint64_t seed = first_seed;
  for (const uint64_t n : cell_rows) {
    rows.push_back(clustered_rows(n, d, seed));
    seed += seed_step;
    if (m == Metric::Cosine)
      for (uint64_t i = 0; i < n; ++i) normalise(std::span<float>(rows.back()).subspan(i * d, d));
  }
  return pack_cells(cfg, std::move(rows), 8, 10, 5, id_of);
}

// The helper a two-thread search is handed, as a test arranges it.
enum class Helper { None, Thread, Never, Late };

struct HandedHelper {
  std::vector<std::thread> threads;
  std::vector<std::function<void()>> late;

  template <class HandOff>
  void arm(Helper h, HandOff& hand_off) {
    if (h == Helper::Thread) hand_off = [this](std::function<void()> job) { threads.emplace_back(std::move(job)); };
    if (h == Helper::Never) hand_off = [](std::function<void()>) {};
    if (h == Helper::Late) hand_off = [this](std::function<void()> job) { late.push_back(std::move(job)); };
  }
  // Joins a real helper; a late one then arrives after the search has returned, finds it
  // closed and leaves.
  void finish() {
    for (auto& t : threads) t.join();
    for (auto& job : late) job();
  }
};

}  // namespace korvel::testing::vr
