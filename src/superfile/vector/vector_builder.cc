/*
 * Takes vectors row by row and finally writes one region: a head with an entry per column, the
 * subsections in column order, then a checksum. add passes each row through optional normalisation
 * and the sample to keep_row, which holds it in memory or a spill file. finish_to builds each
 * column's subsection, or takes its prebuilt one, and can fill the head only once all lengths are
 * known.
 */
#include "superfile/vector/vector_builder.h"

#include <fmt/format.h>

#include <cmath>

#include "superfile/vector/subsection_build.h"
#include "superfile/vector/vector_region.h"
#include "utils/vocab/vector_dim.h"

namespace korvel::superfile::vector {

BResult<uint32_t> VectorBuilder::register_column(VectorConfig config) {
  const std::string& name = config.name;
  if (name.find('\x1F') != std::string::npos)
    return unexpected(BuildError::reserved_separator_in_column_name(name));
  if (name.size() > 3 && name.compare(0, 4, "krv.") == 0)
    return unexpected(BuildError::reserved_prefix_in_column_name(name));
  if (!vocab::vector_dim_in_range(config.dim)) return unexpected(BuildError::vector_dim_out_of_range(name, config.dim));
  for (const auto& c : columns_)
    if (c.config.name == name) return unexpected(BuildError::duplicate_column_name(name));
  if ((config.codec == RerankCodec::Sq8FixedResidual || config.codec == RerankCodec::Sq16) &&
      config.metric != Metric::Cosine)
    return unexpected(build_schema(fmt::format("vector index {}: codec {} supports cosine metric only", vector::quoted(name),
                                               rerank_codec_name(config.codec))));
  if (columns_.size() >= UINT32_MAX) return unexpected(build_schema("too many vector columns"));
  columns_.emplace_back(std::move(config), spill_budget_);
  return uint32_t(columns_.size() - 1);
}

BResult<void> VectorBuilder::add(uint32_t column, std::span<const float> values) {
  if (column >= columns_.size())
    return unexpected(build_schema(fmt::format("(unregistered vector column_id {})", column)));
  ColumnState& col = columns_[column];
  const uint64_t d = col.config.dim;
  if (values.size() != d) return unexpected(BuildError::vector_dim_mismatch(col.config.name, d, values.size()));
  // row_count is 32 bits wide, so the row that would wrap it to 0 is refused before anything
  // changes.
  if (col.row_count == UINT32_MAX)
    return unexpected(build_schema(fmt::format("vector index {}: more than 4294967295 rows", vector::quoted(col.config.name))));
  std::span<const float> row = values;
  if (col.config.metric == Metric::Cosine) {
    col.normalised.assign(values.begin(), values.end());
    float ss = 0;
    for (float x : col.normalised) ss = ss + x * x;
    const float norm = std::sqrt(ss);
    // A zero, subnormal, infinite or NaN norm leaves the row as it came. Otherwise (3, 4) has ss
    // 25 and norm 5 and becomes about (0.6, 0.8).
    if (std::isnormal(norm)) {
      const float inv = 1.0f / norm;
      for (float& x : col.normalised) x = x * inv;
    }
    row = col.normalised;
  }
  col.sample.update(row);
  KORVEL_TRY(keep_row(column, col, row));
  col.row_count += 1;
  return {};
}

BResult<void> VectorBuilder::keep_row(uint32_t id, ColumnState& col, std::span<const float> row) {
  if (col.spill) return col.spill->write_vec(row);
  const uint64_t d = col.config.dim;
  // The budget is in bytes, four per value, and counts the new row. At 768 values a row takes 3072
  // bytes, so the default budget holds 87381 rows and the next one starts the spill.
  if (4 * (col.rows.size() + d) <= col.spill_budget) {
    col.rows.insert(col.rows.end(), row.begin(), row.end());
    return {};
  }
  KORVEL_TRY_ASSIGN(auto dir, scratch_.path());
  scratch_seen_ = dir;
  KORVEL_TRY_ASSIGN(auto w, SpillWriter::create(dir / fmt::format("korvel_input_spill_col{}.bin", id)));
  // Held rows go first and the new one after them, which keeps the file in the order of the add
  // calls. col.spill is set only after both writes succeed.
  KORVEL_TRY(w.write_all(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(col.rows.data()),
                                                  4 * col.rows.size())));
  KORVEL_TRY(w.write_vec(row));
  // Swapping with an empty vector gives the memory back; clear would keep the capacity.
  std::vector<float>().swap(col.rows);
  col.spill.emplace(std::move(w));
  return {};
}

