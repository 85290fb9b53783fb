// Compaction builds from existing superfiles: the general merge build (rows re-added,
// full-text carried or re-tokenised, vectors re-added), the full-text merge build (body
// streamed, postings merged sorted at finishing) and the body-only build.
#include "superfile/builder/compaction.h"

#include <arrow/api.h>
#include <arrow/util/key_value_metadata.h>
#include <fmt/format.h>
#include <parquet/metadata.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <roaring/roaring.hh>

#include "superfile/builder/fork_join.h"
#include "superfile/builder/merge_doc_order.h"
#include "superfile/builder/merge_vectors.h"
#include "superfile/builder/superfile_builder.h"
#include "superfile/fts/builder.h"
#include "superfile/fts/reader/fts_reader.h"
#include "superfile/reader/superfile_reader.h"
#include "superfile/vector/build_records.h"
#include "superfile/vector/cell_build.h"
#include "superfile/vector/ivf_merge/ivf_merge.h"
#include "superfile/vector/reader/vector_reader.h"
#include "superfile/vector/spill.h"
#include "utils/int128.h"

namespace korvel::superfile::builder {

using error::BuildError;
using stats::SuperfileStats;
namespace footer = format::footer;
namespace vec = superfile::vector;

namespace {

std::optional<std::string> kv_value(const reader::SuperfileReader& r, const std::string& key) {
  const auto& md = r.metadata();
  if (!md || !md->key_value_metadata()) return std::nullopt;
  auto v = md->key_value_metadata()->Get(key);
  if (!v.ok()) return std::nullopt;
  return *v;
}

Result<BuilderOptions, BuildError> merged_options(std::span<const MergeInput> inputs, BuilderOptions options) {
  std::vector<MergeOptionsInput> opts;
  for (const auto& in : inputs) {
    if (!in.reader) return unexpected(BuildError::batch_read_error());
    opts.push_back(options_input(*in.reader));
  }
  return merge_builder_opts(opts, std::move(options));
}

// The process's resident memory, for the step timings.
uint64_t resident_mb() {
  std::FILE* f = std::fopen("/proc/self/statm", "r");
  if (!f) return 0;
  unsigned long long pages = 0, resident = 0;
  const int got = std::fscanf(f, "%llu %llu", &pages, &resident);
  std::fclose(f);
  return got == 2 ? resident * 4096 / (1 << 20) : 0;
}

// Wall time of a build's steps, printed with the compaction phase times when asked for.
class StepTimer {
 public:
  explicit StepTimer(bool on) : on_(on), last_(Clock::now()) {
    if (on_) line_ = fmt::format(" start ({} MB)", resident_mb());
  }
  void mark(const char* step) {
    if (!on_) return;
    const auto now = Clock::now();
    line_ += fmt::format(" {} {:.3f}s ({} MB)", step, std::chrono::duration<double>(now - last_).count(), resident_mb());
    last_ = now;
  }
  ~StepTimer() {
    if (on_) std::fputs(fmt::format("[optmerge] steps:{}\n", line_).c_str(), stderr);
  }

