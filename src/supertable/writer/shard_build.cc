/*
 * Builds superfile bytes from buffered record batches and their vector runs.
 * build_one_shard_with_layout does the whole job in one call, while build_shard_parquet_and_fts
 * first gathers chosen rows and hands back an unfinished builder, which
 * finish_shard_to_mapped_file can turn into bytes later. Both pass each batch through IdFold
 * before the builder sees it, so ids must rise strictly over the whole shard. Both ways of
 * finishing write a scratch file and return a view of its mapping.
 */
#include "supertable/writer/shard_build.h"

#include <arrow/api.h>
#include <arrow/compute/api.h>
#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <mutex>

#include "superfile/format/scratch_file.h"
#include "supertable/manifest/superfile_entry.h"
#include "supertable/reader_cache/disk/mmap_file.h"
#include "utils/buffered_file.h"
#include "utils/le_bytes.h"
#include "utils/int128.h"

namespace korvel::supertable::writer {

namespace {

using superfile::builder::SuperfileBuilder;

constexpr size_t kWriteBuffer = 8192;

BuildError from_superfile(const superfile::error::BuildError& e) { return BuildError::superfile(error::to_lower(e)); }

StableId load_i128_le(const uint8_t* p) {
  return static_cast<StableId>(::korvel::utils::le::load_u128(p));
}

// Running facts of a shard's ids: range, count, and the last id seen, which every
// next id must exceed.
struct IdFold {
  // The two bounds start at opposite extremes, so the first id replaces both.
  StableId min = std::numeric_limits<StableId>::max();
  StableId max = std::numeric_limits<StableId>::min();
  // Kept from one batch to the next, so the order is also checked across batch borders: if one
  // batch ends with id 7, the next may not start with 7 or less.
  std::optional<StableId> last;
  uint64_t rows = 0;

