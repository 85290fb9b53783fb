/*
 * Holds a build's rows in scratch files or flat arrays instead of as separate objects.
 * Full-precision vectors go out through SpillWriter and come back in chunks from a memory map.
 * Encoded rows go to two files per cell: fixed-length records, and the rulers (scale and offset
 * lists) that the records name by index. MaterializedRowSpillWriter appends to both, sync() and
 * resume() carry it over a restart, and finish() gives the SpilledCellRows whose reader() loads
 * the rulers and then hands out blocks of rows. FlatIvfRows and CellCodeRows keep encoded rows in
 * memory, also with rulers by index.
 */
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
constexpr uint64_t kRowHead = SpillRowBlock::kHead;

// Codecs whose rows decode with a ruler of dim scales and dim offsets. append_fields requires both
// lists for these and refuses them for the others.
bool uses_quantiser(RerankCodec c) {
  return c == RerankCodec::Sq8Residual || c == RerankCodec::Sq8FixedResidual || c == RerankCodec::Sq16Adaptive;
}
// These codecs keep all 2 * dim rerank bytes in codes and have no residuals; the other quantised
// ones split them into dim bytes of each, so the row length is the same.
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
  // A dim of 0 is accepted for an empty file only, and testing it first keeps the remainder from
  // dividing by zero. With dim 3 a row is 12 bytes, so 36 bytes are 3 rows and 40 are an error.
  if ((row == 0 && len > 0) || (row > 0 && len % row != 0))
    return unexpected(build_io(IoError::invalid_data(
        fmt::format("spill file length {} is not a multiple of row size {} (dim={})", len, row, dim))));
  auto src = std::make_unique<MmapVectorSource>();
  KORVEL_BTRY_IO_ASSIGN(src->map_, utils::MappedFile::open(path.string()));
  src->dim_ = dim == 0 ? 1 : dim;
  // A chunk size of 0 would make next_chunk return empty spans forever without moving the cursor.
  src->chunk_rows_ = chunk_rows == 0 ? 1 : chunk_rows;
  src->total_ = row == 0 ? 0 : src->map_.bytes().size() / row;
  return src;
}

// Returns a view into the map, valid for as long as this source keeps it open. With 250 rows and
// chunks of 100 the calls give 100, 100 and 50 rows, then nothing.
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

// ---------------------------------------------------------------- flat rows

void FlatIvfRows::reserve(size_t n) {
  ids.reserve(n);
  local_ids.reserve(n);
  clusters.reserve(n);
  codecs.reserve(n);
  ruler.reserve(n);
  rabitq.reserve(n * rabitq_len);
  // A rerank row is 2 * dim bytes under whichever codec, so row i is found at i * 2 * dim even
  // when codecs are mixed.
  rerank.reserve(n * 2 * dim);
}

// Appends row i of `from`, which must have the same dim and rabitq_len, since the byte strides are
// taken from this object. The ruler itself is not copied: ruler_shift is where the rulers of
// `from` begin in this object's list, so with a shift of 3 a row on ruler 1 is stored with 4.
void FlatIvfRows::push_row(const FlatIvfRows& from, size_t i, uint32_t ruler_shift) {
  ids.push_back(from.ids[i]);
  local_ids.push_back(from.local_ids[i]);
  clusters.push_back(from.cluster_of(i));
  codecs.push_back(from.codecs[i]);
  ruler.push_back(from.ruler[i] + ruler_shift);
  // Sized copies: the byte lengths are fixed, and an insert of a range costs more.
  const size_t a = rabitq.size(), b = rerank.size();
  rabitq.resize(a + rabitq_len);
  if (rabitq_len) std::memcpy(rabitq.data() + a, from.rabitq.data() + i * rabitq_len, rabitq_len);
  rerank.resize(b + 2 * dim);
  std::memcpy(rerank.data() + b, from.rerank.data() + i * 2 * dim, 2 * dim);
}

