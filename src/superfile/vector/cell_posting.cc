/*
 * Turns the full-precision rows of one vector column into a single byte blob and reads such a blob
 * back. CellPostingBuilder gathers rows per column and numbers them from 0; finish() hands its one
 * column to encode_blob, which settles the per-dimension ruler first, since no row can be coded
 * without it, and then codes the rows one by one. parse_cell_posting_blob walks the same layout in
 * the same order, so a change to the fields or to the condition for norms has to be made in both.
 */
#include "superfile/vector/cell_posting.h"

#include <fmt/format.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "utils/le_bytes.h"
#include "superfile/vector/quant.h"
#include "utils/int128.h"

namespace korvel::superfile::vector {

using namespace utils::le;

Result<std::vector<uint8_t>, std::string> encode_blob(Metric metric, uint64_t dim, std::span<const uint32_t> row_ids,
                                                      std::span<const float> values, RerankCodec codec) {
  if (dim == 0) return unexpected(std::string("cell posting dim must be > 0"));
  const uint64_t n = row_ids.size();
  if (values.size() != dim * n) return unexpected(std::string("cell posting vector length mismatch"));
  if (codec == RerankCodec::Sq8FixedResidual) {
    if (metric != Metric::Cosine)
      return unexpected(fmt::format("cell posting codec {} does not support metric {}", "sq8_fixed_residual",
                                    metric_display(metric)));
  } else if (codec != RerankCodec::Sq8Residual) {
    return unexpected(fmt::format("cell posting encode requires an Sq8 residual-family codec, got {}",
                                  rerank_codec_name(codec)));
  }
  // Both counts are stored as u32 in the header, so larger ones are refused before the narrowing
  // casts below.
  if (dim > UINT32_MAX || n > UINT32_MAX) return unexpected(std::string("cell posting holds too many rows or dims"));
  std::vector<float> scale(dim, 1.0f), offset(dim, 0.0f);
  // A residual step is scale / L. Rounding to the primary code leaves at most half a scale, so
  // in-range residuals reach about ±8 with 16 and ±128 with 256, where the clamp below trims them
  // to ±127.
  const float L = codec == RerankCodec::Sq8FixedResidual ? 256.0f : 16.0f;
  if (n > 0) {
    if (codec == RerankCodec::Sq8FixedResidual) {
      // Codes 0 to 255 span [-1, 1] whatever the data holds. For x = 0.5 the code is round(191.25)
      // = 191, and the quarter step left over becomes residual 0.25 * 256 = 64. Components outside
      // the range clamp to an end code.
      scale.assign(dim, 2.0f / 255.0f);
      offset.assign(dim, -1.0f);
    } else {
      std::vector<float> mn(dim, std::numeric_limits<float>::infinity()), mx(dim, -std::numeric_limits<float>::infinity());
      for (uint64_t r = 0; r < n; ++r)
        for (uint64_t d = 0; d < dim; ++d) {
          const float x = values[r * dim + d];
          if (std::isnan(x)) continue;
          mn[d] = std::min(mn[d], x);
          mx[d] = std::max(mx[d], x);
        }
      for (uint64_t d = 0; d < dim; ++d) {
        const float span = mx[d] - mn[d];
        // A constant dimension has span 0 and takes its value as offset, so its rows get code 0
        // and residual 0. A dimension of nothing but NaN keeps the infinite start values, giving a
        // span of -infinity and offset 0.
        if (span > 0 && std::isfinite(span)) {
          offset[d] = mn[d];
          scale[d] = span / 255.0f;
        } else {
          offset[d] = std::isfinite(mn[d]) ? mn[d] : 0.0f;
          scale[d] = 1.0f;
        }
      }
    }
  }
  const bool norms = metric != Metric::NegDot && n > 0;
  std::vector<uint8_t> out;
  out.reserve(32 + 8 * dim + (2 * dim + 4 + (norms ? 4 : 0)) * n);
  put_bytes(out, std::string_view(kCellPostingMagic, 23));
  put_u32(out, uint32_t(dim));
  put_u8(out, uint8_t(metric_id(metric)));
  put_u32(out, uint32_t(n));
  for (float s : scale) put_f32(out, s);
  for (float o : offset) put_f32(out, o);
  std::vector<float> norm_vals(norms ? n : 0);
  std::vector<uint8_t> row(2 * dim);
  for (uint64_t r = 0; r < n; ++r) {
    for (uint64_t d = 0; d < dim; ++d) {
      const float x = values[r * dim + d];
      uint8_t code = 0;
      if (scale[d] > 0) {
        const float q = std::round((x - offset[d]) / scale[d]);
        // NaN and negative q fail this test and keep code 0, so the cast only sees values between
        // 0 and 255.
        if (q > 0) code = q >= 255.0f ? 255 : uint8_t(q);
      }
      int8_t res = 0;
      const float step = scale[d] / L;
      if (step > 0) {
        const float prod = scale[d] * float(code);
        const float recon = prod + offset[d];
        const float q = std::round((x - recon) / step);
        if (!std::isnan(q)) res = int8_t(std::clamp(q, -127.0f, 127.0f));
      }
      row[d] = code;
      row[dim + d] = uint8_t(res);
    }
    out.insert(out.end(), row.begin(), row.end());
    if (norms) {
      // The norm comes from the codes just written rather than from the input, so it belongs to
      // the vector a decoder rebuilds.
      auto nv = sq8_residual_norm_sq(scale, offset, std::span<const uint8_t>(row.data(), dim), L,
                                     std::span<const int8_t>(reinterpret_cast<const int8_t*>(row.data() + dim), dim));
      norm_vals[r] = nv ? *nv : 0.0f;
    }
  }
  for (uint32_t id : row_ids) put_u32(out, id);
  for (float f : norm_vals) put_f32(out, f);
  return out;
}

Result<CellPostingView, VectorFormatError> parse_cell_posting_blob(std::span<const uint8_t> bytes) {
  auto bad = [](std::string m) { return unexpected(VectorFormatError{"malformed cell-posting blob: " + std::move(m)}); };
  if (bytes.size() < 32 || std::memcmp(bytes.data(), kCellPostingMagic, 23) != 0) return bad("bad magic or too short");
  Reader r(bytes, 23);
  CellPostingView v;
  uint8_t m = 0;
  r.u32(v.dim);
  r.u8(m);
  r.u32(v.n);
  auto metric = metric_from_metric_id(m);
  if (!metric) return bad(fmt::format("unknown metric id {}", m));
  v.metric = *metric;
  if (v.dim == 0) return bad("dimension 0");
  const uint64_t d = v.dim, n = v.n;
  const bool norms = v.metric != Metric::NegDot && n > 0;
  // Computed in 128 bits because 2 * d * n alone can pass 2^64 when both u32 fields are near their
  // maximum. The equality also ties d and n to the bytes present before any array is sized from
  // them.
  const UInt128 want = 32 + 8 * (UInt128)d + (2 * (UInt128)d + 4 + (norms ? 4 : 0)) * n;
  if (want != bytes.size()) return bad("length disagrees with the header");
  r.f32s(d, v.scale);
  r.f32s(d, v.offset);
  uint64_t at = 0;
  r.take(2 * d * n, at);
  // The view borrows the codes from `bytes`, which must outlive it; the other arrays are copied
  // out.
  v.rows = bytes.subspan(at, 2 * d * n);
  v.row_ids.resize(n);
  for (auto& id : v.row_ids) r.u32(id);
  if (norms) r.f32s(n, v.norms);
  return v;
}

BResult<void> CellPostingBuilder::register_column(VectorConfig config) {
  for (const auto& c : columns_)
    if (c.config.name == config.name) return unexpected(BuildError::duplicate_logical_name(config.name));
  // The position in columns_ is the column id that add() expects, so columns must be registered
  // before their rows arrive.
  columns_.push_back(Column{std::move(config), {}, {}, 0});
  return {};
}

BResult<void> CellPostingBuilder::add(uint32_t column_id, std::span<const float> vector) {
  if (column_id >= columns_.size()) return unexpected(build_schema(fmt::format("column id {}", column_id)));
  Column& c = columns_[column_id];
  if (vector.size() != c.config.dim)
    return unexpected(BuildError::vector_dim_mismatch(c.config.name, c.config.dim, vector.size()));
  // Stopping here keeps the ids at 4294967294 or below and the row count within the header's u32.
  if (c.next_row == UINT32_MAX) return unexpected(build_schema("cell posting holds 4294967295 rows"));
  c.row_ids.push_back(c.next_row++);
  c.values.insert(c.values.end(), vector.begin(), vector.end());
  return {};
}

BResult<std::vector<uint8_t>> CellPostingBuilder::finish() && {
  if (columns_.empty()) return std::vector<uint8_t>{};
  // Several columns can be registered and filled; the limit of one is enforced only here.
  if (columns_.size() > 1) return unexpected(build_schema("cell posting superfile supports exactly one vector column"));
  const Column& c = columns_[0];
  auto blob = encode_blob(c.config.metric, c.config.dim, c.row_ids, c.values, c.config.codec);
  if (!blob) return unexpected(build_schema(blob.error()));
  return std::move(*blob);
}

}  // namespace korvel::superfile::vector
