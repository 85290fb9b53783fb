#include "superfile/builder/merge_vectors.h"

#include <arrow/util/key_value_metadata.h>
#include <parquet/metadata.h>

#include <cstring>

#include "superfile/reader/superfile_reader.h"
#include "superfile/vector/ivf_subsection.h"
#include "superfile/vector/rerank_codec_ops.h"
#include "superfile/vector/vector_region.h"
#include "supertable/options.h"

namespace korvel::superfile::builder {

using error::BuildError;
namespace vec = superfile::vector;

namespace {

std::optional<std::string> kv_value(const reader::SuperfileReader& r, const std::string& key) {
  const auto& md = r.metadata();
  if (!md || !md->key_value_metadata()) return std::nullopt;
  auto v = md->key_value_metadata()->Get(key);
  if (!v.ok()) return std::nullopt;
  return *v;
}

// Decodes every row of one subsection into `out` (rows numbered from `base`), marking
// each row seen.
Result<void, BuildError> decode_subsection(std::span<const uint8_t> bytes, uint64_t dim, vec::RerankCodec codec,
                                           vec::Metric metric, uint64_t base, std::vector<float>& out,
                                           std::vector<bool>& seen) {
  if (codec == vec::RerankCodec::RabitqOnly) return unexpected(BuildError::vector_read_error());
  auto view = vec::parse_ivf_subsection(bytes, dim, codec, metric);
  if (!view) return unexpected(BuildError::vector_read_error());
  const vec::RerankCodecOps* ops = vec::cold_path_ops(codec);
  const uint64_t R = view->layout.R;
  for (uint64_t c = 0; c < view->layout.k; ++c) {
    const auto cl = view->cluster(c);
    for (size_t j = 0; j < cl.doc_ids.size(); ++j) {
      const uint64_t doc = base + cl.doc_ids[j];
      if (doc >= seen.size()) continue;  // as the reader does: ids past the count are ignored
      auto row = cl.rows.subspan(j * R, R);
      std::span<float> dst(out.data() + doc * dim, dim);
      if (codec == vec::RerankCodec::Fp32) {
        std::memcpy(dst.data(), row.data(), 4 * dim);
      } else {
        if (!ops) return unexpected(BuildError::vector_read_error());
        auto parsed = ops->parse_materialized_row(row, dim, cl.scale, cl.offset, false);
        if (!parsed) return unexpected(BuildError::vector_read_error());
        if (!ops->dequantize_row_into(parsed->codes, parsed->residuals, dim, cl.scale, cl.offset, dst))
          return unexpected(BuildError::vector_read_error());
      }
      seen[doc] = true;
    }
  }
  return {};
}

}  // namespace

Result<std::vector<InputVectorColumn>, BuildError> vectors_for_merge(const reader::SuperfileReader& r) {
  auto columns_json = kv_value(r, "krv.vec.columns");
  if (!columns_json) return std::vector<InputVectorColumn>{};
  // A region the reader does not locate (the cell-posting layout) or bytes not at hand
  // cannot be read here; refusing keeps the vectors from being dropped.
  if (!r.vector_region() || !r.resident()) return unexpected(BuildError::vector_read_error());
  auto records = supertable::options::vector_columns_from_json(*columns_json);
  if (!records) return unexpected(BuildError::vector_read_error());
  const auto [start, end] = *r.vector_region();
  const auto bytes = r.resident()->span().subspan(start, end - start);
  auto region = vec::parse_vector_region(bytes);
  if (!region) return unexpected(BuildError::vector_read_error());
  const uint64_t n = region->n_docs;
  if (n != r.n_docs()) return unexpected(BuildError::vector_read_error());

  std::vector<InputVectorColumn> out;
  if (region->version == 1) {
    if (region->columns.size() != records->size()) return unexpected(BuildError::vector_read_error());
    for (size_t i = 0; i < records->size(); ++i) {
      const auto& e = region->columns[i];
      const auto codec = vec::rerank_codec_from_id(e.codec_id);
      const auto metric = vec::metric_from_metric_id(e.metric_id);
      if (!codec || !metric || e.dim != (*records)[i].dim) return unexpected(BuildError::vector_read_error());
      InputVectorColumn col{(*records)[i].column, e.dim, std::vector<float>(n * e.dim)};
      std::vector<bool> seen(n, false);
      KORVEL_TRY(decode_subsection(region->subsection(e.offset, e.length), e.dim, *codec, *metric, 0, col.values, seen));
      for (bool s : seen)
        if (!s) return unexpected(BuildError::vector_read_error());
      out.push_back(std::move(col));
    }
    return out;
  }
  // Multi-cell: one column; cell-local ids continue across the cells in directory order.
  if (records->size() != 1) return unexpected(BuildError::vector_read_error());
  const auto& rec = records->front();
  const auto metric = vec::metric_from_name(rec.metric);
  if (!metric) return unexpected(BuildError::vector_read_error());
  InputVectorColumn col{rec.column, rec.dim, std::vector<float>(n * rec.dim)};
  std::vector<bool> seen(n, false);
  uint64_t base = 0;
  for (const auto& cell : region->cells) {
    const auto codec = vec::rerank_codec_from_id(cell.codec_id);
    if (!codec) return unexpected(BuildError::vector_read_error());
    auto sub = region->subsection(cell.offset, cell.length);
    auto view = vec::parse_ivf_subsection(sub, rec.dim, *codec, *metric);
    if (!view) return unexpected(BuildError::vector_read_error());
    KORVEL_TRY(decode_subsection(sub, rec.dim, *codec, *metric, base, col.values, seen));
    base += view->layout.n;
  }
  for (bool s : seen)
    if (!s) return unexpected(BuildError::vector_read_error());
  out.push_back(std::move(col));
  return out;
}

}  // namespace korvel::superfile::builder