// Compacts the rows in place and keeps their order; `keep` needs an entry for each row. Marks of
// 1, 0, 1 move row 2 into slot 1 and cut the arrays to 2 rows. The ruler list is left alone, even
// where no row uses an entry any more, so the stored indexes stay valid.
void FlatIvfRows::keep(const std::vector<bool>& keep) {
  const uint64_t R = 2 * dim;
  size_t w = 0;
  for (size_t i = 0; i < size(); ++i) {
    if (!keep[i]) continue;
    if (w != i) {
      ids[w] = ids[i];
      local_ids[w] = local_ids[i];
      // clusters may hold fewer entries than there are rows, so both this copy and the final
      // resize are limited to what it has.
      if (i < clusters.size()) clusters[w] = clusters[i];
      codecs[w] = codecs[i];
      ruler[w] = ruler[i];
      std::memmove(rabitq.data() + w * rabitq_len, rabitq.data() + i * rabitq_len, rabitq_len);
      std::memmove(rerank.data() + w * R, rerank.data() + i * R, R);
    }
    ++w;
  }
  ids.resize(w);
  local_ids.resize(w);
  clusters.resize(std::min(clusters.size(), w));
  codecs.resize(w);
  ruler.resize(w);
  rabitq.resize(w * rabitq_len);
  rerank.resize(w * R);
}

// Picks may repeat or come in any order. The whole ruler list is taken over, which is why the rows
// keep their indexes with a shift of 0.
FlatIvfRows FlatIvfRows::select(std::span<const size_t> picks) const {
  FlatIvfRows out;
  out.dim = dim;
  out.rabitq_len = rabitq_len;
  out.rulers = rulers;
  out.reserve(picks.size());
  for (size_t i : picks) out.push_row(*this, i, 0);
  return out;
}

VResult<void> FlatIvfRows::decode_into(size_t i, std::span<float> out) const {
  const RerankCodecOps* ops = cold_path_ops(codecs[i]);
  if (ops == nullptr) return unexpected(VectorError::invariant("encoded row uses a quantized-rerank codec"));
  std::fill(out.begin(), out.end(), 0.0f);
  const auto& [s, o] = ruler_of(i);
  std::span<const float> scale, offset;
  if (s) scale = *s;
  if (o) offset = *o;
  return ops->dequantize_row_into(codes(i), residuals(i), dim, scale, offset, out);
}

// Copies the ruler's shared pointers into `out`, so the row shares in their ownership, unlike one
// from view_into.
void FlatIvfRows::materialize_into(size_t i, MaterializedIvfRow& out) const {
  // Rows of one cluster share their ruler: the reference counts move only between them.
  // (A borrowed pointer, with no owner, is replaced even when it points alike.)
  const auto& [scale, offset] = ruler_of(i);
  if (out.row.scale != scale || out.row.scale.use_count() == 0) out.row.scale = scale;
  if (out.row.offset != offset || out.row.offset.use_count() == 0) out.row.offset = offset;
  fill_into(i, out);
}

void FlatIvfRows::fill_into(size_t i, MaterializedIvfRow& out) const {
  out.stable_id = ids[i];
  out.local_row_id = local_ids[i];
  out.aux_row = cluster_of(i);
  const auto code = rabitq_of(i), c = codes(i), r = residuals(i);
  out.rabitq.assign(code.begin(), code.end());
  EncodedCellRow& e = out.row;
  e.stable_id = ids[i];
  e.codec = codecs[i];
  // Flat rows carry no norm, and a reused `out` could still hold that of an earlier row.
  e.norm_sq.reset();
  e.codes.assign(c.begin(), c.end());
  e.residuals.assign(r.begin(), r.end());
}

// The scale and offset in `out` are borrowed: they must not be read once the rulers held here are
// released. The code bytes are copied as in materialize_into.
void FlatIvfRows::view_into(size_t i, MaterializedIvfRow& out) const {
  // Pointers without an owner: copying or dropping them moves no reference count.
  const auto& [scale, offset] = ruler_of(i);
  out.row.scale = std::shared_ptr<const std::vector<float>>(std::shared_ptr<const void>(), scale.get());
  out.row.offset = std::shared_ptr<const std::vector<float>>(std::shared_ptr<const void>(), offset.get());
  fill_into(i, out);
}

