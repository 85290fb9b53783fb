// Cell subsection builds: one hidden-index cell's IVF subsection built from full-precision
// rows, materialized rows in memory, or a spilled cell. The pipeline is the streaming
// build's with four differences: centroids come from the strided cell sample, every
// row's 128-bit stable id is stored, the subsection is written to a file (only its
// header part held in memory) or, for a small in-memory build, to memory, and encoded
// rows keep their 1-bit codes (and their rerank bytes when the codec's ruler is fixed).
//
// Scratch: a file build makes a ".tmpXXXXXX" directory for its bucket files
// ("cluster-{c}.bin") in a directory the caller names and removes it on every exit.
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <vector>

#include "superfile/vector/build_records.h"
#include "superfile/vector/merged_ivf_subsection.h"
#include "superfile/vector/spill.h"
#include "utils/int128.h"

namespace korvel::superfile::vector {

// The rows of one cell.
struct CellPackSource {
  enum class Kind { Spilled, Materialized, Fp32 };
  Kind kind = Kind::Materialized;
  SpilledCellRows spilled;                        // Spilled
  std::vector<MaterializedIvfRow> materialized;   // Materialized
  std::shared_ptr<const std::vector<float>> fp32; // Fp32: row-major rows
  std::vector<UInt128> stable_ids;                   // Fp32: one per row

  static CellPackSource from_spill(SpilledCellRows s) {
    CellPackSource c;
    c.kind = Kind::Spilled;
    c.spilled = std::move(s);
    return c;
  }
  static CellPackSource from_rows(std::vector<MaterializedIvfRow> rows) {
    CellPackSource c;
    c.kind = Kind::Materialized;
    c.materialized = std::move(rows);
    return c;
  }
  static CellPackSource from_fp32(std::shared_ptr<const std::vector<float>> rows, std::vector<UInt128> ids) {
    CellPackSource c;
    c.kind = Kind::Fp32;
    c.fp32 = std::move(rows);
    c.stable_ids = std::move(ids);
    return c;
  }
};

// A subsection written to a file.
struct BuiltCellSubsection {
  uint64_t length = 0;
  uint64_t n_clusters = 0;
  uint64_t centroids_offset = 56;
  uint64_t codec_meta_off = 0;
  uint64_t codec_meta_len = 0;
  uint32_t n_docs = 0;
  RerankCodec codec = RerankCodec::Sq8Residual;
};

// Writes the cell's subsection to `out` (the stable-id stream goes through `ids_path`;
// bucket files live under a temporary directory inside `tmp_parent`). Both files are
// synced before the call returns unless `sync` is false (the caller syncs them itself).
BResult<BuiltCellSubsection> build_cell_subsection_from_source(VectorConfig cfg, uint64_t k_req,
                                                               CellPackSource source,
                                                               const std::filesystem::path& out,
                                                               const std::filesystem::path& ids_path,
                                                               const std::filesystem::path& tmp_parent,
                                                               bool sync = true);
// The same, returning the bytes: small builds entirely in memory, larger ones through a
// temporary directory of the scratch root. The bytes are the same either way.
BResult<MergedIvfSubsection> build_cell_subsection_in_memory(VectorConfig cfg, uint64_t k_req, CellPackSource source);
// Orders the rows by local row id (stable) and builds them in memory.
BResult<SubsectionBytes> build_subsection_from_materialized(VectorConfig cfg, uint64_t k_req,
                                                            std::vector<MaterializedIvfRow> rows);
BResult<MergedIvfSubsection> build_merged_subsection_from_materialized(VectorConfig cfg, uint64_t k_req,
                                                                       std::vector<MaterializedIvfRow> rows);

// Spilled cells up to this many bytes are read once and held for both passes over their
// rows (the sample and the buckets); larger ones are streamed twice in bounded chunks.
// Process-wide; tests lower it to take the streamed path.
uint64_t held_spill_bytes();
void set_held_spill_bytes(uint64_t bytes);

// Process-wide phase timers of the cell builds, in microseconds, counting only while
// switched on (the drain's diagnostics switch, taken from the process's first
// configuration); whoever reports them reads and resets them.
namespace build_phase_timers {
void set_enabled(bool on);
bool enabled();
std::atomic<uint64_t>& train_us();
std::atomic<uint64_t>& assign_us();
template <class F>
auto timed(std::atomic<uint64_t>& counter, F&& work) {
  if (!enabled()) return work();
  const auto start = std::chrono::steady_clock::now();
  struct Add {
    std::atomic<uint64_t>& c;
    std::chrono::steady_clock::time_point s;
    ~Add() {
      c.fetch_add(uint64_t(std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - s)
                               .count()),
                  std::memory_order_relaxed);
    }
  } add{counter, start};
  return work();
}
}  // namespace build_phase_timers

}  // namespace korvel::superfile::vector