BResult<void> VectorBuilder::set_prebuilt_subsection(uint32_t column, MergedIvfSubsection sub) {
  if (column >= columns_.size())
    return unexpected(build_schema(fmt::format("(unregistered vector column_id {})", column)));
  ColumnState& col = columns_[column];
  if (sub.codec != col.config.codec)
    return unexpected(build_schema(fmt::format("prebuilt subsection codec {} does not match destination codec {}",
                                               rerank_codec_name(sub.codec), rerank_codec_name(col.config.codec))));
  col.row_count = sub.n_docs;
  SubsectionBytes sb;
  sb.length = sub.bytes.size();
  sb.bytes = std::move(sub.bytes);
  sb.n_clusters = sub.n_clusters;
  sb.centroids_offset = sub.centroids_offset;
  sb.codec_meta_off = sub.codec_meta_off;
  sb.codec_meta_len = sub.codec_meta_len;
  col.prebuilt = std::move(sb);
  return {};
}

std::optional<std::filesystem::path> VectorBuilder::scratch_path() const { return scratch_seen_; }

BResult<void> VectorBuilder::finish_to(ByteSink& writer) && {
  // Declared before subs, so it is destroyed after them, on success and on each early return.
  struct Cleanup {
    ScratchDir& s;
    ~Cleanup() { s.remove(); }
  } cleanup{scratch_};

  // The longest column sets the document count: 100 and 80 rows give 100. This must run before the
  // columns are moved from below.
  uint64_t n_docs = 0;
  for (const auto& c : columns_) n_docs = std::max<uint64_t>(n_docs, c.row_count);
  std::filesystem::path dir;
  if (!columns_.empty()) {
    KORVEL_TRY_ASSIGN(dir, scratch_.path());
    scratch_seen_ = dir;
  }

  std::vector<VectorConfig> configs;
  std::vector<SubsectionBytes> subs;
  subs.reserve(columns_.size());
  for (size_t i = 0; i < columns_.size(); ++i) {
    ColumnState& col = columns_[i];
    configs.push_back(col.config);
    if (col.prebuilt) {
      subs.push_back(std::move(*col.prebuilt));
    } else {
      KORVEL_TRY_ASSIGN(auto sb, build_subsection_streaming(uint32_t(i), std::move(col), dir));
      subs.push_back(std::move(sb));
    }
    col.rows = {};
    col.spill.reset();
    col.prebuilt.reset();
  }

  const uint64_t n = subs.size();
  std::vector<RegionColumnEntry> entries(n);
  // The first subsection follows the head directly, so this sum must equal the length of what
  // encode_region_head_v1 returns. Lengths 1000 and 500 place the second subsection 1000 bytes
  // after the first.
  uint64_t offset = kRegionHeaderLen + kRegionV1EntryLen * n + 4;
  for (uint64_t i = 0; i < n; ++i) {
    const VectorConfig& cfg = configs[i];
    const SubsectionBytes& sb = subs[i];
    if (sb.n_clusters > UINT32_MAX || sb.codec_meta_off > UINT32_MAX || sb.codec_meta_len > UINT32_MAX)
      return unexpected(build_schema(fmt::format("vector index {}: subsection fields exceed 32 bits", vector::quoted(cfg.name))));
    RegionColumnEntry& e = entries[i];
    e.column_id = uint32_t(i);
    e.dim = uint32_t(cfg.dim);
    e.n_clusters = uint32_t(sb.n_clusters);
    e.metric_id = metric_id(cfg.metric);
    e.rot_seed = cfg.seed;
    e.offset = offset;
    e.length = sb.length;
    // Shifted to count from the region's start, whereas codec_meta_off is passed on unshifted.
    e.centroids_at = offset + sb.centroids_offset;
    e.centroid_row_bytes = uint32_t(cfg.dim * 4);
    e.codec_id = rerank_codec_id(cfg.codec);
    e.codec_meta_off = uint32_t(sb.codec_meta_off);
    e.codec_meta_len = uint32_t(sb.codec_meta_len);
    offset += sb.length;
  }
  CrcWriter crc(writer);
  KORVEL_BTRY_IO(crc.write(encode_region_head_v1(n_docs, entries)));
  for (auto& sb : subs) {
    KORVEL_TRY(sb.write_to(crc));
    sb = SubsectionBytes{};
  }
  const uint32_t v = crc.crc();
  const uint8_t tail[4] = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
  // Goes to writer, not crc: the checksum covers the head and the subsections but not itself, and
  // is stored low byte first.
  KORVEL_BTRY_IO(writer.write(tail));
  return {};
}

}  // namespace korvel::superfile::vector