// Flattens rows that may differ in codec but must agree with dim and with the first row's rabitq
// length. Rulers are told apart by address, not by content: rows sharing one pair of lists share
// one index, while equal lists at two addresses take two entries. Empty input sets nothing but
// dim.
VResult<FlatIvfRows> FlatIvfRows::from_rows(std::span<const MaterializedIvfRow> rows, uint64_t dim) {
  FlatIvfRows out;
  out.dim = dim;
  if (rows.empty()) return out;
  out.rabitq_len = rows.front().rabitq.size();
  out.reserve(rows.size());
  std::map<std::pair<const void*, const void*>, uint32_t> seen;
  for (const auto& r : rows) {
    const EncodedCellRow& e = r.row;
    // For dim 768, a row of the two Sq16 codecs needs 1536 code bytes and no residuals, and one of
    // another codec 768 of each.
    const uint64_t codes = e.codec == RerankCodec::Sq16 || e.codec == RerankCodec::Sq16Adaptive ? 2 * dim : dim;
    if (e.codes.size() != codes || e.residuals.size() != 2 * dim - codes || r.rabitq.size() != out.rabitq_len)
      return unexpected(VectorError::schema_mismatch(fmt::format(
          "materialized row shape (codes {}, residuals {}, rabitq {}) differs from dim {} / rabitq {} / codec {}",
          e.codes.size(), e.residuals.size(), r.rabitq.size(), dim, out.rabitq_len, rerank_codec_name(e.codec))));
    const auto key = std::make_pair(static_cast<const void*>(e.scale.get()), static_cast<const void*>(e.offset.get()));
    // The candidate index is the slot a new ruler is about to take: 0 for the first pair, 1 for
    // the next distinct one. A pair of null pointers gets an entry too.
    auto [it, fresh] = seen.try_emplace(key, uint32_t(out.rulers.size()));
    if (fresh) out.rulers.emplace_back(e.scale, e.offset);
    out.ids.push_back(r.stable_id);
    out.local_ids.push_back(r.local_row_id);
    out.clusters.push_back(r.aux_row);
    out.codecs.push_back(e.codec);
    out.ruler.push_back(it->second);
    out.rabitq.insert(out.rabitq.end(), r.rabitq.begin(), r.rabitq.end());
    out.rerank.insert(out.rerank.end(), e.codes.begin(), e.codes.end());
    out.rerank.insert(out.rerank.end(), e.residuals.begin(), e.residuals.end());
  }
  return out;
}

// ---------------------------------------------------------------- flat code rows

VResult<void> CellCodeRows::decode_into(size_t i, std::span<float> out) const {
  const RerankCodecOps* ops = cold_path_ops(codec);
  if (ops == nullptr) return unexpected(VectorError::invariant("encoded row uses a quantized-rerank codec"));
  const uint64_t R = 2 * dim, codes_len = is_sq16_family(codec) ? R : dim;
  const uint8_t* row = rerank.data() + i * R;
  std::span<const float> s, o;
  if (uses_quantiser(codec)) {
    // Rulers are laid end to end: with dim 768, index 2 covers values 1536 to 2303. from_rows
    // leaves these lists empty for codecs without a quantiser, hence the guard.
    s = std::span<const float>(scales).subspan(uint64_t(rulers[i]) * dim, dim);
    o = std::span<const float>(offsets).subspan(uint64_t(rulers[i]) * dim, dim);
  }
  return ops->dequantize_row_into({row, codes_len}, {row + codes_len, R - codes_len}, dim, s, o, out);
}

