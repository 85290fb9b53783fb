/*
 * Turns the buffered batches of one commit into packed superfile shards. commit_shards_via_drain
 * flattens ids and vectors into one row numbering, assign_commit_rows places those rows and their
 * replicas into cells, the cells are grouped by shard, and a pool job builds each shard. Finished
 * shards are either returned with their shard keys or, when a channel is given, prepared and sent
 * to an uploader. The uint32 row position ties the stages together: ids, vector views and the
 * concatenated record batch must all agree on it.
 */
#include "supertable/writer/superfile_error.h"
#include "supertable/writer/cell_pack.h"

#include <arrow/api.h>
#include <fmt/format.h>

#include <cmath>

#include "runtime_bridge.h"
#include "supertable/pools.h"
#include "superfile/vector/cell_build.h"
#include "supertable/opann/boundary_assignment.h"
#include "supertable/writer/build_fanout.h"
#include "supertable/writer/cell_assignment.h"
#include "supertable/writer/commit_timing.h"
#include "supertable/writer/prepared_superfile.h"
#include "supertable/writer/upload.h"
#include "supertable/table/supertable.h"
#include "utils/int128.h"

namespace korvel::supertable::writer {

namespace {
using error::BuildError;
namespace sv = superfile::vector;


// Joins the two 64-bit halves into one id, high * 2^64 + low: a high half of 1 and a low half of 5
// give 2^64 + 5.
StableId decimal_id(const arrow::Decimal128Array& a, int64_t i) {
  arrow::Decimal128 d(a.GetValue(i));
  return static_cast<StableId>((static_cast<UInt128>(static_cast<uint64_t>(d.high_bits())) << 64) |
                             d.low_bits());
}
}  // namespace

sv::VectorConfig cell_vector_config(const supertable::schema::VectorConfig& column, uint64_t rows) {
  sv::VectorConfig cfg;
  cfg.name = column.column;
  cfg.dim = column.dim;
  cfg.seed = column.rot_seed;
  cfg.metric = column.metric;
  // Cells are not stored with the Fp32 or RabitqOnly codec: a column asking for either gets
  // Sq8Residual, and any other codec passes through.
  cfg.codec = (column.rerank_codec == sv::RerankCodec::Fp32 || column.rerank_codec == sv::RerankCodec::RabitqOnly)
                  ? sv::RerankCodec::Sq8Residual
                  : column.rerank_codec;
  return cfg;
}

uint64_t cell_fine_cluster_count(uint64_t dim, uint64_t n) {
  // For dimension 128, b is 16 + 256 + 24 = 296 and r is 7084, so 10000 rows give 2 clusters and
  // 7084 rows give 1. Rounding up starts a new cluster with the first row past a multiple of r.
  const uint64_t b = (dim + 7) / 8 + 2 * dim + 24;
  // Both limits keep r at 1 or more, so the division below cannot be by zero; zero rows still
  // return one cluster.
  const uint64_t r = b > 2097152 ? 1 : std::max<uint64_t>(1, 2097152 / b);
  return std::max<uint64_t>(1, (n + r - 1) / r);
}

size_t writer_width(const options::SupertableOptions& options) {
  auto& pool = options.writer_pool ? *options.writer_pool : options::shared_writer_pool();
  // A floor of 1 keeps the width usable as a divisor or a task count.
  return std::max<size_t>(1, pool.threads());
}

Result<std::vector<AssignedCellGroup>, BuildError> assign_commit_rows(const std::vector<std::span<const float>>& vectors,
                                                                      const std::vector<StableId>& ids,
                                                                      const sv::ClusterCentroids& grid,
                                                                      const PackOptions& options, uint64_t rot_seed,
                                                                      runtime_bridge::CpuPool& pool) {
  // vectors[i] and ids[i] must describe the same row. Each row gets exactly one primary entry, and
  // replicas come on top of that up to the budget.
  const size_t n = vectors.size();
  if (n == 0) return std::vector<AssignedCellGroup>{};
  const uint64_t replicas = opann::replica_budget(n, options.replica_factor);
  std::vector<opann::BoundaryAssignment> assigned;
  KORVEL_TRY_ASSIGN(assigned, boundary_assignments(
                                  grid, options.metric, rot_seed, assignment_shortlist(grid.n_cent()), n,
                                  [&](size_t i, std::vector<float>&) -> Result<std::span<const float>, BuildError> {
                                    return vectors[i];
                                  },
                                  pool));

  std::map<uint32_t, std::vector<AssignedRow>> cells;
  if (replicas > 0) {
    const auto candidates = opann::replica_candidates(assigned);
    // Candidates are taken from the front of the list until the budget or the list runs out, so
    // the order replica_candidates returns decides which rows get a copy.
    for (size_t c = 0; c < candidates.size() && c < replicas; ++c)
      cells[candidates[c].cell].push_back(
          {ids[candidates[c].row], false, static_cast<uint32_t>(candidates[c].row)});
  }
  // The 32-bit counter relies on the caller's limit of fewer than 2^32 rows; with more it would
  // wrap and the loop would not end.
  for (uint32_t i = 0; i < n; ++i) cells[assigned[i].primary].push_back({ids[i], true, i});
  std::vector<AssignedCellGroup> out;
  for (auto& [cell, rows] : cells) {
    // Primaries come first, then replicas, each part by ascending id. Replica 7, primary 9 and
    // primary 3 become 3, 9, 7. The map walk around it yields the groups in ascending cell order.
    std::stable_sort(rows.begin(), rows.end(), [](const AssignedRow& a, const AssignedRow& b) {
      if (a.primary != b.primary) return a.primary;
      return a.id < b.id;
    });
    out.push_back({cell, std::move(rows)});
  }
  return out;
}

namespace {
// Builds one packed shard; none when it holds no primary row.
Result<std::optional<ShardOutput>, BuildError> build_one_packed_shard_via_drain(
    const std::vector<std::pair<uint32_t, AssignedCellGroup>>& cells, const std::shared_ptr<arrow::RecordBatch>& rows,
    const std::vector<VectorColumnView>& views, const manifest::ManifestSnapshot& snapshot,
    const supertable::schema::VectorConfig& column) {
  // Just the primary rows form the shard's body, so a replica adds a vector to a cell but no
  // second copy of its record.
  std::vector<uint32_t> primaries;
  for (const auto& [_, g] : cells)
    for (const auto& r : g.rows)
      if (r.primary) primaries.push_back(r.row);
  // A shard that holds nothing but replicas is not built. The rows behind them are not lost, as
  // each has its primary entry in another shard.
  if (primaries.empty()) return std::optional<ShardOutput>{};
  // Commit rows are in ascending id order, so ascending positions keep the body in
  // ascending id order.
  std::sort(primaries.begin(), primaries.end());

  superfile::builder::PrebuiltCells prebuilt;
  for (const auto& [cell, g] : cells) {
    auto fp32 = std::make_shared<std::vector<float>>();
    fp32->reserve(g.rows.size() * column.dim);
    std::vector<UInt128> ids;
    // Vectors and ids are appended in the same pass, so position p in both is the same row, and
    // the primaries-first order of the group carries over into the cell.
    for (const auto& r : g.rows) {
      auto v = views.front().row(r.row);
      if (!v) return unexpected(std::move(v).error());
      fp32->insert(fp32->end(), v->begin(), v->end());
      ids.push_back(static_cast<UInt128>(r.id));
    }
    auto cfg = cell_vector_config(column, g.rows.size());
    // Sized by all rows of the cell, replicas included, since their vectors are packed too.
    auto built = sv::build_cell_subsection_in_memory(cfg, cell_fine_cluster_count(column.dim, g.rows.size()),
                                                     sv::CellPackSource::from_fp32(std::move(fp32), std::move(ids)));
    if (!built) return unexpected(from_superfile(built.error()));
    prebuilt.emplace_back(cell, std::move(*built));
  }
  auto made = build_shard_parquet_and_fts(rows, views, primaries, snapshot);
  if (!made) return unexpected(std::move(made).error());
  ShardBodyBuild& body = *made;
  if (auto r = body.builder.set_prebuilt_multi_cell_ivfs(std::move(prebuilt)); !r)
    return unexpected(from_superfile(r.error()));
  std::shared_ptr<superfile::fts::builder::TermFacts> facts;
  // The facts must be requested while the builder is still here, before it is moved into the
  // finishing call. They stay null when the shard has no full-text builder.
  if (auto* fts = body.builder.fts_builder()) {
    facts = std::make_shared<superfile::fts::builder::TermFacts>();
    fts->keep_term_facts(facts);
  }
  // The table's scratch root, as every other build file of the commit.
  const std::filesystem::path scratch = body.builder.options().scratch_root;
  Bytes bytes;
  KORVEL_TRY_ASSIGN(bytes, finish_shard_to_mapped_file(std::move(body.builder), scratch));
  return std::optional<ShardOutput>{ShardOutput{std::move(bytes), std::move(body.scalar_stats), body.id_min,
                                                body.id_max, body.n_rows, std::move(facts)}};
}
}  // namespace

Result<PackedShards, BuildError> commit_shards_via_drain(const std::vector<BufferedBatch>& batches,
                                                         const table::SupertableInner& table,
                                                         const manifest::ManifestSnapshot& snapshot,
                                                         const sv::ClusterCentroids& grid, const PackOptions& options) {
  const Stopwatch timer;
  const auto& opts = *table.options();
  if (opts.vector_columns.empty()) return unexpected(BuildError::store("drain-commit requires a vector column"));
  // "The" vector column is the one the grid record names, everywhere.
  auto named = std::find_if(opts.vector_columns.begin(), opts.vector_columns.end(), [&](const auto& v) {
    // An empty grid_column matches the first vector column; otherwise the name must match exactly.
    return options.grid_column.empty() || v.column == options.grid_column;
  });
  if (named == opts.vector_columns.end())
    return unexpected(BuildError::store(
        fmt::format("the grid's column `{}` is not a vector column of the table", options.grid_column)));
  const auto& column = *named;
  if (column.dim != grid.dim())
    return unexpected(BuildError::store(
        fmt::format("commit vector dim {} does not match global grid dim {}", column.dim, grid.dim())));
  std::vector<StableId> ids;
  arrow::RecordBatchVector records;
  for (const auto& b : batches) {
    // Skipping happens before both `ids` and `records` grow, so entry i of `ids` is row i of the
    // concatenated batch.
    if (b.n_rows == 0) continue;
    if (b.batch->column(0)->type_id() != arrow::Type::DECIMAL128)
      return unexpected(BuildError::id_column_type(opts.id_column, "<id column not Decimal128 at runtime>"));
    const auto& a = static_cast<const arrow::Decimal128Array&>(*b.batch->column(0));
    for (int64_t i = 0; i < a.length(); ++i) ids.push_back(decimal_id(a, i));
    records.push_back(b.batch);
  }
  PackedShards out;
  // A commit without rows succeeds with no shards, before the vector column checks below can
  // refuse it.
  if (ids.empty()) return out;
  // Row positions are stored as uint32 in AssignedRow, so a larger commit would have positions
  // that no longer tell rows apart.
  if (ids.size() >= (uint64_t{1} << 32)) return unexpected(BuildError::store("a commit packs fewer than 2^32 rows"));
  const auto configs = snapshot.vector_configs();
  // A packed superfile indexes one column in its cells; a second column's vectors would
  // be silently lost, so such a table is refused rather than half written.
  if (configs.size() > 1)
    return unexpected(BuildError::make(
        BuildError::Kind::Unsupported,
        fmt::format("appending to a table with {} vector columns is not supported: cell shards index one vector "
                    "column, and the vectors of `{}` would be lost",
                    configs.size(), configs[1].column)));
  std::vector<VectorColumnView> views;
  for (size_t c = 0; c < configs.size(); ++c) views.push_back(VectorColumnView::over(batches, c, configs[c].dim));
  if (views.empty()) return unexpected(BuildError::store("drain-commit missing vector values"));
  // The last entry of `starts` is the total of vector rows. A mismatch would shift vectors against
  // ids, so it is refused before any row is placed.
  if (views.front().starts.back() != ids.size())
    return unexpected(
        BuildError::store(fmt::format("commit vector rows {} != id rows {}", views.front().starts.back(), ids.size())));
  auto concatenated = arrow::ConcatenateRecordBatches(records);
  if (!concatenated.ok()) return unexpected(BuildError::store(concatenated.status().ToString()));
  std::vector<std::span<const float>> vectors;
  vectors.reserve(ids.size());
  // `vectors` holds spans, not copies, so what they point at has to stay alive until assignment is
  // done.
  for (uint64_t i = 0; i < ids.size(); ++i) {
    auto v = views.front().row(i);
    if (!v) return unexpected(std::move(v).error());
    vectors.push_back(*v);
  }
  auto& pool = opts.writer_pool ? *opts.writer_pool : options::shared_writer_pool();
  const double flatten_ms = timer.ms();
  std::vector<AssignedCellGroup> groups;
  KORVEL_TRY_ASSIGN(groups, assign_commit_rows(vectors, ids, grid, options, column.rot_seed, pool));
  const double assigned_ms = timer.ms();
  std::vector<std::pair<uint32_t, AssignedCellGroup>> keyed;
  for (auto& g : groups) keyed.emplace_back(g.cell, std::move(g));
  // From here the pair's first value is the shard key, no longer the cell; the cell numbers move
  // into the inner pairs.
  auto shards = group_cells_by_packed_shard(std::move(keyed), options.shards);
  using Shard = std::pair<uint32_t, std::vector<std::pair<uint32_t, AssignedCellGroup>>>;
  std::vector<std::optional<ShardOutput>> built;
  // The job has two outcomes. Without a channel the built shard is returned to the loop below;
  // with one it is prepared, its entry is completed with the shard key, and it is sent, leaving
  // nothing to return. A pipelined commit therefore ends with empty outputs and hints even though
  // shards were built.
  auto job = [&](const Shard& s) -> Result<std::optional<ShardOutput>, BuildError> {
    std::optional<ShardOutput> output;
    KORVEL_TRY_ASSIGN(output, build_one_packed_shard_via_drain(s.second, *concatenated, views, snapshot, column));
    if (!output || !options.channel) return output;
    std::optional<PreparedSuperfile> prepared;
    KORVEL_TRY_ASSIGN(prepared, prepare_superfile_named(table, snapshot, std::move(*output), options.stem));
    // Preparing may yield nothing; such a shard is passed over without an error and nothing is
    // sent for it.
    if (!prepared) return std::optional<ShardOutput>{};
    prepared->entry = finish_superfile_entry(prepared->entry, s.first);
    // Blocks while the uploader is behind: built shards never pile up.
    if (!options.channel->send({s.first, std::move(*prepared)}))
      return unexpected(BuildError::store("pipelined commit uploader closed mid-build"));
    return std::optional<ShardOutput>{};
  };
  KORVEL_TRY_ASSIGN(built, build::fanout_shards_metered(pool, options.stats, std::span<const Shard>(shards), job));
  // The timer runs on from the start, so stages are differences: readings of 5, 12 and 40 ms log 5
  // for flattening, 7 for assignment and 28 for building.
  log_pack_timing(flatten_ms, assigned_ms - flatten_ms, timer.ms() - assigned_ms);
  // built[i] belongs to shards[i]. Absent shards are skipped in both lists at once, so outputs and
  // hints stay parallel: keys {0, 3, 7} with the middle one absent give hints {0, 7}.
  for (size_t i = 0; i < built.size(); ++i) {
    if (!built[i]) continue;
    out.outputs.push_back(std::move(*built[i]));
    out.hints.push_back(shards[i].first);
  }
  return out;
}

}  // namespace korvel::supertable::writer
