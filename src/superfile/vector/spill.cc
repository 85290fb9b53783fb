#include "superfile/vector/spill.h"

#include <fmt/format.h>

#include <cstring>

#include "utils/le_bytes.h"

namespace korvel::superfile::vector {

namespace {

constexpr size_t kSpillBuffer = 1 << 20;
// A drain keeps a cell spill open for every cell of its grid at once: hundreds of 1 MiB
// buffers would outweigh the rows in memory. Quantiser records are rare.
constexpr size_t kCellRowsBuffer = 128 << 10;
constexpr size_t kCellQuantsBuffer = 16 << 10;
constexpr size_t kReadBuffer = 8192;
constexpr uint64_t kRowHead = 29;

bool uses_quantiser(RerankCodec c) {
  return c == RerankCodec::Sq8Residual || c == RerankCodec::Sq8FixedResidual || c == RerankCodec::Sq16Adaptive;
}
bool is_sq16_family(RerankCodec c) { return c == RerankCodec::Sq16 || c == RerankCodec::Sq16Adaptive; }

}  // namespace

// ---------------------------------------------------------------- full-precision spill

BResult<SpillWriter> SpillWriter::create(const std::filesystem::path& path) {
  KORVEL_BTRY_IO_ASSIGN(auto w, ScratchWriter::create(path, kSpillBuffer));
  SpillWriter s;
  s.w_ = std::move(w);
  return s;
}

BResult<void> SpillWriter::write_all(std::span<const uint8_t> bytes) {
  KORVEL_BTRY_IO(w_.write(bytes));
  return {};
}

BResult<void> SpillWriter::write_vec(std::span<const float> values) {
  // f32 values are little-endian in memory on every machine this builds for.
  return write_all(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(values.data()), values.size() * 4));
}

BResult<std::filesystem::path> SpillWriter::finish() && {
  // No sync: the spill is scratch, read back by this build only and removed with it.
  KORVEL_BTRY_IO(w_.flush());
  auto path = w_.path();
  KORVEL_BTRY_IO(w_.close());
  return path;
}

BResult<std::unique_ptr<MmapVectorSource>> MmapVectorSource::open(const std::filesystem::path& path, uint64_t dim,
                                                                  uint64_t chunk_rows) {
  if (dim > (uint64_t(1) << 61)) return unexpected(build_invariant("dim * 4 overflows usize — dim > 2^29 is nonsense"));
  KORVEL_BTRY_IO_ASSIGN(uint64_t len, utils::file_length(path.string()));
  const uint64_t row = 4 * dim;
  if ((row == 0 && len > 0) || (row > 0 && len % row != 0))
    return unexpected(build_io(IoError::invalid_data(
        fmt::format("spill file length {} is not a multiple of row size {} (dim={})", len, row, dim))));
  auto src = std::make_unique<MmapVectorSource>();
  KORVEL_BTRY_IO_ASSIGN(src->map_, utils::MappedFile::open(path.string()));
  src->dim_ = dim == 0 ? 1 : dim;
  src->chunk_rows_ = chunk_rows == 0 ? 1 : chunk_rows;
  src->total_ = row == 0 ? 0 : src->map_.bytes().size() / row;
  return src;
}

std::optional<std::span<const float>> MmapVectorSource::next_chunk() {
  if (cursor_ >= total_) return std::nullopt;
  const uint64_t take = std::min(chunk_rows_, total_ - cursor_);
  const uint8_t* p = map_.bytes().data() + cursor_ * dim_ * 4;
  cursor_ += take;
  return std::span<const float>(reinterpret_cast<const float*>(p), take * dim_);
}

std::optional<std::span<const float>> InMemoryVectorSource::next_chunk() {
  const uint64_t total = n_rows();
  if (cursor_ >= total) return std::nullopt;
  const uint64_t take = std::min(chunk_rows_, total - cursor_);
  std::span<const float> s(data_->data() + cursor_ * dim_, take * dim_);
  cursor_ += take;
  return s;
}

// ---------------------------------------------------------------- cell spills