// Adds the rows of `more` behind these. An empty target takes everything over, codec and dim
// included; otherwise neither is compared, so the caller must pass rows of the same codec and dim.
void CellCodeRows::append(CellCodeRows&& more) {
  if (size() == 0 && scales.empty()) {
    *this = std::move(more);
    return;
  }
  // The incoming rulers land behind the present ones, so their indexes move up by the present
  // count: 12 scales at dim 4 are 3 rulers, and an incoming index 1 becomes 4.
  const uint32_t shift = dim == 0 ? 0 : uint32_t(scales.size() / dim);
  ids.insert(ids.end(), more.ids.begin(), more.ids.end());
  local_ids.insert(local_ids.end(), more.local_ids.begin(), more.local_ids.end());
  for (uint32_t r : more.rulers) rulers.push_back(r + shift);
  rerank.insert(rerank.end(), more.rerank.begin(), more.rerank.end());
  scales.insert(scales.end(), more.scales.begin(), more.scales.end());
  offsets.insert(offsets.end(), more.offsets.begin(), more.offsets.end());
}

// Flattens rows of a single codec, that of the first row; another one is an error, because the
// codec is stored once for the whole set. Unlike in FlatIvfRows, the ruler values are copied, so
// the result does not depend on the rows' lists.
VResult<CellCodeRows> CellCodeRows::from_rows(std::span<const MaterializedIvfRow> rows, uint64_t dim) {
  CellCodeRows out;
  out.dim = dim;
  if (rows.empty()) return out;
  out.codec = rows.front().row.codec;
  const bool with_rulers = uses_quantiser(out.codec);
  std::map<std::pair<const void*, const void*>, uint32_t> seen;
  out.ids.reserve(rows.size());
  out.local_ids.reserve(rows.size());
  out.rulers.reserve(rows.size());
  out.rerank.reserve(rows.size() * 2 * dim);
  for (const auto& r : rows) {
    const EncodedCellRow& e = r.row;
    if (e.codec != out.codec || e.codes.size() + e.residuals.size() != 2 * dim)
      return unexpected(VectorError::invariant("flat rows: a row of another codec or shape"));
    uint32_t ruler = 0;
    if (with_rulers) {
      if (!e.scale || !e.offset || e.scale->size() < dim || e.offset->size() < dim)
        return unexpected(VectorError::invariant("flat rows: a row without its ruler"));
      auto [it, fresh] = seen.emplace(std::make_pair(e.scale.get(), e.offset.get()), uint32_t(seen.size()));
      if (fresh) {
        // Exactly dim values are taken even from a longer list, as decode_into finds a ruler by
        // multiplying its index by dim.
        out.scales.insert(out.scales.end(), e.scale->begin(), e.scale->begin() + dim);
        out.offsets.insert(out.offsets.end(), e.offset->begin(), e.offset->begin() + dim);
      }
      ruler = it->second;
    }
    out.ids.push_back(r.stable_id);
    out.local_ids.push_back(r.local_row_id);
    out.rulers.push_back(ruler);
    out.rerank.insert(out.rerank.end(), e.codes.begin(), e.codes.end());
    out.rerank.insert(out.rerank.end(), e.residuals.begin(), e.residuals.end());
  }
  return out;
}

// ---------------------------------------------------------------- cell spills

