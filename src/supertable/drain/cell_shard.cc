/*
 * Turns rows grouped by hidden cell into one packed superfile ready for upload. Cells are sorted,
 * each is clustered into its own vector subsection, and the stable ids are collected in that same
 * order, so the subsections and the ids-only body line up row for row. The ids then enter the
 * builder in batches, followed by the subsections, and the finished bytes are given statistics, an
 * id range and a partition hint. One snapshot of the hidden table serves the whole build, from the
 * builder options and scalar schema to the final preparation.
 */
#include "supertable/drain/cell_shard.h"

#include <arrow/api.h>
#include <fmt/format.h>

#include <algorithm>

#include "superfile/builder/superfile_builder.h"
#include "superfile/stats/scalar_stats_agg.h"
#include "superfile/vector/cell_build.h"
#include "supertable/read_error_conversion.h"
#include "supertable/table/supertable.h"
#include "supertable/writer/cell_pack.h"
#include "supertable/writer/shard_build.h"
#include "utils/int128.h"

namespace korvel::supertable::drain {

namespace {
// Ids per body batch: 150000 ids make batches of 65536, 65536 and 18928.
constexpr size_t kShardIdChunk = 65536;

BuildError shard_build_error(const superfile::error::BuildError& e) { return BuildError::superfile(error::to_lower(e)); }

// Splits the 128-bit id into the signed high and unsigned low words Arrow expects: 2^64 + 5
// becomes high 1, low 5.
arrow::Decimal128 decimal(StableId v) {
  const auto u = static_cast<UInt128>(v);
  return arrow::Decimal128(static_cast<int64_t>(static_cast<uint64_t>(u >> 64)), static_cast<uint64_t>(u));
}

}  // namespace

Result<std::shared_ptr<arrow::RecordBatch>, BuildError> ids_only_batch(const std::shared_ptr<arrow::Schema>& schema,
                                                                       std::span<const StableId> ids) {
  arrow::Decimal128Builder b(arrow::decimal128(38, 0));
  for (StableId id : ids)
    if (auto st = b.Append(decimal(id)); !st.ok())
      return unexpected(BuildError::store(fmt::format("ids-only batch: {}", st.ToString())));
  std::shared_ptr<arrow::Array> a;
  if (auto st = b.Finish(&a); !st.ok())
    return unexpected(BuildError::store(fmt::format("ids-only batch: {}", st.ToString())));
  // RecordBatch::Make does not check its input, so the column count is tested here, and Validate
  // below catches a column whose type differs from the schema's.
  if (schema->num_fields() != 1)
    return unexpected(BuildError::store(
        fmt::format("ids-only batch: the hidden scalar schema has {} columns", schema->num_fields())));
  auto batch = arrow::RecordBatch::Make(schema, static_cast<int64_t>(ids.size()), {a});
  if (auto st = batch->Validate(); !st.ok())
    return unexpected(BuildError::store(fmt::format("ids-only batch: {}", st.ToString())));
  return batch;
}

// The statistics come from `batches`, so these must hold the same rows as `bytes`; `rows`, `lo`
// and `hi` are taken as given. A preparation that yields no superfile is reported as NoDocuments.
Result<writer::PreparedSuperfile, BuildError> prepare_cell_shard(
    const table::SupertableInner& hidden, const manifest::ManifestSnapshot& snapshot, uint32_t hint, writer::Bytes bytes,
    const std::vector<std::shared_ptr<arrow::RecordBatch>>& batches, uint64_t rows, StableId lo, StableId hi) {
  writer::ShardOutput out;
  out.bytes = std::move(bytes);
  out.scalar_stats = superfile::stats::ScalarStatsAgg::from_batches(*snapshot.scalar_schema(), batches);
  out.n_rows = rows;
  out.id_min = lo;
  out.id_max = hi;
  std::optional<writer::PreparedSuperfile> prepared;
  KORVEL_TRY_ASSIGN(prepared, writer::prepare_superfile_named(hidden, snapshot, std::move(out), std::nullopt));
  if (!prepared) return unexpected(BuildError::make(BuildError::Kind::NoDocuments));
  prepared->entry = writer::finish_superfile_entry(prepared->entry, hint);
  return std::move(*prepared);
}

Result<writer::PreparedSuperfile, BuildError> build_packed_cell_shard(const table::SupertableInner& hidden,
                                                                     uint32_t hint, std::vector<CellRows> cells) {
  if (cells.empty()) return unexpected(BuildError::make(BuildError::Kind::NoDocuments));
  const auto& opts = *hidden.options();
  if (opts.vector_columns.empty()) return unexpected(BuildError::store("missing vector column"));
  const auto& column = opts.vector_columns.front();
  // This order fixes both the subsection order and the body order, so it must come before any id
  // is collected.
  std::sort(cells.begin(), cells.end(), [](const CellRows& a, const CellRows& b) { return a.cell < b.cell; });
  const auto snapshot = hidden.current();

  superfile::builder::PrebuiltCells prebuilt;
  std::vector<StableId> ids;
  for (auto& c : cells) {
    const uint64_t n = c.rows.size();
    if (n == 0) return unexpected(BuildError::store(fmt::format("cell {}: assign produced an empty bucket", c.cell)));
    // Must run before the rows are moved into the cluster build. With 2 rows in cell 3 and 3 in
    // cell 7, local row 1 of cell 7 is body row 3.
    for (size_t i = 0; i < n; ++i) {
      c.rows[i].local_row_id = static_cast<uint32_t>(i);
      ids.push_back(static_cast<StableId>(c.rows[i].stable_id));
    }
    auto cfg = writer::cell_vector_config(column, n);
    auto built = superfile::vector::build_merged_subsection_from_materialized(
        cfg, writer::cell_fine_cluster_count(column.dim, n), std::move(c.rows));
    if (!built) return unexpected(shard_build_error(built.error()));
    // A subsection of another length would shift the body rows of every later cell onto the wrong
    // ids.
    if (built->n_docs != n)
      return unexpected(BuildError::store(
          fmt::format("cell {}: stable_ids len {} != subsection n_docs {}", c.cell, n, built->n_docs)));
    prebuilt.emplace_back(c.cell, std::move(*built));
  }

  auto options = writer::builder_options_of(*snapshot);
  options.vector_layout = superfile::builder::VectorLayout::MultiCellIvf;
  auto builder = superfile::builder::SuperfileBuilder::create(std::move(options));
  if (!builder) return unexpected(shard_build_error(builder.error()));
  const auto schema = snapshot->scalar_schema();
  std::vector<std::shared_ptr<arrow::RecordBatch>> batches;
  for (size_t at = 0; at < ids.size(); at += kShardIdChunk) {
    const size_t len = std::min(kShardIdChunk, ids.size() - at);
    std::shared_ptr<arrow::RecordBatch> batch;
    KORVEL_TRY_ASSIGN(batch, ids_only_batch(schema, std::span<const StableId>(ids).subspan(at, len)));
    if (auto r = builder->add_batch_ids_only(batch); !r) return unexpected(shard_build_error(r.error()));
    // Kept after the builder has taken it, because the shard's statistics are computed from these
    // batches.
    batches.push_back(std::move(batch));
  }
  if (auto r = builder->set_prebuilt_multi_cell_ivfs(std::move(prebuilt)); !r) return unexpected(shard_build_error(r.error()));

  writer::Bytes bytes;
  KORVEL_TRY_ASSIGN(bytes, writer::finish_shard_to_mapped_file(std::move(*builder), opts.scratch_root));
  // The ids are ordered by cell, not by value, so the range needs a full scan. There is at least
  // one id, since empty cells were refused above.
  const auto [lo, hi] = std::minmax_element(ids.begin(), ids.end());
  return prepare_cell_shard(hidden, *snapshot, hint, std::move(bytes), batches, ids.size(), *lo, *hi);
}

}  // namespace korvel::supertable::drain