Result<SpillShape, IoError> spill_shape_from_checkpoint(uint32_t cell_id, uint64_t dim, uint64_t rabitq_len,
                                                        uint32_t n_rows, uint32_t n_quants, uint64_t codec_id) {
  auto c = rerank_codec_from_id(codec_id);
  if (!c || *c == RerankCodec::Fp32 || *c == RerankCodec::RabitqOnly)
    return unexpected(IoError::invalid_data(fmt::format("cell {}: checkpoint has unknown codec id {}", cell_id, codec_id)));
  return SpillShape{dim, rabitq_len, n_rows, n_quants, *c};
}

uint64_t spill_rerank_bytes(std::optional<RerankCodec> codec, uint64_t dim) {
  if (!codec) return 0;
  return rerank_row_bytes(*codec, dim);
}

std::filesystem::path cell_rows_path(const std::filesystem::path& dir, uint32_t cell_id) {
  return dir / fmt::format("cell-{}.rows", cell_id);
}
std::filesystem::path cell_quants_path(const std::filesystem::path& dir, uint32_t cell_id) {
  return dir / fmt::format("cell-{}.quants", cell_id);
}

BResult<MaterializedRowSpillWriter> MaterializedRowSpillWriter::create(const std::filesystem::path& dir,
                                                                       uint32_t cell_id, uint64_t dim,
                                                                       uint64_t rabitq_len) {
  MaterializedRowSpillWriter w;
  w.rows_path_ = cell_rows_path(dir, cell_id);
  w.quants_path_ = cell_quants_path(dir, cell_id);
  KORVEL_BTRY_IO_ASSIGN(w.rows_, ScratchWriter::create(w.rows_path_, kCellRowsBuffer));
  KORVEL_BTRY_IO_ASSIGN(w.quants_, ScratchWriter::create(w.quants_path_, kCellQuantsBuffer));
  w.dim_ = dim;
  w.rabitq_len_ = rabitq_len;
  return w;
}

BResult<MaterializedRowSpillWriter> MaterializedRowSpillWriter::resume(const std::filesystem::path& dir,
                                                                       uint32_t cell_id, const SpillShape& saved) {
  MaterializedRowSpillWriter w;
  w.rows_path_ = cell_rows_path(dir, cell_id);
  w.quants_path_ = cell_quants_path(dir, cell_id);
  const uint64_t R = spill_rerank_bytes(saved.codec, saved.dim);
  const uint64_t rows_len = (saved.rabitq_len + R + kRowHead) * uint64_t(saved.n_rows);
  const uint64_t quants_len = saved.dim * uint64_t(saved.n_quants) * 8;
  auto reopen = [](const std::filesystem::path& p, uint64_t want, size_t buffer) -> BResult<ScratchWriter> {
    KORVEL_BTRY_IO_ASSIGN(auto f, ScratchWriter::open_append(p, buffer));
    KORVEL_BTRY_IO_ASSIGN(uint64_t have, f.file_len());
    if (have < want)
      return unexpected(build_io(IoError{IoError::Kind::UnexpectedEof,
                                         fmt::format("spill {} holds {} bytes, checkpoint promises {}", p.string(),
                                                     have, want)}));
    KORVEL_BTRY_IO(f.set_len(want));
    return f;
  };
  KORVEL_TRY_ASSIGN(w.rows_, reopen(w.rows_path_, rows_len, kCellRowsBuffer));
  KORVEL_TRY_ASSIGN(w.quants_, reopen(w.quants_path_, quants_len, kCellQuantsBuffer));
  w.dim_ = saved.dim;
  w.rabitq_len_ = saved.rabitq_len;
  w.n_rows_ = saved.n_rows;
  w.n_quants_ = saved.n_quants;
  w.codec_ = saved.codec;
  return w;
}