Result<SpillShape, IoError> spill_shape_from_checkpoint(uint32_t cell_id, uint64_t dim, uint64_t rabitq_len,
                                                        uint32_t n_rows, uint32_t n_quants, uint64_t codec_id) {
  // Fp32 and RabitqOnly are refused here because append_fields accepts no rows of them.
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

// Reopens a cell's files at the state of a checkpoint taken by sync(). The ruler index starts out
// empty, so a ruler already in the file is written again under a new index when a later row uses
// it, while older rows keep theirs.
BResult<MaterializedRowSpillWriter> MaterializedRowSpillWriter::resume(const std::filesystem::path& dir,
                                                                       uint32_t cell_id, const SpillShape& saved) {
  MaterializedRowSpillWriter w;
  w.rows_path_ = cell_rows_path(dir, cell_id);
  w.quants_path_ = cell_quants_path(dir, cell_id);
  const uint64_t R = spill_rerank_bytes(saved.codec, saved.dim);
  // Both lengths follow from the counts because records have a fixed size: at dim 768 with 96
  // rabitq bytes a row takes 96 + 1536 + kRowHead, and 2 quantisers take 768 * 2 * 8 = 12288.
  const uint64_t rows_len = (saved.rabitq_len + R + kRowHead) * uint64_t(saved.n_rows);
  const uint64_t quants_len = saved.dim * uint64_t(saved.n_quants) * 8;
  auto reopen = [](const std::filesystem::path& p, uint64_t want, size_t buffer) -> BResult<ScratchWriter> {
    KORVEL_BTRY_IO_ASSIGN(auto f, ScratchWriter::open_append(p, buffer));
    KORVEL_BTRY_IO_ASSIGN(uint64_t have, f.file_len());
    if (have < want)
      return unexpected(build_io(IoError{IoError::Kind::UnexpectedEof,
                                         fmt::format("spill {} holds {} bytes, checkpoint promises {}", p.string(),
                                                     have, want)}));
    // Anything past the checkpoint is cut off: those rows are not in the saved counts, and
    // appending behind them would put later records at the wrong place.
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
  return append_fields({row.stable_id, row.aux_row, e.codec, &e.scale, &e.offset, e.norm_sq, row.rabitq, e.codes,
                        e.residuals});
}

BResult<void> MaterializedRowSpillWriter::append(const FlatIvfRows& rows, size_t i) {
  const auto& [scale, offset] = rows.ruler_of(i);
  return append_fields({rows.ids[i], rows.cluster_of(i), rows.codecs[i], &scale, &offset, std::nullopt,
                        rows.rabitq_of(i), rows.codes(i), rows.residuals(i)});
}

// Checks the row's shape before writing, so a mismatched row leaves both files and the counts as
// they were. A new ruler is written ahead of the row that names it. codec_ is set after the row is
// written, because sync() and finish() take it as the sign that a row exists.
BResult<void> MaterializedRowSpillWriter::append_fields(const Fields& row) {
  if (codec_ && *codec_ != row.codec) return unexpected(build_schema("drain spill cannot mix rerank codecs"));
  const RerankCodec codec = row.codec;
  if (codec == RerankCodec::Fp32 || codec == RerankCodec::RabitqOnly)
    return unexpected(build_invariant("spilled row uses a quantized-rerank codec"));
  const uint64_t d = dim_;
  const bool sq16 = is_sq16_family(codec);
  const uint64_t want_codes = sq16 ? 2 * d : d;
  const uint64_t want_res = sq16 ? 0 : d;
  const uint64_t want_ruler = uses_quantiser(codec) ? d : 0;
  const auto& scale = *row.scale;
  const auto& offset = *row.offset;
  // A null ruler and an empty list both count as length 0, so rows read back from a spill, which
  // carry an empty list when their codec has no quantiser, can be appended again.
  const uint64_t scale_len = scale ? scale->size() : 0;
  const uint64_t offset_len = offset ? offset->size() : 0;
  if (row.codes.size() != want_codes || row.residuals.size() != want_res || row.rabitq.size() != rabitq_len_ ||
      scale_len != want_ruler || offset_len != want_ruler)
    return unexpected(build_io(IoError::invalid_data(fmt::format(
        "drain spill: row shape mismatch (codes {}, residuals {}, rabitq {}, scale {}, offset {}) vs expected dim {} / "
        "rabitq {} / codec {}",
        row.codes.size(), row.residuals.size(), row.rabitq.size(), scale_len, offset_len, d, rabitq_len_,
        rerank_codec_name(codec)))));
  if (n_rows_ == UINT32_MAX) return unexpected(build_schema("drain spill holds 4294967295 rows"));

  uint32_t qidx = 0;
  if (uses_quantiser(codec)) {
    const auto key = std::make_pair(static_cast<const void*>(scale.get()), static_cast<const void*>(offset.get()));
    auto it = quant_index_.find(key);
    if (it == quant_index_.end()) {
      if (n_quants_ == UINT32_MAX) return unexpected(build_schema("drain spill holds 4294967295 quantizers"));
      std::vector<uint8_t> rec;
      rec.reserve(8 * d);
      for (float f : *scale) utils::le::put_f32(rec, f);
      for (float f : *offset) utils::le::put_f32(rec, f);
      KORVEL_BTRY_IO(quants_.write(rec));
      qidx = n_quants_++;
      // The map keeps the shared pointers as well as the addresses: while it owns a ruler, that
      // address cannot pass to another list and be mistaken for it. Borrowed pointers, as set by
      // view_into, give no such hold, so their lender must keep them alive until finish().
      quant_index_.emplace(key, std::make_pair(qidx, std::make_pair(scale, offset)));
    } else {
      qidx = it->second.first;
    }
  }
  // The record is laid out in place: one resize, then stores at fixed offsets.
  std::vector<uint8_t>& rec = rec_;
  rec.resize(kRowHead + row.rabitq.size() + row.codes.size() + row.residuals.size());
  uint8_t* p = rec.data();
  // The fields take 29 bytes: id at 0, cluster at 16, ruler index at 20, norm flag at 24 and norm
  // at 25. SpillRowBlock reads these same offsets, so the two must change together.
  utils::le::store_u128(p, row.stable_id);
  utils::le::store_u32(p + 16, row.cluster);
  utils::le::store_u32(p + 20, qidx);
  p[24] = row.norm_sq ? 1 : 0;
  utils::le::store_f32(p + 25, row.norm_sq.value_or(0.0f));
  p += kRowHead;
  auto put = [&p](std::span<const uint8_t> b) {
    if (!b.empty()) std::memcpy(p, b.data(), b.size());
    p += b.size();
  };
  put(row.rabitq);
  put(row.codes);
  put(row.residuals);
  KORVEL_BTRY_IO(rows_.write(rec));
  codec_ = codec;
  ++n_rows_;
  return {};
}

// Syncs both files before handing out the counts, so a checkpoint made from them does not promise
// bytes that resume() would then miss.
BResult<SpillShape> MaterializedRowSpillWriter::sync() {
  KORVEL_BTRY_IO(rows_.sync());
  KORVEL_BTRY_IO(quants_.sync());
  if (!codec_) return unexpected(build_invariant("checkpoint of a spill without rows"));
  return SpillShape{dim_, rabitq_len_, n_rows_, n_quants_, *codec_};
}

// Closes both files, then releases the rulers held by the index. A spill without rows is an error,
// because there is no codec to describe it.
BResult<SpilledCellRows> MaterializedRowSpillWriter::finish() && {
  KORVEL_BTRY_IO(rows_.close());
  KORVEL_BTRY_IO(quants_.close());
  if (!codec_) return unexpected(build_invariant("finished spill contains at least one row"));
  quant_index_.clear();
  return SpilledCellRows{rows_path_, quants_path_, dim_, rabitq_len_, n_rows_, n_quants_, *codec_};
}

// Loads all the rulers up front and opens the rows for streaming. The order, scale before offset
// and quantiser after quantiser, is the one append_fields wrote, so entry i of the list is the
// ruler with index i.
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
    auto quants = std::make_shared<std::vector<SpillRowBlock::Ruler>>();
    quants->reserve(n_quants);
    for (uint32_t i = 0; i < n_quants; ++i) {
      std::shared_ptr<const std::vector<float>> s, o;
      KORVEL_TRY(read_list(s));
      KORVEL_TRY(read_list(o));
      quants->emplace_back(std::move(s), std::move(o));
    }
    r.quants_ = std::move(quants);
  }
  KORVEL_BTRY_IO_ASSIGN(r.rows_, utils::BufferedFileReader::open(rows_path.string(), kReadBuffer));
  r.dim_ = dim;
  r.rabitq_len_ = rabitq_len;
  r.remaining_ = n_rows;
  r.codec_ = codec;
  return r;
}

