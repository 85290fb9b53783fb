// VectorBuilder: collects the vectors of one superfile under construction and, at seal,
// writes its version-1 vector region (one IVF cell subsection per column).
//
// Per column it normalises cosine rows to unit length, keeps a uniform sample of at
// most 262,144 rows for k-means, and keeps every row in memory up to the spill budget
// and in a scratch spill file beyond it. Calling order: register every column, add rows,
// optionally install a prebuilt subsection, then exactly one finish_to. One thread
// drives a builder; the scratch directory is removed when finish_to returns (success
// or failure) or when an unfinished builder is dropped.
#pragma once
#include <cstdint>
#include <span>
#include <vector>

#include "superfile/vector/build_records.h"
#include "superfile/vector/merged_ivf_subsection.h"

namespace korvel::superfile::vector {

class VectorBuilder {
 public:
  // The in-memory row budget of each column in every builder the system creates.
  static constexpr uint64_t kDefaultSpillBudget = 268435456;

  // Spill files go in a scratch directory under `scratch_root` (empty: the system temp
  // directory).
  explicit VectorBuilder(uint64_t spill_budget = kDefaultSpillBudget, std::filesystem::path scratch_root = {})
      : scratch_(std::move(scratch_root)), spill_budget_(spill_budget) {}
  VectorBuilder(const VectorBuilder&) = delete;
  VectorBuilder& operator=(const VectorBuilder&) = delete;

  // Registers a column; returns its id (its position).
  BResult<uint32_t> register_column(VectorConfig config);
  // Adds one vector to a column.
  BResult<void> add(uint32_t column, std::span<const float> values);
  // Installs an already built subsection for a column (it replaces the rows).
  BResult<void> set_prebuilt_subsection(uint32_t column, MergedIvfSubsection subsection);
  // Writes the whole region into the writer (not flushed) and removes the scratch
  // directory.
  BResult<void> finish_to(ByteSink& writer) &&;

  uint64_t column_count() const { return columns_.size(); }
  // Row count of a column (for tests and the superfile builder's checks).
  uint32_t row_count(uint32_t column) const { return columns_.at(column).row_count; }
  bool column_spilled(uint32_t column) const { return columns_.at(column).spill.has_value(); }
  const Reservoir& sample(uint32_t column) const { return columns_.at(column).sample; }
  // The scratch directory, when it exists.
  std::optional<std::filesystem::path> scratch_path() const;

 private:
  BResult<void> keep_row(uint32_t id, ColumnState& col, std::span<const float> row);

  std::vector<ColumnState> columns_;
  ScratchDir scratch_;
  uint64_t spill_budget_;
  std::optional<std::filesystem::path> scratch_seen_;
};

}  // namespace korvel::superfile::vector