BResult<void> MaterializedRowSpillWriter::append(const MaterializedIvfRow& row) {
  const EncodedCellRow& e = row.row;
  if (codec_ && *codec_ != e.codec) return unexpected(build_schema("drain spill cannot mix rerank codecs"));
  const RerankCodec codec = e.codec;
  if (codec == RerankCodec::Fp32 || codec == RerankCodec::RabitqOnly)
    return unexpected(build_invariant("spilled row uses a quantized-rerank codec"));
  const uint64_t d = dim_;
  const bool sq16 = is_sq16_family(codec);
  const uint64_t want_codes = sq16 ? 2 * d : d;
  const uint64_t want_res = sq16 ? 0 : d;
  const uint64_t want_ruler = uses_quantiser(codec) ? d : 0;
  const uint64_t scale_len = e.scale ? e.scale->size() : 0;
  const uint64_t offset_len = e.offset ? e.offset->size() : 0;
  if (e.codes.size() != want_codes || e.residuals.size() != want_res || row.rabitq.size() != rabitq_len_ ||
      scale_len != want_ruler || offset_len != want_ruler)
    return unexpected(build_io(IoError::invalid_data(fmt::format(
        "drain spill: row shape mismatch (codes {}, residuals {}, rabitq {}, scale {}, offset {}) vs expected dim {} / "
        "rabitq {} / codec {}",
        e.codes.size(), e.residuals.size(), row.rabitq.size(), scale_len, offset_len, d, rabitq_len_,
        rerank_codec_name(codec)))));
  if (n_rows_ == UINT32_MAX) return unexpected(build_schema("drain spill holds 4294967295 rows"));

  uint32_t qidx = 0;
  if (uses_quantiser(codec)) {
    const auto key = std::make_pair(static_cast<const void*>(e.scale.get()), static_cast<const void*>(e.offset.get()));
    auto it = quant_index_.find(key);
    if (it == quant_index_.end()) {
      if (n_quants_ == UINT32_MAX) return unexpected(build_schema("drain spill holds 4294967295 quantizers"));
      std::vector<uint8_t> rec;
      rec.reserve(8 * d);
      for (float f : *e.scale) utils::le::put_f32(rec, f);
      for (float f : *e.offset) utils::le::put_f32(rec, f);
      KORVEL_BTRY_IO(quants_.write(rec));
      qidx = n_quants_++;
      quant_index_.emplace(key, std::make_pair(qidx, std::make_pair(e.scale, e.offset)));
    } else {
      qidx = it->second.first;
    }
  }
  std::vector<uint8_t> rec;
  rec.reserve(kRowHead + rabitq_len_ + 2 * d);
  utils::le::put_u128(rec, row.stable_id);
  utils::le::put_u32(rec, row.local_row_id);
  utils::le::put_u32(rec, qidx);
  utils::le::put_u8(rec, e.norm_sq ? 1 : 0);
  utils::le::put_f32(rec, e.norm_sq.value_or(0.0f));
  utils::le::put_bytes(rec, row.rabitq);
  utils::le::put_bytes(rec, e.codes);
  utils::le::put_bytes(rec, e.residuals);
  KORVEL_BTRY_IO(rows_.write(rec));
  codec_ = codec;
  ++n_rows_;
  return {};
}

BResult<SpillShape> MaterializedRowSpillWriter::sync() {
  KORVEL_BTRY_IO(rows_.sync());
  KORVEL_BTRY_IO(quants_.sync());
  if (!codec_) return unexpected(build_invariant("checkpoint of a spill without rows"));
  return SpillShape{dim_, rabitq_len_, n_rows_, n_quants_, *codec_};
}

BResult<SpilledCellRows> MaterializedRowSpillWriter::finish() && {
  KORVEL_BTRY_IO(rows_.close());
  KORVEL_BTRY_IO(quants_.close());
  if (!codec_) return unexpected(build_invariant("finished spill contains at least one row"));
  quant_index_.clear();
  return SpilledCellRows{rows_path_, quants_path_, dim_, rabitq_len_, n_rows_, n_quants_, *codec_};
}