UInt128 SpillRowBlock::stable_id(size_t i) const { return utils::le::load_u128(rec(i)); }
uint32_t SpillRowBlock::cluster(size_t i) const { return utils::le::load_u32(rec(i) + 16); }
uint32_t SpillRowBlock::ruler_of(size_t i) const { return utils::le::load_u32(rec(i) + 20); }

std::optional<float> SpillRowBlock::norm_sq(size_t i) const {
  if (rec(i)[24] == 0) return std::nullopt;
  float f;
  std::memcpy(&f, rec(i) + 25, 4);
  return f;
}

namespace {
// One static empty list lets scale() and offset() return a reference for codecs without a
// quantiser, and callers can dereference the pointer without a null test.
const std::shared_ptr<const std::vector<float>>& no_ruler() {
  static const auto empty = std::make_shared<const std::vector<float>>();
  return empty;
}
}  // namespace

const std::shared_ptr<const std::vector<float>>& SpillRowBlock::scale(size_t i) const {
  return with_rulers_ ? (*rulers_)[ruler_of(i)].first : no_ruler();
}
const std::shared_ptr<const std::vector<float>>& SpillRowBlock::offset(size_t i) const {
  return with_rulers_ ? (*rulers_)[ruler_of(i)].second : no_ruler();
}