 private:
  using Clock = std::chrono::steady_clock;
  bool on_;
  Clock::time_point last_;
  std::string line_;
};

footer::PageSizeLimits id_limits(const BuilderOptions& o) { return {{o.id_column, o.id_column_page_size}}; }

bool ivf_mergeable(vec::RerankCodec c) {
  return c == vec::RerankCodec::Sq8Residual || c == vec::RerankCodec::Sq8FixedResidual ||
         c == vec::RerankCodec::Sq16 || c == vec::RerankCodec::Sq16Adaptive;
}

// One input of a merged vector column: its superfile, the build's row number of its
// first surviving row, and its deleted rows.
struct VectorMergeSource {
  const reader::SuperfileReader* reader = nullptr;
  uint32_t base = 0;
  std::shared_ptr<const ::Roaring> deleted;
};

// The stable ids of a superfile's rows, from its body's id column.
Result<std::vector<UInt128>, BuildError> body_ids(const reader::SuperfileReader& r, std::string_view id_column) {
  auto rows = r.get_record_batch(nullptr);
  if (!rows) return unexpected(BuildError::batch_read_error());
  auto col = (*rows)->GetColumnByName(std::string(id_column));
  if (!col || col->type_id() != arrow::Type::DECIMAL128) return unexpected(BuildError::missing_id_column(std::string(id_column)));
  const auto& d = static_cast<const arrow::Decimal128Array&>(*col);
  std::vector<UInt128> out(static_cast<size_t>(d.length()));
  std::memcpy(out.data(), d.raw_values(), 16 * out.size());
  return out;
}

// One quantised column of the merged superfile from the inputs' subsections: merged
// cluster by cluster when the table shares one centroid table and every input was built
// on it (cluster j then means the same region in every input), otherwise rebuilt from
// the inputs' materialised rows (re-encoded into new clusters, stable ids from the
// bodies): clusters of independently trained inputs must not be merged by number.
// Either way row r of the result is the build's row r.
Result<vec::MergedIvfSubsection, BuildError> merged_vector_column(const vec::VectorConfig& cfg,
                                                                  const std::vector<VectorMergeSource>& sources,
                                                                  std::string_view id_column) {
  std::vector<vec::ivf_merge::MergeItem> items;
  const uint64_t table_k = cfg.centroids && cfg.dim ? cfg.centroids->size() / cfg.dim : 0;
  bool same_k = table_k > 0;
  for (const auto& s : sources) {
    const auto& vr = s.reader->vector_reader();
    if (!vr || vr->is_multi_cell()) return unexpected(BuildError::vector_read_error());
    auto it = vr->column_index().find(cfg.name);
    if (it == vr->column_index().end()) return unexpected(BuildError::vector_read_error());
    same_k = same_k && vr->columns()[it->second]->n_clusters == table_k;
    items.push_back(vec::ivf_merge::MergeItem{vr.get(), cfg.name, s.base, s.deleted});
  }
  if (same_k) return vec::ivf_merge::merge_sq8_ivf_subsections(items);
  std::vector<vec::MaterializedIvfRow> rows;
  for (const auto& s : sources) {
    const auto& vr = *s.reader->vector_reader();
    const uint32_t idx = vr.column_index().at(cfg.name);
    KORVEL_TRY_ASSIGN(auto mine, vr.materialized_cell_rows_at(idx));
    KORVEL_TRY_ASSIGN(auto ids, body_ids(*s.reader, id_column));
    KORVEL_TRY_ASSIGN(Survivors sv, survivor_rows(vr.columns()[idx]->n_docs, s.deleted.get(), 0));
    for (auto& row : mine) {
      if (row.local_row_id >= sv.remap.size() || row.local_row_id >= ids.size())
        return unexpected(BuildError::vector_read_error());
      const auto at = sv.remap[row.local_row_id];
      if (!at) continue;
      row.stable_id = row.row.stable_id = ids[row.local_row_id];
      row.local_row_id = s.base + *at;
      rows.push_back(std::move(row));
    }
  }
  const uint64_t n = rows.size();
  return vec::build_merged_subsection_from_materialized(
      cfg, vec::ivf_merge::effective_fine_n_cent(cfg.dim, cfg.codec, n), std::move(rows));
}

}  // namespace

MergeOptionsInput options_input(const reader::SuperfileReader& r) {
  MergeOptionsInput in;
  const auto cells = kv_value(r, "krv.vec.cells");
  in.multi_cell = kv_value(r, "krv.vec.layout") == std::optional<std::string>("multi_cell_ivf") && cells &&
                  cells->find_first_of("0123456789") != std::string::npos;
  if (r.fts())
    for (const auto& c : r.fts()->columns) {
      fts::reader::FtsColumnConfig cfg;
      cfg.name = c.name;
      cfg.field_id = c.field_id;
      cfg.positions = c.positions;
      cfg.stored = c.stored;
      cfg.analysis_revision = c.analysis_revision;
      in.fts_columns.push_back(std::move(cfg));
    }
  return in;
}


Result<SuperfileStats, BuildError> SuperfileBuilder::add_batch_from_reader_scoped(
    const reader::SuperfileReader& reader, const std::shared_ptr<const ::Roaring>& deleted,
    const supertable::schema::FileSchemaMap* map, FtsCarryMode mode) {
  if (poisoned()) return unexpected(BuildError::invariant("intake into a builder whose earlier intake failed"));
  auto r = [&]() -> Result<SuperfileStats, BuildError> {
    const BuilderOptions& o = options();
    const auto recorded = recorded_fts_columns(reader);
    if (mode == FtsCarryMode::RetokenizeAll) {
      // Postings of text that is not stored cannot be rebuilt from the rows.
      for (const auto& c : o.fts_columns) {
        if (c.stored || !recorded) continue;
        const auto id = o.field_id_of_column(c.name);
        for (const auto& rc : *recorded) {
          const bool same = id && rc.field_id ? *rc.field_id == *id : rc.name == c.name;
          if (same)
            return unexpected(BuildError::fts_schema_mismatch(fmt::format(
                "column {}: its postings cannot be carried from this file and its text is not stored, so they "
                "cannot be rebuilt here; re-ingest the column's text",
                c.name)));
        }
      }
    } else {
      KORVEL_TRY(o.check_fts_carry_compat(recorded));
    }
    KORVEL_TRY_ASSIGN(auto batch, adapted_batch(reader, deleted, map, o));
    KORVEL_TRY_ASSIGN(SuperfileStats stats, SuperfileStats::try_compute_from_record_batch(*batch, o.id_column));

    KORVEL_TRY_ASSIGN(std::vector<InputVectorColumn> vcols, input_vector_columns(reader));
    std::vector<std::vector<float>> buffers;
    if (reader.vector_reader()) {
      const size_t m = o.vector_columns.size(), k = vcols.size();
      if (k != m)
        return unexpected(BuildError::vector_dim_mismatch(
            fmt::format("vector index count mismatch: expected {}, got {}", m, k), m, k));
      const bool any_deleted = deleted && !deleted->isEmpty();
      for (size_t i = 0; i < k; ++i) {
        const auto& want = o.vector_columns[i];
        auto& col = vcols[i];
        if (col.name != want.column || col.dim != want.dim)
          return unexpected(BuildError::vector_dim_mismatch(col.name, want.dim, col.dim));
        // A merged column comes from the inputs' subsections after the intake.
        if (merged_column(i)) {
          buffers.emplace_back();
          continue;
        }
        KORVEL_TRY_ASSIGN(std::vector<float> values, read_vectors_for_merge(reader, col));
        const size_t n = col.dim ? values.size() / col.dim : 0;
        std::vector<float> out;
        out.reserve(col.dim * static_cast<size_t>(batch->num_rows()));
        for (size_t row = 0; row < n; ++row) {
          if (any_deleted && deleted->contains(static_cast<uint32_t>(row))) continue;
          out.insert(out.end(), values.begin() + static_cast<ptrdiff_t>(row * col.dim),
                     values.begin() + static_cast<ptrdiff_t>((row + 1) * col.dim));
        }
        buffers.push_back(std::move(out));
      }
    }
    std::vector<std::span<const float>> spans(buffers.begin(), buffers.end());

    if (mode != FtsCarryMode::RetokenizeAll) KORVEL_TRY(carry_fts_from_reader_scoped(reader, deleted, mode));
    KORVEL_TRY(add_batch(batch, spans, mode != FtsCarryMode::CarryAll));
    return stats;
  }();
  if (!r) poison();
  return r;
}

namespace {

Result<SuperfileStats, BuildError> merge_build(std::span<const MergeInput> inputs, BuilderOptions options,
                                               footer::ByteWriter& writer, bool sq8_ivf) {
  KORVEL_TRY_ASSIGN(BuilderOptions merged, merged_options(inputs, std::move(options)));
  KORVEL_TRY_ASSIGN(SuperfileBuilder b, SuperfileBuilder::create(std::move(merged)));
  if (inputs.empty()) return unexpected(BuildError::batch_read_error());
  if (sq8_ivf) {
    const auto& vr = inputs.front().reader->vector_reader();
    if (!vr || vr->columns().empty() || !ivf_mergeable(vr->columns().front()->codec))
      return unexpected(BuildError::vector_read_error());
  }
  // Quantised columns of an Ivf build are merged from the inputs' subsections: their
  // rows are never decoded and quantised again.
  const auto& vcols = b.options().vector_columns;
  std::vector<bool> merged_cols(vcols.size(), false);
  if (b.options().vector_layout == VectorLayout::Ivf)
    for (size_t i = 0; i < vcols.size(); ++i) merged_cols[i] = ivf_mergeable(writer_config(vcols[i], b.options()).codec);
  b.set_merged_vector_columns(merged_cols);

  std::vector<SuperfileStats> per_input;
  std::vector<VectorMergeSource> sources;
  for (const auto& in : inputs) {
    if (sq8_ivf && !in.reader->vector_reader()) return unexpected(BuildError::vector_read_error());
    const FtsCarryMode mode = sq8_ivf || b.options().fts_carry_compatible(recorded_fts_columns(*in.reader))
                                  ? FtsCarryMode::CarryAll
                                  : FtsCarryMode::RetokenizeAll;
    const uint32_t base = b.doc_count();
    KORVEL_TRY_ASSIGN(SuperfileStats s, b.add_batch_from_reader_scoped(*in.reader, in.deleted,
                                                                       in.schema_map ? &*in.schema_map : nullptr, mode));
    per_input.push_back(std::move(s));
    sources.push_back(VectorMergeSource{in.reader.get(), base, in.deleted});
  }
  for (size_t i = 0; i < vcols.size(); ++i) {
    if (!merged_cols[i] || b.doc_count() == 0) continue;
    KORVEL_TRY_ASSIGN(auto sub, merged_vector_column(writer_config(vcols[i], b.options()), sources, b.options().id_column));
    KORVEL_TRY(b.set_prebuilt_ivf_subsection_at(i, std::move(sub)));
  }
  KORVEL_TRY(SuperfileBuilder::finish_to(std::move(b), writer));
  return SuperfileStats::from_children(per_input);
}

}  // namespace

Result<SuperfileStats, BuildError> build_from_readers_to(std::span<const MergeInput> inputs, BuilderOptions options,
                                                         footer::ByteWriter& writer) {
  return merge_build(inputs, std::move(options), writer, false);
}

Result<SuperfileStats, BuildError> build_from_sq8_ivf_readers_to(std::span<const MergeInput> inputs,
                                                                 BuilderOptions options, footer::ByteWriter& writer) {
  return merge_build(inputs, std::move(options), writer, true);
}

Result<SpliceResult, BuildError> build_no_blob_from_batches_to(
    BuilderOptions options, std::span<const std::shared_ptr<arrow::RecordBatch>> batches, footer::ByteWriter& writer) {
  uint64_t rows = 0;
  for (const auto& b : batches) rows += static_cast<uint64_t>(b->num_rows());
  if (rows > std::numeric_limits<uint32_t>::max())
    return unexpected(BuildError::io_other(fmt::format(
        "superfile row count would reach {} rows; one superfile holds at most {}", rows,
        std::numeric_limits<uint32_t>::max())));
  KORVEL_TRY_ASSIGN(SuperfileBuilder b, SuperfileBuilder::create(std::move(options)));
  const auto& o = b.options();
  auto enc = footer::ParquetBodyEncoder::create(b.body_schema(), o.compression,
                                                static_cast<uint64_t>(o.max_rows_per_row_group), id_limits(o),
                                                o.scratch_root);
  if (!enc) return unexpected(BuildError::from_footer(std::move(enc).error()));
  for (const auto& batch : batches) {
    // A batch of another shape would be written under the wrong schema.
    KORVEL_TRY(b.check_batch(*batch));
    if (auto w = enc->write(*batch); !w) return unexpected(BuildError::from_footer(std::move(w).error()));
  }
  std::vector<std::shared_ptr<arrow::RecordBatch>> all(batches.begin(), batches.end());
  std::vector<uint8_t> ids = stable_id_sidecar_bytes(all, o.id_column);
  auto body = footer::ParquetBodyEncoder::finish(std::move(*enc));
  if (!body) return unexpected(BuildError::from_footer(std::move(body).error()));
  b.set_doc_count(static_cast<uint32_t>(rows));
  return SuperfileBuilder::finish_to_with_body(std::move(b), std::move(*body), ids, writer);
}

namespace {

// The body of a full-text merge: the inputs' surviving rows in input order, with each
// input's statistics and row count and the raw stable ids (empty when the id column is
// not a decimal one). No body without rows.
struct MergedBody {
  std::optional<footer::EncodedBody> body;
  std::vector<SuperfileStats> stats;
  std::vector<int64_t> rows;
  std::vector<uint8_t> ids;
};

// Decodes the inputs one at a time and encodes their rows; only one input is held
// decoded. Reads the builder's options and nothing else of it.
Result<MergedBody, BuildError> encode_merged_body(std::span<const MergeInput> inputs, const SuperfileBuilder& b) {
  const BuilderOptions& o = b.options();
  auto enc = footer::ParquetBodyEncoder::create(b.body_schema(), o.compression,
                                                static_cast<uint64_t>(o.max_rows_per_row_group), id_limits(o),
                                                o.scratch_root);
  if (!enc) return unexpected(BuildError::from_footer(std::move(enc).error()));
  MergedBody out;
  bool collecting = true;
  int64_t total = 0;
  for (const auto& in : inputs) {
    KORVEL_TRY_ASSIGN(auto batch, adapted_batch(*in.reader, in.deleted, in.schema_map ? &*in.schema_map : nullptr, o));
    KORVEL_TRY_ASSIGN(SuperfileStats s, SuperfileStats::try_compute_from_record_batch(*batch, o.id_column));
    out.stats.push_back(std::move(s));
    KORVEL_TRY(b.check_batch(*batch));
    if (auto w = enc->write(*batch); !w) return unexpected(BuildError::from_footer(std::move(w).error()));
    if (collecting && !append_stable_id_sidecar(out.ids, *batch, o.id_column)) {
      collecting = false;
      out.ids.clear();
    }
    out.rows.push_back(batch->num_rows());
    total += batch->num_rows();
  }
  if (total == 0) return out;
  auto body = footer::ParquetBodyEncoder::finish(std::move(*enc));
  if (!body) return unexpected(BuildError::from_footer(std::move(body).error()));
  out.body = std::move(*body);
  return out;
}

// The full-text side of a merge in a bisection order: the order, each column's lengths
// at the new numbers and the inputs' postings renumbered by blob document. No order
// (below 4097 documents, an input without a region, no useful term): the lengths are
// carried input by input instead.
struct OrderedFts {
  std::optional<std::vector<uint32_t>> order;
  std::vector<std::vector<uint32_t>> lengths;
  std::vector<fts::builder::SortedInput> sorted;
};

Result<OrderedFts, BuildError> ordered_fts(std::span<const MergeInput> inputs, uint32_t n_columns) {
  // Survivors numbered across the inputs that have a full-text index.
  std::vector<Remap> remaps;
  std::vector<std::shared_ptr<const fts::reader::FtsReader>> readers;
  uint32_t total = 0;
  for (const auto& in : inputs) {
    const auto& f = in.reader->fts();
    KORVEL_TRY_ASSIGN(Survivors s, survivor_rows(f ? f->n_docs : 0, in.deleted.get(), total));
    total += s.count;
    remaps.push_back(std::move(s.remap));
    readers.push_back(f);
  }
  OrderedFts out;
  KORVEL_TRY_ASSIGN(out.order, merge_doc_order(readers, n_columns, total, remaps));
  if (!out.order) return out;
  std::vector<uint32_t> inverse(total, 0);
  for (uint32_t k = 0; k < out.order->size(); ++k) inverse[(*out.order)[k]] = k;
  out.lengths.assign(n_columns, std::vector<uint32_t>(total, 0));
  for (size_t i = 0; i < inputs.size(); ++i) {
    const auto& rd = *inputs[i].reader;
    if (!rd.fts()) continue;
    Remap mapped(remaps[i].size());
    for (size_t d = 0; d < mapped.size(); ++d)
      if (remaps[i][d]) mapped[d] = inverse[*remaps[i][d]];
    Remap by_blob = remap_by_doc_map(rd.fts()->doc_map.get(), rd.fts()->n_docs, mapped);
    KORVEL_TRY(scatter_doc_lengths(*rd.fts(), by_blob, 0, fmt::format("fts merge input {}", i), out.lengths));
    out.sorted.push_back(fts::builder::SortedInput{rd.fts(), std::move(by_blob)});
  }
  return out;
}

}  // namespace

Result<SuperfileStats, BuildError> build_from_readers_fts_merge_to(std::span<const MergeInput> inputs,
                                                                   BuilderOptions options, footer::ByteWriter& writer) {
  KORVEL_TRY_ASSIGN(BuilderOptions merged, merged_options(inputs, std::move(options)));
  KORVEL_TRY_ASSIGN(SuperfileBuilder b, SuperfileBuilder::create(std::move(merged)));
  const BuilderOptions& o = b.options();
  for (const auto& in : inputs) KORVEL_TRY(o.check_fts_carry_compat(recorded_fts_columns(*in.reader)));
  StepTimer steps(o.phase_timers);

  // The body keeps its rows in input order whatever the document order, so it is encoded
  // while the order is worked out: both are long, and the order's term walk is serial.
  fts::builder::FtsBuilder* fb = b.fts_builder();
  const auto n_columns = static_cast<uint32_t>(o.fts_columns.size());
  Result<MergedBody, BuildError> body = unexpected(BuildError::invariant("body encoding did not run"));
  Result<OrderedFts, BuildError> fts = OrderedFts{};
  if (auto thrown = fork_join([&] { body = encode_merged_body(inputs, b); },
                              [&] {
                                if (fb) fts = ordered_fts(inputs, n_columns);
                              }))
    return unexpected(BuildError::invariant("fts merge raised: " + *thrown));
  steps.mark("body+order");
  if (!fts) return unexpected(std::move(fts).error());
  if (!body) return unexpected(std::move(body).error());

  std::vector<fts::builder::SortedInput> sorted = std::move(fts->sorted);
  for (size_t i = 0; i < inputs.size(); ++i) {
    if (fb && !fts->order) {
      KORVEL_TRY_ASSIGN(std::optional<Remap> remap,
                        b.carry_fts_doc_lengths(*inputs[i].reader, inputs[i].deleted, FtsCarryMode::CarryAll));
      if (remap) sorted.push_back(fts::builder::SortedInput{inputs[i].reader->fts(), std::move(*remap)});
    }
    KORVEL_TRY(b.advance_rows(body->rows[i]));
  }
  if (fb) {
    if (fts->order) {
      for (size_t c = 0; c < fts->lengths.size(); ++c) fb->append_doc_lengths(static_cast<uint32_t>(c), fts->lengths[c]);
      fb->set_doc_order(std::move(*fts->order));
    }
    fb->set_sorted_merge_inputs(std::move(sorted));
  }
  fts->lengths.clear();
  if (b.doc_count() == 0) return SuperfileStats::from_children(body->stats);
  KORVEL_TRY(SuperfileBuilder::finish_to_with_body(std::move(b), std::move(*body->body), body->ids, writer));
  steps.mark("finish");
  return SuperfileStats::from_children(body->stats);
}

namespace {

constexpr const char* kNeedsMultiCell = "build_from_multi_cell_sq8_ivf_readers requires multi-cell inputs";
// Rows per batch of a body written in id order: a whole number of the encoder's write
// batches, so its pages fall where one batch of all rows would put them.
constexpr size_t kBodyChunkRows = 65536;

struct U128Hash {
  size_t operator()(UInt128 v) const noexcept {
    const auto lo = static_cast<uint64_t>(v), hi = static_cast<uint64_t>(v >> 64);
    return std::hash<uint64_t>{}(lo ^ (hi * 0x9e3779b97f4a7c15ULL));
  }
};

// One cell of the output: its subsection and the stable ids of its rows in local order.
struct CellOut {
  uint32_t cell = 0;
  vec::MergedIvfSubsection sub;
  std::vector<UInt128> ids;
};

// The stable ids of an input's surviving rows in row order, from its stable-id region
// when it has one (the body is not decoded), else from its id column alone.
Result<std::vector<StableId>, BuildError> surviving_ids(const MergeInput& in, const BuilderOptions& o) {
  const auto& rd = *in.reader;
  if (rd.id_column() != o.id_column) return unexpected(BuildError::id_column_mismatch(o.id_column, rd.id_column()));
  std::vector<reader::RowId> rows;
  rows.reserve(rd.n_docs());
  for (uint32_t r = 0; r < rd.n_docs(); ++r)
    if (!in.deleted || !in.deleted->contains(r)) rows.push_back(r);
  if (auto packed = rd.stable_ids_at(rows); packed && *packed) return std::move(**packed);
  auto taken = rd.take_by_local_doc_ids(rows, {o.id_column});
  if (!taken) return unexpected(BuildError::batch_read_error());
  auto col = (*taken)->GetColumnByName(o.id_column);
  if (!col || col->type_id() != arrow::Type::DECIMAL128) return unexpected(BuildError::missing_id_column(o.id_column));
  const auto& dec = static_cast<const arrow::Decimal128Array&>(*col);
  std::vector<StableId> out(static_cast<size_t>(dec.length()));
  std::memcpy(static_cast<void*>(out.data()), dec.raw_values(), 16 * out.size());
  return out;
}

// For each input, the output row of each of its surviving rows (none: not in the output).
// From the body's sources when there are some, else by looking each id up (an id-only
// body is made from the cells' ids, which need not name every surviving row).
Result<std::vector<std::vector<std::optional<uint32_t>>>, BuildError> output_rows_of_inputs(
    std::span<const RowsOfInput> bodies, std::span<const StableId> ids, std::span<const RowSource> sources,
    bool ids_only) {
  std::vector<std::vector<std::optional<uint32_t>>> out(bodies.size());
  for (size_t i = 0; i < bodies.size(); ++i) out[i].resize(bodies[i].ids.size());
  if (!ids_only) {
    for (uint32_t k = 0; k < sources.size(); ++k) out[sources[k].first][sources[k].second] = k;
    return out;
  }
  std::unordered_map<UInt128, uint32_t, U128Hash> position;
  position.reserve(ids.size());
  for (uint32_t k = 0; k < ids.size(); ++k) position.emplace(static_cast<UInt128>(ids[k]), k);
  for (size_t i = 0; i < bodies.size(); ++i)
    for (size_t r = 0; r < bodies[i].ids.size(); ++r)
      if (auto it = position.find(static_cast<UInt128>(bodies[i].ids[r])); it != position.end()) {
        out[i][r] = it->second;
        position.erase(it);
      }
  return out;
}

Result<void, BuildError> check_cell_ids(uint32_t cell, size_t ids, uint32_t n_docs) {
  if (ids != n_docs)
    return unexpected(BuildError::vector_schema_mismatch(
        fmt::format("cell {}: stable_ids len {} != merged n_docs {}", cell, ids, n_docs)));
  return {};
}

// Rows numbered 0, 1, 2, ... in the given order and built into one cell subsection.
Result<CellOut, BuildError> rebuild_cell(uint32_t cell, const vec::VectorConfig& cfg,
                                         std::vector<vec::MaterializedIvfRow> rows) {
  CellOut out{cell, {}, {}};
  out.ids.reserve(rows.size());
  for (uint32_t k = 0; k < rows.size(); ++k) {
    rows[k].local_row_id = k;
    out.ids.push_back(rows[k].stable_id);
  }
  const uint64_t k_req = vec::ivf_merge::effective_fine_n_cent(cfg.dim, cfg.codec, rows.size());
  KORVEL_TRY_ASSIGN(out.sub, vec::build_merged_subsection_from_materialized(cfg, k_req, std::move(rows)));
  KORVEL_TRY(check_cell_ids(cell, out.ids.size(), out.sub.n_docs));
  return out;
}

bool superseded(std::span<const std::vector<uint32_t>> sets, size_t input, uint32_t cell) {
  if (input >= sets.size()) return false;
  return std::find(sets[input].begin(), sets[input].end(), cell) != sets[input].end();
}

// Deleted rows anywhere: every cell rebuilt from its surviving rows. A row survives when
// its stable id is among the input's surviving body rows (`survivors`): cells number
// their rows by position in the cell, which need not be the body row a deletion names.
Result<std::vector<CellOut>, BuildError> cells_rebuilt(
    std::span<const MergeInput> inputs, std::span<const std::vector<uint32_t>> sets, const vec::VectorConfig& cfg,
    const std::vector<std::unordered_set<UInt128, U128Hash>>& survivors) {
  std::map<uint32_t, std::vector<vec::MaterializedIvfRow>> by_cell;
  for (size_t i = 0; i < inputs.size(); ++i) {
    const auto& vr = *inputs[i].reader->vector_reader();
    for (size_t j = 0; j < vr.cell_ids().size(); ++j) {
      if (j >= vr.columns().size()) return unexpected(BuildError::vector_read_error());
      const uint32_t cell = vr.cell_ids()[j];
      if (superseded(sets, i, cell)) continue;
      KORVEL_TRY_ASSIGN(auto rows, vr.materialized_cell_rows_at(j));
      auto& into = by_cell[cell];
      for (auto& r : rows)
        if (survivors[i].count(r.stable_id)) into.push_back(std::move(r));
    }
  }
  std::vector<CellOut> out;
  for (auto& [cell, rows] : by_cell) {
    if (rows.empty()) continue;
    KORVEL_TRY_ASSIGN(CellOut c, rebuild_cell(cell, cfg, std::move(rows)));
    out.push_back(std::move(c));
  }
  return out;
}

// No deleted rows: each cell merged from its parts when their cluster structure fits,
// rebuilt otherwise.
Result<std::vector<CellOut>, BuildError> cells_merged(std::span<const MergeInput> inputs,
                                                      std::span<const std::vector<uint32_t>> sets,
                                                      const vec::VectorConfig& cfg, bool phase_timers) {
  struct Part {
    size_t input = 0;
    uint64_t cell_index = 0;
    vec::ivf_merge::Sq8IvfMergeInput parsed;
  };
  std::map<uint32_t, std::vector<Part>> by_cell;
  for (size_t i = 0; i < inputs.size(); ++i) {
    const auto& vr = *inputs[i].reader->vector_reader();
    for (size_t j = 0; j < vr.cell_ids().size(); ++j) {
      const uint32_t cell = vr.cell_ids()[j];
      if (superseded(sets, i, cell)) continue;
      by_cell[cell].push_back(Part{i, j, {}});
    }
  }
  using Clock = std::chrono::steady_clock;
  // Cells share nothing: they are merged or rebuilt side by side, kept in cell order.
  std::vector<std::pair<uint32_t, std::vector<Part>*>> work;
  for (auto& [cell, parts] : by_cell) work.emplace_back(cell, &parts);
  std::vector<std::optional<Result<CellOut, BuildError>>> done(work.size());
  std::vector<double> secs(work.size(), 0);
  std::vector<char> spliced(work.size(), 0);
  auto one = [&](size_t w) -> Result<CellOut, BuildError> {
    const auto start = Clock::now();
    const uint32_t cell = work[w].first;
    auto& parts = *work[w].second;
    // Parsed here rather than all up front: a parse copies the part's subsection, and only
    // the cells being merged need theirs.
    for (auto& p : parts) {
      KORVEL_TRY_ASSIGN(p.parsed, vec::ivf_merge::sq8_ivf_merge_input_at(*inputs[p.input].reader->vector_reader(),
                                                                         p.cell_index, 0));
    }
    uint64_t n = 0;
    for (const auto& p : parts) n += p.parsed.n_docs;
    const auto& first = parts.front().parsed;
    bool fits = true;
    for (const auto& p : parts) fits = fits && p.parsed.n_clusters == first.n_clusters;
    fits = fits && first.n_clusters >= vec::ivf_merge::effective_fine_n_cent(first.dim, first.codec, n);
    CellOut c{cell, {}, {}};
    if (fits) {
      std::vector<vec::ivf_merge::Sq8IvfMergeInput> parsed;
      uint32_t base = 0;
      for (auto& p : parts) {
        p.parsed.doc_base = base;
        const uint32_t d = p.parsed.n_docs;
        base = d > std::numeric_limits<uint32_t>::max() - base ? std::numeric_limits<uint32_t>::max() : base + d;
        parsed.push_back(std::move(p.parsed));
      }
      KORVEL_TRY_ASSIGN(c.sub, vec::ivf_merge::merge_sq8_ivf_subsections_from_parsed(parsed));
      KORVEL_TRY_ASSIGN(c.ids, vec::ivf_merge::stable_ids_in_merged_local_order(parsed));
      KORVEL_TRY(check_cell_ids(cell, c.ids.size(), c.sub.n_docs));
      spliced[w] = 1;
    } else {
      std::vector<vec::MaterializedIvfRow> rows;
      for (const auto& p : parts) {
        const auto& vr = inputs[p.input].reader->vector_reader();
        if (!vr) return unexpected(BuildError::vector_read_error());
        KORVEL_TRY_ASSIGN(auto mine, vr->materialized_cell_rows_at(p.cell_index));
        std::move(mine.begin(), mine.end(), std::back_inserter(rows));
      }
      parts.clear();
      KORVEL_TRY_ASSIGN(c, rebuild_cell(cell, cfg, std::move(rows)));
    }
    secs[w] = std::chrono::duration<double>(Clock::now() - start).count();
    return c;
  };
  if (auto thrown = parallel_each(work.size(), [&](size_t w) { done[w] = one(w); }))
    return unexpected(BuildError::invariant("cell merge raised: " + *thrown));
  uint64_t merged = 0, rebuilt = 0;
  double merge_s = 0, rebuild_s = 0;
  std::vector<CellOut> out;
  for (size_t w = 0; w < work.size(); ++w) {
    if (!done[w] || !*done[w]) return unexpected(done[w] ? std::move(*done[w]).error() : BuildError::invariant("cell merge did not run"));
    out.push_back(std::move(**done[w]));
    (spliced[w] ? merged : rebuilt) += 1;
    (spliced[w] ? merge_s : rebuild_s) += secs[w];
  }
  if (phase_timers)
    std::fputs(fmt::format("[optmerge] cells splice {} ({}s)  rebuild {} ({}s)\n", merged, merge_s, rebuilt, rebuild_s)
                   .c_str(),
               stderr);
  return out;
}

}  // namespace

Result<SuperfileStats, BuildError> build_from_multi_cell_sq8_ivf_readers_to(
    std::span<const MergeInput> inputs, std::span<const std::vector<uint32_t>> superseded_cells,
    BuilderOptions options, footer::ByteWriter& writer) {
  KORVEL_TRY_ASSIGN(BuilderOptions merged, merged_options(inputs, std::move(options)));
  if (merged.vector_layout != VectorLayout::MultiCellIvf)
    return unexpected(BuildError::vector_schema_mismatch(kNeedsMultiCell));
  if (merged.vector_columns.empty()) return unexpected(BuildError::vector_read_error());
  const vec::VectorConfig cfg = writer_config(merged.vector_columns.front(), merged);
  KORVEL_TRY_ASSIGN(SuperfileBuilder b, SuperfileBuilder::create(std::move(merged)));
  const BuilderOptions& o = b.options();
  StepTimer steps(o.phase_timers);

  bool any_deleted = false;
  for (const auto& in : inputs) any_deleted = any_deleted || (in.deleted && !in.deleted->isEmpty());

  // Only the stable ids of the inputs' surviving rows are read up front; each input's
  // rows are decoded while the body is written, and dropped once written.
  std::vector<RowsOfInput> bodies(inputs.size());
  std::vector<std::optional<SuperfileStats>> per_input(inputs.size());
  // Finishing consumes the builder's options; the decoding outlives them.
  auto body_opts = std::make_shared<const BuilderOptions>(o);
  for (size_t i = 0; i < inputs.size(); ++i) {
    const auto& in = inputs[i];
    const auto& vr = in.reader->vector_reader();
    if (!vr) return unexpected(BuildError::vector_read_error());
    if (vr->cell_ids().empty()) return unexpected(BuildError::vector_schema_mismatch(kNeedsMultiCell));
    KORVEL_TRY(o.check_fts_carry_compat(recorded_fts_columns(*in.reader)));
    KORVEL_TRY_ASSIGN(bodies[i].ids, surviving_ids(in, o));
    bodies[i].load = [&inputs, body_opts, &per_input, i]() -> Result<std::shared_ptr<arrow::RecordBatch>, BuildError> {
      const auto& in = inputs[i];
      const BuilderOptions& o = *body_opts;
      KORVEL_TRY_ASSIGN(auto batch, adapted_batch(*in.reader, in.deleted, in.schema_map ? &*in.schema_map : nullptr, o));
      KORVEL_TRY_ASSIGN(SuperfileStats s, SuperfileStats::try_compute_from_record_batch(*batch, o.id_column));
      per_input[i] = std::move(s);
      return batch;
    };
  }
  steps.mark("ids");

  std::vector<std::unordered_set<UInt128, U128Hash>> survivors;
  if (any_deleted)
    for (const auto& body : bodies) {
      auto& kept = survivors.emplace_back();
      for (StableId id : body.ids) kept.insert(static_cast<UInt128>(id));
    }
  KORVEL_TRY_ASSIGN(std::vector<CellOut> cells, any_deleted ? cells_rebuilt(inputs, superseded_cells, cfg, survivors)
                                                            : cells_merged(inputs, superseded_cells, cfg, o.phase_timers));
  steps.mark("cells");
  if (cells.empty()) return SuperfileStats::from_children({});
  std::vector<StableId> ids;
  PrebuiltCells prebuilt;
  for (auto& c : cells) {
    for (UInt128 id : c.ids) ids.push_back(static_cast<StableId>(id));
    prebuilt.emplace_back(c.cell, std::move(c.sub));
  }
  if (ids.size() > std::numeric_limits<uint32_t>::max())
    return unexpected(BuildError::io_other(fmt::format("superfile row count would reach {} rows; one superfile holds at most {}",
                                                       ids.size(), std::numeric_limits<uint32_t>::max())));

  // Where each output row comes from: the body is written from it, and the full-text
  // renumbering reads it backwards. An id-only body is made from the ids themselves.
  const bool ids_only_schema = o.schema->num_fields() == 1;
  std::vector<RowSource> sources;
  if (!ids_only_schema) {
    KORVEL_TRY_ASSIGN(sources, row_sources(bodies, ids));
  }

  if (fts::builder::FtsBuilder* fb = b.fts_builder()) {
    if (o.schema->GetFieldIndex(o.id_column) < 0) return unexpected(BuildError::missing_id_column(o.id_column));
    KORVEL_TRY_ASSIGN(std::vector<std::vector<std::optional<uint32_t>>> new_rows,
                      output_rows_of_inputs(bodies, ids, sources, ids_only_schema));
    std::vector<std::vector<uint32_t>> lengths(o.fts_columns.size(), std::vector<uint32_t>(ids.size(), 0));
    steps.mark("fts_rows");  // where each output row comes from
    std::vector<fts::builder::SortedInput> sorted;
    for (size_t i = 0; i < inputs.size(); ++i) {
      const auto& rd = *inputs[i].reader;
      if (!rd.fts()) continue;
      const auto& kept = new_rows[i];
      const ::Roaring* del = inputs[i].deleted.get();
      Remap remap(rd.n_docs());
      size_t next = 0;
      for (uint32_t row = 0; row < remap.size(); ++row) {
        if (del && del->contains(row)) continue;
        if (next >= kept.size()) break;
        remap[row] = kept[next++];
      }
      Remap by_blob = remap_by_blob_id(*rd.fts(), remap);
      KORVEL_TRY(scatter_doc_lengths(*rd.fts(), by_blob, 0, fmt::format("multi-cell merge input {}", i), lengths));
      sorted.push_back(fts::builder::SortedInput{rd.fts(), std::move(by_blob)});
    }
    append_doc_lengths(*fb, lengths);
    // The postings are merged term by term from the inputs at finishing, renumbered on
    // the way, rather than decoded into the build and encoded again from memory.
    fb->set_sorted_merge_inputs(std::move(sorted));
  }
  steps.mark("fts_carry");

  KORVEL_TRY(b.advance_rows(static_cast<int64_t>(ids.size())));
  KORVEL_TRY(b.set_prebuilt_multi_cell_ivfs(std::move(prebuilt)));
  const std::string id_column = o.id_column;
  // The body goes to the encoder a chunk at a time in id order while the regions are
  // written: the inputs' rows are never copied whole.
  auto rows = [&](const std::shared_ptr<arrow::Schema>& body_schema, const BatchSink& sink) {
    if (ids_only_schema) return write_in_stable_id_order(body_schema, id_column, bodies, ids, kBodyChunkRows, sink);
    return write_rows_in_order(body_schema, id_column, bodies, sources, kBodyChunkRows, sink);
  };
  static_assert(sizeof(StableId) == 16, "stable ids are stored as 16 little-endian bytes");
  const std::span<const uint8_t> raw(reinterpret_cast<const uint8_t*>(ids.data()), 16 * ids.size());
  // Finishing consumes the builder and its options.
  KORVEL_TRY(SuperfileBuilder::finish_to_streaming_body(std::move(b), rows, raw, writer));
  steps.mark("finish");

  // An input none of whose rows reached the body (none survived, or an id-only body) is
  // decoded only for its statistics.
  std::vector<SuperfileStats> stats;
  for (size_t i = 0; i < inputs.size(); ++i) {
    if (!per_input[i]) KORVEL_TRY(bodies[i].load());
    stats.push_back(std::move(*per_input[i]));
  }
  SuperfileStats out = SuperfileStats::from_children(stats);
  steps.mark("stats");
  if (ids_only_schema) {
    const auto [lo, hi] = std::minmax_element(ids.begin(), ids.end());
    out.min_id = ids.empty() ? 0 : *lo;
    out.max_id = ids.empty() ? 0 : *hi;
  }
  return out;
}

}  // namespace korvel::superfile::builder