BResult<MaterializedRowSpillReader> SpilledCellRows::reader() const {
  MaterializedRowSpillReader r;
  {
    KORVEL_BTRY_IO_ASSIGN(auto q, utils::BufferedFileReader::open(quants_path.string(), kReadBuffer));
    std::vector<uint8_t> buf(4 * dim);
    auto read_list = [&](std::shared_ptr<const std::vector<float>>& out) -> BResult<void> {
      size_t partial = 0;
      KORVEL_BTRY_IO_ASSIGN(bool ok, q.read_exact(buf.data(), buf.size(), &partial));
      if (!ok && !buf.empty())
        return unexpected(build_io(IoError{IoError::Kind::UnexpectedEof,
                                           "failed to fill whole buffer: " + quants_path.string()}));
      auto v = std::make_shared<std::vector<float>>(dim);
      std::memcpy(v->data(), buf.data(), buf.size());
      out = std::move(v);
      return {};
    };
    r.quants_.reserve(n_quants);
    for (uint32_t i = 0; i < n_quants; ++i) {
      std::shared_ptr<const std::vector<float>> s, o;
      KORVEL_TRY(read_list(s));
      KORVEL_TRY(read_list(o));
      r.quants_.emplace_back(std::move(s), std::move(o));
    }
  }
  KORVEL_BTRY_IO_ASSIGN(r.rows_, utils::BufferedFileReader::open(rows_path.string(), kReadBuffer));
  r.dim_ = dim;
  r.rabitq_len_ = rabitq_len;
  r.remaining_ = n_rows;
  r.codec_ = codec;
  return r;
}

BResult<std::vector<MaterializedIvfRow>> MaterializedRowSpillReader::next_chunk(uint64_t max_rows) {
  const uint64_t take = std::min<uint64_t>(std::max<uint64_t>(max_rows, 1), remaining_);
  std::vector<MaterializedIvfRow> out;
  if (take == 0) return out;
  const RerankCodecOps* ops = cold_path_ops(codec_);
  if (ops == nullptr) return unexpected(build_invariant("spilled row uses a quantized-rerank codec"));
  const uint64_t R = spill_rerank_bytes(codec_, dim_);
  std::vector<uint8_t> rec(kRowHead + rabitq_len_ + R);
  static const auto empty = std::make_shared<const std::vector<float>>();
  out.reserve(take);
  for (uint64_t i = 0; i < take; ++i) {
    KORVEL_BTRY_IO_ASSIGN(bool ok, rows_.read_exact(rec.data(), rec.size()));
    if (!ok) return unexpected(build_io(IoError{IoError::Kind::UnexpectedEof, "failed to fill whole buffer: drain spill rows"}));
    utils::le::Reader rd(rec);
    MaterializedIvfRow m;
    uint32_t qidx = 0, normbits = 0;
    uint8_t flag = 0;
    rd.u128v(m.stable_id);
    rd.u32(m.local_row_id);
    rd.u32(qidx);
    rd.u8(flag);
    rd.u32(normbits);
    m.row.stable_id = m.stable_id;
    m.row.codec = codec_;
    if (uses_quantiser(codec_)) {
      if (qidx >= quants_.size())
        return unexpected(build_io(IoError::invalid_data(
            fmt::format("drain spill: quantizer index {} out of range ({} entries)", qidx, quants_.size()))));
      m.row.scale = quants_[qidx].first;
      m.row.offset = quants_[qidx].second;
    } else {
      m.row.scale = empty;
      m.row.offset = empty;
    }
    if (flag != 0) {
      float f;
      std::memcpy(&f, &normbits, 4);
      m.row.norm_sq = f;
    }
    m.rabitq.assign(rec.begin() + kRowHead, rec.begin() + kRowHead + rabitq_len_);
    std::span<const uint8_t> rerank(rec.data() + kRowHead + rabitq_len_, R);
    KORVEL_BTRY_VEC_ASSIGN(auto parsed, ops->parse_materialized_row(rerank, dim_, {}, {}, false));
    m.row.codes = std::move(parsed.codes);
    m.row.residuals = std::move(parsed.residuals);
    out.push_back(std::move(m));
  }
  remaining_ -= uint32_t(take);
  return out;
}

}  // namespace korvel::superfile::vector