// Refills `out` with the next rows and reuses its storage, so spans taken from its earlier
// contents are no longer valid. With 250 rows left and 100 asked for, the calls give 100, 100, 50
// and then 0 rows; a request for 0 is raised to 1, so that an empty block means the end.
BResult<void> MaterializedRowSpillReader::next_block(uint64_t max_rows, SpillRowBlock& out) {
  const uint64_t take = std::min<uint64_t>(std::max<uint64_t>(max_rows, 1), remaining_);
  if (cold_path_ops(codec_) == nullptr) return unexpected(build_invariant("spilled row uses a quantized-rerank codec"));
  const uint64_t R = spill_rerank_bytes(codec_, dim_);
  out.rulers_ = quants_;
  out.with_rulers_ = uses_quantiser(codec_);
  out.codec_ = codec_;
  out.rabitq_len_ = rabitq_len_;
  out.codes_len_ = is_sq16_family(codec_) ? R : R / 2;
  out.residuals_len_ = R - out.codes_len_;
  out.rec_len_ = kRowHead + rabitq_len_ + R;
  // Stays 0 until the bytes are in, so a failed read leaves an empty block and not the rows of the
  // earlier one.
  out.n_ = 0;
  if (take == 0) return {};
  out.bytes_.resize(take * out.rec_len_);
  KORVEL_BTRY_IO_ASSIGN(bool ok, rows_.read_exact(out.bytes_.data(), out.bytes_.size()));
  if (!ok) return unexpected(build_io(IoError{IoError::Kind::UnexpectedEof, "failed to fill whole buffer: drain spill rows"}));
  out.n_ = take;
  // Rulers are looked up without checks later: every index is checked here, once.
  if (uses_quantiser(codec_))
    for (size_t i = 0; i < take; ++i)
      if (const uint32_t q = out.ruler_of(i); q >= quants_->size())
        return unexpected(build_io(IoError::invalid_data(
            fmt::format("drain spill: quantizer index {} out of range ({} entries)", q, quants_->size()))));
  remaining_ -= uint32_t(take);
  return {};
}

// Copies a block into separate rows that own their bytes and share the rulers. Records do not
// store the local row id, so it comes back as 0.
BResult<std::vector<MaterializedIvfRow>> MaterializedRowSpillReader::next_chunk(uint64_t max_rows) {
  SpillRowBlock block;
  KORVEL_TRY(next_block(max_rows, block));
  std::vector<MaterializedIvfRow> out;
  out.reserve(block.size());
  for (size_t i = 0; i < block.size(); ++i) {
    MaterializedIvfRow& m = out.emplace_back();
    m.stable_id = block.stable_id(i);
    m.local_row_id = 0;
    m.aux_row = block.cluster(i);
    m.row.stable_id = m.stable_id;
    m.row.codec = codec_;
    m.row.scale = block.scale(i);
    m.row.offset = block.offset(i);
    m.row.norm_sq = block.norm_sq(i);
    const auto rabitq = block.rabitq(i), codes = block.codes(i), residuals = block.residuals(i);
    m.rabitq.assign(rabitq.begin(), rabitq.end());
    m.row.codes.assign(codes.begin(), codes.end());
    m.row.residuals.assign(residuals.begin(), residuals.end());
  }
  return out;
}

}  // namespace korvel::superfile::vector