  Result<void, BuildError> add(const arrow::RecordBatch& batch, const std::string& id_column) {
    // The id column is found by position, as column 0; `id_column` only names it in the error. The
    // column count is tested first because an empty batch has no column 0 to ask.
    if (batch.num_columns() == 0 || batch.column(0)->type_id() != arrow::Type::DECIMAL128)
      return unexpected(BuildError::id_column_type(id_column, "<id column not Decimal128 at runtime>"));
    const auto& ids = static_cast<const arrow::Decimal128Array&>(*batch.column(0));
    for (int64_t i = 0; i < ids.length(); ++i) {
      if (ids.IsNull(i)) continue;  // the builder refuses null ids with its own error
      const StableId v = load_i128_le(ids.GetValue(i));
      if (last && v <= *last)
        return unexpected(
            BuildError::store(fmt::format("shard rows are not in ascending stable-id order: id {} at row {} follows {}",
                                          manifest::int128_to_string(v), rows + i, manifest::int128_to_string(*last))));
      last = v;
      min = std::min(min, v);
      max = std::max(max, v);
    }
    // Added after the loop, so that `rows + i` in the error above is the row's position in the
    // shard: after a batch of 3 rows, the first row of the next is reported as row 3.
    rows += static_cast<uint64_t>(ids.length());
    return {};
  }
  // Without rows the bounds still hold their starting extremes, so zero is reported instead.
  StableId lo() const { return rows == 0 ? 0 : min; }
  StableId hi() const { return rows == 0 ? 0 : max; }
};

// The f32 run of vector column `column` of one batch (empty when it has none).
std::span<const float> vector_run(const BufferedBatch& b, size_t column) {
  if (column >= b.vectors.size() || !b.vectors[column]) return {};
  return std::span<const float>(*b.vectors[column]);
}

// Finishes `builder` into a temporary file, maps it and unlinks it.
Result<Bytes, BuildError> finish_to_mapped_file(SuperfileBuilder builder, const std::filesystem::path& dir) {
  auto tmp = superfile::format::ScratchFile::create(".tmp", dir);
  if (!tmp) return unexpected(BuildError::store(fmt::format("shard temp create: {}", tmp.error().to_string())));
  auto file = utils::BufferedFileWriter::create(tmp->path(), kWriteBuffer);
  if (!file) return unexpected(BuildError::store(fmt::format("shard temp create: {}", file.error().to_string())));
  auto written = SuperfileBuilder::finish_to(std::move(builder), *file);
  if (!written) return unexpected(from_superfile(written.error()));
  // The writer buffers, so both flush and close must succeed before the length is read and the
  // file mapped; otherwise the mapping could miss the tail of the superfile.
  if (auto r = file->flush(); !r)
    return unexpected(BuildError::store(fmt::format("shard temp flush: {}", r.error().to_string())));
  if (auto r = file->close(); !r)
    return unexpected(BuildError::store(fmt::format("shard temp flush: {}", r.error().to_string())));
  auto len = utils::file_length(tmp->path());
  if (!len) return unexpected(BuildError::store(fmt::format("shard mmap: {}", len.error().to_string())));
  if (*len == 0) return Bytes{};  // a build without rows writes nothing; there is nothing to map
  auto mapped = reader_cache::disk::sources::mmap_readonly_with_handle(tmp->path());
  if (!mapped) return unexpected(BuildError::store(fmt::format("shard mmap: {}", mapped.error().to_string())));
  // The view keeps the mapping; the file itself goes with `tmp`.
  return std::move(mapped->second);
}

std::vector<std::shared_ptr<arrow::RecordBatch>> record_batches(std::span<const BufferedBatch> batches) {
  std::vector<std::shared_ptr<arrow::RecordBatch>> out;
  out.reserve(batches.size());
  for (const auto& b : batches) out.push_back(b.batch);
  return out;
}

void ensure_compute() {
  // Builds may get here on several threads at once; call_once lets one of them initialize Arrow's
  // compute functions while the others wait.
  static std::once_flag once;
  std::call_once(once, [] { (void)arrow::compute::Initialize(); });
}

}  // namespace

superfile::builder::BuilderOptions builder_options_of(const manifest::ManifestSnapshot& snapshot) {
  // Both build paths start from these options, so their shards take the full-text corpus
  // statistics from the snapshot and not from their own rows.
  return snapshot.builder_options().with_fts_corpus_stats(snapshot.fts_corpus_stats({}));
}

Result<ShardOutput, BuildError> build_one_shard_with_layout(const ShardBuildRequest& req) {
  const auto& snapshot = *req.snapshot;
  auto options = builder_options_of(snapshot);
  options.vector_layout = req.layout;
  options = std::move(options).with_vector_centroids(req.centroids);
  // The id column name and the vector column count are copied now because `options` is moved into
  // the builder two lines down.
  const std::string id_column = options.id_column;
  const size_t n_vectors = options.vector_columns.size();
  auto builder = SuperfileBuilder::create(std::move(options));
  if (!builder) return unexpected(from_superfile(builder.error()));
  auto scalar_schema = snapshot.scalar_schema();

  // The term-index share is taken from the build's own record of its terms.
  std::shared_ptr<superfile::fts::builder::TermFacts> facts;
  // The record is requested before the first add_batch so that it covers all rows. Without a
  // full-text builder, `facts` stays null and is returned that way.
  if (auto* fts = builder->fts_builder()) {
    facts = std::make_shared<superfile::fts::builder::TermFacts>();
    fts->keep_term_facts(facts);
  }
  IdFold ids;
  std::vector<std::span<const float>> runs(n_vectors);
  for (const auto& b : req.batches) {
    // The ids are checked before the batch is added. On a failure the builder, with any earlier
    // batches in it, is discarded on return.
    if (auto r = ids.add(*b.batch, id_column); !r) return unexpected(std::move(r).error());
    for (size_t c = 0; c < n_vectors; ++c) runs[c] = vector_run(b, c);
    if (auto r = builder->add_batch(b.batch, runs, /*index_fts=*/true); !r)
      return unexpected(from_superfile(r.error()));
  }
  auto all = record_batches(req.batches);
  auto stats = superfile::stats::ScalarStatsAgg::from_batches(*scalar_schema, all);

  // Must be worked out before the builder is moved from on the next line. An empty scratch
  // directory in the request falls back to the one in the builder's options.
  const std::filesystem::path dir = req.scratch_dir.empty() ? builder->options().scratch_root : req.scratch_dir;
  auto bytes = finish_to_mapped_file(std::move(*builder), dir);
  if (!bytes) return unexpected(std::move(bytes).error());
  return ShardOutput{std::move(*bytes), std::move(stats), ids.lo(), ids.hi(), ids.rows, std::move(facts)};
}

// Records where each batch starts, in rows, plus a final entry for the total, so `starts` is one
// longer than `slices`. With dim 4 and runs of 12 and 8 floats, `starts` is 0, 3, 5. A batch
// without this column adds an empty slice and repeats its start.
VectorColumnView VectorColumnView::over(std::span<const BufferedBatch> batches, size_t column, uint64_t dim) {
  VectorColumnView v;
  v.dim = dim;
  uint64_t total = 0;
  for (const auto& b : batches) {
    v.starts.push_back(total);
    auto run = vector_run(b, column);
    v.slices.push_back(run);
    // The lower limit of 1 avoids a division by zero when dim is 0.
    total += run.size() / std::max<uint64_t>(dim, 1);
  }
  v.starts.push_back(total);
  return v;
}

// Finds the batch by binary search, then the row within it. With starts 0, 3, 5, row 3 has 5 as
// its first greater start, so it is local row 0 of the second batch. With starts 0, 3, 3, 5 the
// same search steps over the empty batch in the middle.
Result<std::span<const float>, BuildError> VectorColumnView::row(uint64_t row) const {
  // The last start not greater than `row`.
  auto it = std::upper_bound(starts.begin(), starts.end(), row);
  if (it == starts.begin()) return unexpected(BuildError::store(fmt::format("vector row {} before batch start", row)));
  const size_t b = static_cast<size_t>(std::distance(starts.begin(), it) - 1);
  const uint64_t s = starts[b];
  if (row < s) return unexpected(BuildError::store(fmt::format("vector row {} before batch start", row)));
  const uint64_t local = row - s;
  const auto out_of_range = [&] {
    return unexpected(BuildError::store(fmt::format("vector row {} out of buffered range", row)));
  };
  // A row at or past the total lands on the final entry of `starts`, which has no slice: for
  // starts 0, 3, 5, row 5 gives b = 2 with two slices.
  if (b >= slices.size()) return out_of_range();
  // (local + 1) * dim values must fit the slice, without overflow.
  if (dim != 0 && local >= slices[b].size() / dim) return out_of_range();
  return slices[b].subspan(local * dim, dim);
}

// Rows come out in the order of `indices`, and IdFold then demands strictly rising ids. The caller
// must therefore list rows in id order, and naming a row twice fails the build.
Result<ShardBodyBuild, BuildError> build_shard_parquet_and_fts(const std::shared_ptr<arrow::RecordBatch>& rows,
                                                               std::span<const VectorColumnView> views,
                                                               std::span<const uint32_t> indices,
                                                               const manifest::ManifestSnapshot& snapshot) {
  ensure_compute();
  arrow::UInt32Builder ib;
  if (auto st = ib.AppendValues(indices.data(), static_cast<int64_t>(indices.size())); !st.ok())
    return unexpected(BuildError::store(fmt::format("shard rows: {}", st.ToString())));
  std::shared_ptr<arrow::Array> index_array;
  if (auto st = ib.Finish(&index_array); !st.ok())
    return unexpected(BuildError::store(fmt::format("shard rows: {}", st.ToString())));
  std::vector<std::shared_ptr<arrow::Array>> columns;
  columns.reserve(static_cast<size_t>(rows->num_columns()));
  for (int c = 0; c < rows->num_columns(); ++c) {
    // Take checks bounds by default, so an index past the last row comes back as an error status.
    auto taken = arrow::compute::Take(*rows->column(c), *index_array);
    if (!taken.ok()) return unexpected(BuildError::store(fmt::format("shard rows: {}", taken.status().ToString())));
    columns.push_back(std::move(*taken));
  }
  auto batch = arrow::RecordBatch::Make(rows->schema(), static_cast<int64_t>(indices.size()), std::move(columns));
  if (auto st = batch->Validate(); !st.ok()) return unexpected(BuildError::store(st.ToString()));

  // Vectors are gathered in the same order as the columns above, which keeps row k of the batch
  // and vector k together. For indices 1 and 4 with dim 2, the buffer holds the two floats of row
  // 1, then the two of row 4.
  std::vector<std::vector<float>> gathered(views.size());
  for (size_t c = 0; c < views.size(); ++c) {
    if (indices.empty()) continue;
    gathered[c].reserve(indices.size() * views[c].dim);
    for (uint32_t i : indices) {
      auto r = views[c].row(i);
      if (!r) return unexpected(std::move(r).error());
      gathered[c].insert(gathered[c].end(), r->begin(), r->end());
    }
  }
  // These spans point into `gathered`, which has to stay alive and unchanged until add_batch has
  // returned.
  std::vector<std::span<const float>> runs(gathered.begin(), gathered.end());

  auto options = builder_options_of(snapshot);
  // The layout is fixed here whatever the snapshot's options say, while the other build path takes
  // it from the request.
  options.vector_layout = superfile::builder::VectorLayout::MultiCellIvf;
  const std::string id_column = options.id_column;
  auto builder = SuperfileBuilder::create(std::move(options));
  if (!builder) return unexpected(from_superfile(builder.error()));
  // Ids first: a shard out of id order must not reach the builder at all.
  IdFold ids;
  if (auto r = ids.add(*batch, id_column); !r) return unexpected(std::move(r).error());
  if (auto r = builder->add_batch(batch, runs, /*index_fts=*/true); !r) return unexpected(from_superfile(r.error()));
  std::vector<std::shared_ptr<arrow::RecordBatch>> one{batch};
  auto stats = superfile::stats::ScalarStatsAgg::from_batches(*snapshot.scalar_schema(), one);
  // The builder leaves here unfinished, with the rows added but no bytes written, so it must still
  // be finished to yield a superfile.
  return ShardBodyBuild{std::move(*builder), std::move(stats), ids.lo(), ids.hi(), ids.rows};
}

Result<Bytes, BuildError> finish_shard_to_mapped_file(superfile::builder::SuperfileBuilder builder,
                                                      const std::filesystem::path& dir) {
  return finish_to_mapped_file(std::move(builder), dir);
}

}  // namespace korvel::supertable::writer
