// Opening a vector region: the shared helpers, the version-1 eager open, the multi-cell
// open and the cluster-to-cell resolution.
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <nlohmann/json.hpp>
#include <set>

#include "utils/crc32c.h"
#include "utils/json_strict.h"
#include "superfile/vector/ivf_subsection.h"
#include "superfile/vector/reader/vector_reader.h"
#include "superfile/vector/reader/vector_reader_build.h"
#include "superfile/vector/vector_region.h"
#include "utils/le_bytes.h"
#include "utils/vocab/vector_dim.h"
#include "utils/int128.h"

namespace korvel::superfile::vector::reader {

using error::ReadError;
using json = nlohmann::json;
namespace ck = utils::checksum;

namespace {

VecError malformed(std::string t) { return VecError::from_read(ReadError::malformed(std::move(t))); }

std::vector<uint8_t> to_vec(std::span<const uint8_t> s) { return {s.begin(), s.end()}; }


// The operands are taken by value, so `out` may be the same variable as `a`, as in the running
// sums of the opens. A false result means the sum wrapped and must not be used.
bool add_ok(uint64_t a, uint64_t b, uint64_t& out) { return !__builtin_add_overflow(a, b, &out); }

// Expected codec metadata size, or none when it does not fit 64 bits.
std::optional<uint64_t> expected_meta_size(RerankCodec codec, Metric metric, uint64_t dim, uint64_t k, uint64_t n) {
  // One f32 per document, left out for NegDot. The wider type holds products that would overflow
  // 64 bits for sizes taken from a damaged header.
  const UInt128 norms = metric == Metric::NegDot ? 0 : UInt128(4) * n;
  UInt128 v = 0;
  // For dimension 128, 8 clusters and 1000 cosine documents, a rulered codec needs 8·128·8 + 4000
  // = 12192 bytes and Sq16 needs 4000. The factor 8 is an f32 scale plus an f32 offset.
  switch (codec) {
    case RerankCodec::Sq8Residual:
    case RerankCodec::Sq8FixedResidual:
    case RerankCodec::Sq16Adaptive: v = UInt128(8) * dim * k + norms; break;
    case RerankCodec::Sq16: v = norms; break;
    default: v = 0;
  }
  if (v > UInt128(UINT64_MAX)) return std::nullopt;
  return uint64_t(v);
}

// Codecs whose metadata begins with a scale block and an offset block. Sq16 is absent because its
// metadata holds norms alone.
bool has_rulers(RerankCodec c) {
  return c == RerankCodec::Sq8Residual || c == RerankCodec::Sq8FixedResidual || c == RerankCodec::Sq16Adaptive;
}

// Reads the codec metadata at hand (or locates it) for one column; step shared by both opens.
VecResult<std::optional<Sq8ColumnMeta>> load_column_meta(const Source& src, const ColumnReader& c,
                                                        uint64_t meta_start) {
  // The caller must first have matched codec_meta_size against expected_meta_size; the slices
  // below take their lengths from dim, k and n without checking them again. meta_start is a
  // position in the whole source.
  const uint64_t dim = c.dim, k = c.n_clusters, n = c.n_docs;
  const bool norms = c.metric != Metric::NegDot;
  if (has_rulers(c.codec)) {
    if (auto b = src.try_get_range_sync(meta_start, meta_start + c.codec_meta_size)) {
      // Length of one ruler block. With dimension 128 and 8 clusters it is 4096: scales at 0,
      // offsets at 4096 and norms at 8192.
      const uint64_t rb = 4 * dim * k;
      Sq8ColumnMeta m;
      m.kind = Sq8ColumnMeta::Kind::Resident;
      m.scales = parse_f32_le_vec(b->span().subspan(0, rb));
      m.offsets = parse_f32_le_vec(b->span().subspan(rb, rb));
      // Values at hand are checked during the open. Deferred ones are checked in
      // parse_sq8_meta_bytes, once their bytes are there.
      KORVEL_TRY(validate_quantizer_meta(c.codec, m.scales, m.offsets, c.name));
      if (norms) m.norms = std::make_shared<const std::vector<float>>(parse_f32_le_vec(b->span().subspan(2 * rb, 4 * n)));
      return std::optional<Sq8ColumnMeta>(std::move(m));
    }
    // The bytes are not at hand, so only their positions are recorded and the open goes on without
    // waiting.
    Sq8ColumnMeta m;
    m.kind = Sq8ColumnMeta::Kind::Lazy;
    m.has_norms = norms;
    m.scales_at = meta_start;
    m.offsets_at = meta_start + 4 * dim * k;
    m.norms_at = meta_start + 8 * dim * k;
    return std::optional<Sq8ColumnMeta>(std::move(m));
  }
  if (c.codec == RerankCodec::Sq16 && norms) {
    if (auto b = src.try_get_range_sync(meta_start, meta_start + 4 * n)) {
      Sq8ColumnMeta m;
      m.kind = Sq8ColumnMeta::Kind::Resident;
      m.norms = std::make_shared<const std::vector<float>>(parse_f32_le_vec(b->span()));
      return std::optional<Sq8ColumnMeta>(std::move(m));
    }
    Sq8ColumnMeta m;
    m.kind = Sq8ColumnMeta::Kind::Lazy;
    m.has_norms = true;
    // There are no ruler blocks before the norms, so all three positions coincide. Readers of
    // rulers must look at the codec before using the first two.
    m.scales_at = m.offsets_at = m.norms_at = meta_start;
    return std::optional<Sq8ColumnMeta>(std::move(m));
  }
  // The remaining columns, Fp32 and RabitqOnly among them, have no metadata to load.
  return std::optional<Sq8ColumnMeta>();
}

}  // namespace

// ---------------------------------------------------------------- small shared pieces

std::shared_ptr<const Sq8ParsedMeta> ColumnReader::parsed_meta() const {
  // The lock covers only the copy of the pointer; the caller's share keeps the table alive after
  // the lock is released.
  std::lock_guard l(parsed_mu_);
  return parsed_;
}

std::shared_ptr<const Sq8ParsedMeta> ColumnReader::store_parsed_meta(std::shared_ptr<const Sq8ParsedMeta> m) const {
  std::lock_guard l(parsed_mu_);
  // The first table stored stays. Two threads may both parse, but each gets the kept one back, so
  // callers should go on with the returned pointer and not their own.
  if (!parsed_) parsed_ = std::move(m);
  return parsed_;
}

VecError from_kernel(const vector::VectorError& e) { return VecError::inconsistent_index(e.to_string()); }

std::shared_ptr<const std::vector<float>> ColumnReader::centroid_table() const {
  // The centroid table shares its mutex with the parsed metadata and follows the same rule: the
  // first one stored is the one handed out.
  std::lock_guard l(parsed_mu_);
  return centroid_table_;
}

std::shared_ptr<const std::vector<float>> ColumnReader::store_centroid_table(
    std::shared_ptr<const std::vector<float>> t) const {
  std::lock_guard l(parsed_mu_);
  if (!centroid_table_) centroid_table_ = std::move(t);
  return centroid_table_;
}

// The list is built once, on the first call, and not changed here afterwards, so the returned
// reference stays valid with the reader. Cells of a multi-cell region share one name, and their
// codecs are merged under it in order of first appearance.
const std::vector<RerankCodec>& VectorReader::codecs_of(std::string_view name) const {
  std::call_once(codecs_once_, [&] {
    for (const auto& col : columns_) {
      if (!col) continue;
      auto it = std::find_if(codecs_.begin(), codecs_.end(), [&](const auto& e) { return e.first == col->name; });
      // The insert may move the vector's storage, so the iterator is replaced by the one it
      // returns.
      if (it == codecs_.end()) it = codecs_.insert(codecs_.end(), {col->name, {}});
      if (std::find(it->second.begin(), it->second.end(), col->codec) == it->second.end()) it->second.push_back(col->codec);
    }
  });
  // An unknown name gets a reference to this static empty list, which outlives the call.
  static const std::vector<RerankCodec> none;
  for (const auto& [n, codecs] : codecs_)
    if (n == name) return codecs;
  return none;
}

ProbeTally& ProbeTally::operator+=(const ProbeTally& o) {
  // Counters stop at the maximum instead of wrapping: two below the maximum plus 5 gives the
  // maximum, not 2.
  auto sat = [](uint64_t a, uint64_t b) { uint64_t r; return __builtin_add_overflow(a, b, &r) ? UINT64_MAX : r; };
  cells_scanned = sat(cells_scanned, o.cells_scanned);
  candidates_scanned = sat(candidates_scanned, o.candidates_scanned);
  planned_read_ranges = sat(planned_read_ranges, o.planned_read_ranges);
  rows_reranked = sat(rows_reranked, o.rows_reranked);
  rows_cut = sat(rows_cut, o.rows_cut);
  kernel_cpu_ns = sat(kernel_cpu_ns, o.kernel_cpu_ns);
  return *this;
}

VecResult<Bytes> fetch_sync(const Source& source, uint64_t start, uint64_t end, std::string_view label) {
  // This never waits. An inverted range and bytes that are not at hand end in the same error, so
  // whatever an open reads through here must already be resident or servable at once.
  if (start <= end) {
    if (auto b = source.try_get_range_sync(start, end)) return *b;
  }
  return unexpected(malformed(fmt::format("vector {} range {}..{} past blob", label, start, end)));
}


std::vector<float> parse_f32_le_vec(std::span<const uint8_t> bytes) { return decode_f32_le_vec(bytes); }


// An entry is two little-endian u32 values, first row and row count: cluster 3 is read at bytes 24
// and 28. The caller must have checked that the index covers the cluster.
std::pair<uint32_t, uint32_t> read_cluster_entry(std::span<const uint8_t> index_bytes, uint64_t cluster) {
  return {utils::le::u32_at(index_bytes.subspan(8 * cluster)), utils::le::u32_at(index_bytes.subspan(8 * cluster + 4))};
}

VecResult<void> validate_quantizer_meta(RerankCodec codec, std::span<const float> scales,
                                        std::span<const float> offsets, std::string_view column) {
  auto finite = [](std::span<const float> v) {
    return std::all_of(v.begin(), v.end(), [](float x) { return std::isfinite(x); });
  };
  // Applies to every codec passed in. A single NaN or infinity would carry into each value
  // computed with that ruler.
  if (!finite(scales) || !finite(offsets))
    return unexpected(malformed(fmt::format("column {} has non-finite quantizer metadata", quoted(column))));
  if (codec == RerankCodec::Sq8FixedResidual) {
    // Offset -1 with step 2/255 spreads 256 levels over the range -1 to 1: level 0 is -1 and level
    // 255 is 1. The comparison is exact, so the stored step must be the very float this division
    // gives.
    const float step = 2.0f / 255.0f;
    const bool ok = std::all_of(scales.begin(), scales.end(), [&](float x) { return x == step; }) &&
                    std::all_of(offsets.begin(), offsets.end(), [](float x) { return x == -1.0f; });
    if (!ok)
      return unexpected(malformed(fmt::format("column {} has non-fixed quantizer metadata for codec {}", quoted(column),
                                              "sq8_fixed_residual")));
  }
  return {};
}

VecResult<Sq8ParsedMeta> parse_sq8_meta_bytes(std::span<const uint8_t> bytes, uint64_t dim, uint64_t n_clusters,
                                             uint64_t n_docs, bool has_norms, RerankCodec codec) {
  Sq8ParsedMeta m;
  // The blocks are taken one after another from this cursor: scales and offsets if the codec has
  // them, then norms. For Sq16 the norms therefore start at 0.
  uint64_t at = 0;
  auto take = [&](uint64_t n) -> std::optional<std::span<const uint8_t>> {
    // Compares with the bytes left instead of adding to the cursor, so a huge `n` cannot wrap past
    // the test.
    if (n > bytes.size() - std::min<uint64_t>(at, bytes.size())) return std::nullopt;
    auto s = bytes.subspan(at, n);
    at += n;
    return s;
  };
  if (has_rulers(codec)) {
    const UInt128 rb = UInt128(4) * dim * n_clusters;
    // Tested in 128 bits before the narrowing below; a truncated length might otherwise seem to
    // fit.
    if (rb > bytes.size()) return unexpected(malformed("lazy codec metadata shorter than its scale blocks"));
    auto s = take(uint64_t(rb));
    auto o = take(uint64_t(rb));
    if (!s || !o) return unexpected(malformed("lazy codec metadata shorter than its scale blocks"));
    m.scales = parse_f32_le_vec(*s);
    m.offsets = parse_f32_le_vec(*o);
    // Metadata read after the open meets the same value rules here as resident metadata does in
    // load_column_meta.
    KORVEL_TRY(validate_quantizer_meta(codec, m.scales, m.offsets, "lazy metadata"));
  }
  if (has_norms) {
    // The product is first formed in 128 bits, which also proves that the 64-bit 4·n_docs in the
    // next step does not wrap.
    if (UInt128(4) * n_docs > bytes.size()) return unexpected(malformed("lazy codec metadata shorter than its norms"));
    auto nb = take(4 * n_docs);
    if (!nb) return unexpected(malformed("lazy codec metadata shorter than its norms"));
    m.norms = std::make_shared<const std::vector<float>>(parse_f32_le_vec(*nb));
  }
  return m;
}

// ---------------------------------------------------------------- JSON column list

Result<std::vector<VectorColumnConfig>, std::string> parse_vector_columns_json(std::string_view text) {
  // Errors are plain text, which the opens put behind the name of the metadata key. The first bad
  // element ends the parse, and no partial list is returned.
  auto parsed = utils::parse_json_unique_keys(text);
  if (!parsed) {
    // A repeated key is named; any other syntax error is reported as plain invalid JSON.
    if (parsed.error().starts_with("duplicate field")) return unexpected(std::move(parsed.error()));
    return unexpected(std::string("invalid JSON"));
  }
  json doc = std::move(*parsed);
  if (!doc.is_array()) return unexpected(fmt::format("invalid type: {}, expected a sequence", doc.type_name()));
  std::vector<VectorColumnConfig> out;
  for (const auto& el : doc) {
    if (!el.is_object()) return unexpected(fmt::format("invalid type: {}, expected a map", el.type_name()));
    // The returned pointer refers into `doc`, which lives until the function returns. A missing
    // field leaves the function through the TRY macro at the call.
    auto req = [&](const char* k) -> Result<const json*, std::string> {
      auto it = el.find(k);
      if (it == el.end()) return unexpected(fmt::format("missing field `{}`", k));
      return &*it;
    };
    VectorColumnConfig c;
    KORVEL_TRY_ASSIGN(auto col, req("column"));
    if (!col->is_string()) return unexpected(std::string("invalid type for `column`, expected a string"));
    c.column = col->get<std::string>();
    // The one optional field: absent and null both leave the default in place.
    if (auto it = el.find("field_id"); it != el.end() && !it->is_null()) {
      // The type is tested before the value is read, so negative numbers and fractions are refused
      // instead of converted.
      if (!it->is_number_unsigned() || it->get<uint64_t>() > UINT32_MAX)
        return unexpected(std::string("invalid value for `field_id`, expected u32"));
      c.field_id = uint32_t(it->get<uint64_t>());
    }
    KORVEL_TRY_ASSIGN(auto dim, req("dim"));
    if (!dim->is_number_unsigned()) return unexpected(std::string("invalid type for `dim`, expected an unsigned integer"));
    c.dim = dim->get<uint64_t>();
    // Every open sizes its rotation and buffers by this dimension: refuse what no
    // builder writes before anything is allocated for it.
    if (!vocab::vector_dim_in_range(c.dim))
      return unexpected(fmt::format("invalid value {} for `dim`, expected {} to {}", c.dim, vocab::kMinVectorDim,
                                    vocab::kMaxVectorDim));
    KORVEL_TRY_ASSIGN(auto met, req("metric"));
    if (!met->is_string()) return unexpected(std::string("invalid type for `metric`, expected a string"));
    // Kept as text, since what counts as a known metric is settled by the open that uses it.
    c.metric = met->get<std::string>();
    KORVEL_TRY_ASSIGN(auto seed, req("rot_seed"));
    if (!seed->is_number_unsigned())
      return unexpected(std::string("invalid type for `rot_seed`, expected an unsigned integer"));
    c.rot_seed = seed->get<uint64_t>();
    out.push_back(std::move(c));
  }
  return out;
}

// ---------------------------------------------------------------- version-1 open

namespace {

// The outer header, checked: size, magic, version and where the directory lies.
VecResult<RegionHeader> read_region_header(const Source& source, Bytes& header) {
  // The smallest region is the 32-byte header plus the 4-byte checksum at its end. It is tested
  // first so that later reads at size - 4 cannot wrap.
  const uint64_t size = source.size();
  if (size < 36) return unexpected(VecError::from_read(ReadError::missing_kv("vector blob header")));
  // The bytes go out through the parameter because the multi-cell open decodes the same header
  // again.
  KORVEL_TRY_ASSIGN(header, fetch_sync(source, 0, 32, "outer header"));
  const RegionHeader h = *decode_region_header(header.span());
  // The magic comes before the version: in bytes of another format the version field would mean
  // nothing.
  if (!h.magic_ok())
    return unexpected(VecError::from_read(ReadError::bad_magic("vector", kRegionMagicBytes, to_vec(header.span().first(8)))));
  if (h.version != 1 && h.version != 2)
    return unexpected(VecError::from_read(ReadError::unsupported_version(fmt::format("vector blob version {}", h.version))));
  return h;
}

// The directory of `h` must end, with its CRC, inside the region.
VecResult<void> check_directory_fits(const RegionHeader& h, uint64_t size, std::string_view past_blob) {
  // Must succeed before read_directory, which adds the directory's offset and length without an
  // overflow check of its own.
  auto dir = check_region_directory(h);
  if (!dir) return unexpected(malformed(dir.error()));
  if (dir->end > size) return unexpected(malformed(std::string(past_blob)));
  return {};
}

// The directory entries' bytes, checked against their CRC. `label` names the entries'
// range in a refused fetch ("{label} crc" their checksum's).
VecResult<Bytes> read_directory(const Source& source, const RegionHeader& h, std::string_view label,
                                std::string_view section) {
  // The directory's CRC is the four bytes right after its last entry.
  const uint64_t dir_end = h.dir_offset + region_directory_len(h);
  KORVEL_TRY_ASSIGN(Bytes dir, fetch_sync(source, h.dir_offset, dir_end, label));
  KORVEL_TRY_ASSIGN(Bytes dir_crc, fetch_sync(source, dir_end, dir_end + 4, fmt::format("{} crc", label)));
  // Callers decode entries only after this match, so a damaged directory is reported as a checksum
  // error and not as some odd field value.
  if (ck::crc32c(dir.span()) != utils::le::u32_at(dir_crc.span()))
    return unexpected(VecError::from_read(ReadError::checksum_mismatch(std::string(section), "")));
  return dir;
}

// Every version-1 entry, each checked on its own and all together filling the region.
VecResult<std::vector<RegionColumnEntry>> decode_v1_entries(const Bytes& dir, const RegionHeader& h, uint64_t size) {
  std::vector<RegionColumnEntry> out;
  out.reserve(h.count);
  // The first subsection must follow the directory's CRC, and each later one the end of its
  // predecessor. An entry at 500 of length 300 makes 800 the next expected offset.
  uint64_t expect = h.dir_offset + region_directory_len(h) + 4;
  for (uint64_t i = 0; i < h.count; ++i) {
    const RegionColumnEntry e = *decode_region_v1_entry(dir.span().subspan(kRegionV1EntryLen * i));
    if (auto err = check_region_v1_entry(e, i, expect, size)) return unexpected(malformed(*err));
    expect = e.offset + e.length;
    out.push_back(e);
  }
  // The last subsection has to end where the region's trailing part begins, so no bytes are left
  // unaccounted for.
  if (auto err = check_region_end(expect, size)) return unexpected(malformed(*err));
  return out;
}

// The region's outer CRC and each subsection's own.
VecResult<void> verify_v1_checksums(const Source& source, std::span<const RegionColumnEntry> entries) {
  // Reads the entire region through fetch_sync, so verification fails on a lazy source that does
  // not have all of it at hand.
  const uint64_t size = source.size();
  // The outer CRC sits in the last four bytes and covers everything before them.
  KORVEL_TRY_ASSIGN(Bytes body, fetch_sync(source, 0, size - 4, "outer body"));
  KORVEL_TRY_ASSIGN(Bytes crc, fetch_sync(source, size - 4, size, "outer crc"));
  if (ck::crc32c(body.span()) != utils::le::u32_at(crc.span()))
    return unexpected(VecError::from_read(ReadError::checksum_mismatch("vector", "")));
  for (uint64_t i = 0; i < entries.size(); ++i) {
    const RegionColumnEntry& e = entries[i];
    KORVEL_TRY_ASSIGN(Bytes sub, fetch_sync(source, e.offset, e.offset + e.length, "subsection"));
    // Each subsection also ends in its own CRC: for a length of 1000, the first 996 bytes are
    // summed. The message gives the column's position, because names have not been read at this
    // point.
    if (ck::crc32c(sub.span().first(e.length - 4)) != utils::le::u32_at(sub.span(), e.length - 4))
      return unexpected(VecError::from_read(
          ReadError::checksum_mismatch("vector/subsection", fmt::format(" (column index {})", i))));
  }
  return {};
}

// The directory fields that must agree with the column's configuration.
VecResult<std::pair<RerankCodec, Metric>> check_v1_against_config(const RegionColumnEntry& e,
                                                                 const VectorColumnConfig& cfg) {
  const std::string& name = cfg.column;
  auto codec = rerank_codec_from_id(e.codec_id);
  if (!codec)
    return unexpected(malformed(fmt::format(
        "column '{}' has unknown rerank-codec id {} (known ids: 0=fp32, 1=sq8_residual, 2=rabitq_only, "
        "3=sq8_fixed_residual, 4=sq16, 5=sq16_adaptive)",
        name, e.codec_id)));
  // The rotation is not stored but rebuilt from dimension and seed, so the directory and the
  // configuration must agree on both. Any difference would rotate queries unlike the stored rows.
  if (e.dim != cfg.dim)
    return unexpected(malformed(fmt::format("column '{}' dim mismatch: dir={} json={}", name, e.dim, cfg.dim)));
  if (e.rot_seed != cfg.rot_seed) return unexpected(malformed(fmt::format("column '{}' rot_seed mismatch", name)));
  auto metric = metric_from_metric_id(e.metric_id);
  if (!metric) return unexpected(malformed(fmt::format("unknown metric_id {} for column '{}'", e.metric_id, name)));
  // These two codecs are accepted with cosine only; open_v2_cell keeps the same rule.
  if (*metric != Metric::Cosine && (*codec == RerankCodec::Sq8FixedResidual || *codec == RerankCodec::Sq16))
    return unexpected(
        malformed(fmt::format("column '{}' codec {} supports cosine metric only", name, rerank_codec_name(*codec))));
  // A zero dimension is refused before any stride or size is derived from it.
  if (e.dim == 0) return unexpected(malformed(fmt::format("column '{}' dim={} yields code_bytes=0", name, e.dim)));
  return std::pair(*codec, *metric);
}

// The 56-byte header of the subsection at `offset`, its magic and layout checked. A layout
// error reads "{what} layout {n}{where}; this build reads 2".
VecResult<IvfSubsectionHeader> read_subsection_header(const Source& source, uint64_t offset, std::string_view label,
                                                      std::string_view what, const std::string& where) {
  // Bytes 0 to 56 of the subsection. The offset must come from a checked directory entry, since
  // the addition here is not guarded.
  KORVEL_TRY_ASSIGN(Bytes sh, fetch_sync(source, offset, offset + 56, label));
  const IvfSubsectionHeader sub = *decode_ivf_subsection_header(sh.span());
  if (!sub.magic_ok())
    return unexpected(
        VecError::from_read(ReadError::bad_magic("vector/subsection", kSubMagicBytes, to_vec(sh.span().first(8)))));
  // Another layout would place the offsets differently, so nothing of the header is handed out
  // until the number matches.
  if (sub.layout != 2)
    return unexpected(VecError::from_read(ReadError::unsupported_version(
        fmt::format("{} layout {}{}; this build reads {}", what, sub.layout, where, 2))));
  return sub;
}

// The subsection header of one entry: magic, layout, and the directory's repeat of its
// codec metadata range.
VecResult<IvfSubsectionHeader> read_v1_subsection_header(const Source& source, const RegionColumnEntry& e,
                                                         uint64_t index, const std::string& name) {
  const std::string where = fmt::format(" in column '{}'", name);
  KORVEL_TRY_ASSIGN(const IvfSubsectionHeader sub,
                    read_subsection_header(source, e.offset, "sub_header", "subsection", where));
  // The directory repeats the place and size of the codec metadata; a disagreement means that one
  // of the two is wrong, and the open stops.
  if (auto err = check_region_v1_meta(e, index, sub)) return unexpected(malformed(*err));
  return sub;
}

// One column of a version-1 region.
VecResult<std::shared_ptr<ColumnReader>> open_v1_column(const Source& source, const RegionColumnEntry& e, uint64_t i,
                                                        const VectorColumnConfig& cfg) {
  const std::string& name = cfg.column;
  // The order of the steps matters: directory fields are checked, then the subsection offsets,
  // then the document count is derived from the block region, and only then are the sizes that
  // depend on that count tested.
  KORVEL_TRY_ASSIGN(auto codec_metric, check_v1_against_config(e, cfg));
  const auto [codec, metric] = codec_metric;
  KORVEL_TRY_ASSIGN(const IvfSubsectionHeader sub, read_v1_subsection_header(source, e, i, name));
  // These two codecs store nothing between the cluster index and the ids or blocks.
  if ((codec == RerankCodec::Fp32 || codec == RerankCodec::RabitqOnly) && sub.codec_meta_size != 0)
    return unexpected(malformed(fmt::format(
        "column '{}' has codec_meta_size={} for codec {}; fp32/rabitq_only must write codec_meta_size=0", name,
        sub.codec_meta_size, rerank_codec_name(codec))));
  uint64_t meta_off = 0, preceding = 0;
  // `preceding` ends up at the end of the codec metadata. With the index at 5000, 8 clusters and
  // 12192 metadata bytes, it goes to 5064 and then 17256; the blocks may not start before that.
  if (!add_ok(sub.cluster_idx_off, 8ull * e.n_clusters, preceding) ||
      !add_ok(preceding, sub.codec_meta_size, preceding) || sub.per_cluster_blocks_off < preceding)
    return unexpected(malformed(fmt::format("column '{}' regions before per_cluster_blocks_off={} overrun it (preceding_end={})",
                                            name, sub.per_cluster_blocks_off, preceding)));
  // Zero stands for no metadata.
  if (sub.codec_meta_size != 0) meta_off = sub.cluster_idx_off + 8ull * e.n_clusters;
  // Must come before the block region is computed below, where the subtraction would otherwise
  // wrap. The last four bytes belong to the CRC.
  if (sub.per_cluster_blocks_off > e.length - 4)
    return unexpected(malformed(fmt::format(
        "column '{}' per_cluster_blocks_off={} lies past the subsection CRC at {}", name, sub.per_cluster_blocks_off,
        e.length - 4)));
  auto col = std::make_shared<ColumnReader>();
  col->name = name;
  col->field_id = cfg.field_id;
  col->dim = e.dim;
  col->rot_seed = e.rot_seed;
  col->metric = metric;
  col->codec = codec;
  col->n_clusters = e.n_clusters;
  // The stride is a method of the column, so the fields describing its rows are filled in before
  // this call.
  const uint64_t stride = col->stride();
  const uint64_t region = e.length - 4 - sub.per_cluster_blocks_off;
  // The document count is not taken from a field but derived from the space the blocks occupy,
  // which must divide evenly: 55200 bytes at stride 276 hold 200 documents.
  if (region % stride != 0)
    return unexpected(malformed(fmt::format("column '{}' per_cluster_blocks region {} bytes not divisible by per-doc stride {}",
                                            name, region, stride)));
  // Local ids are stored as u32, so a larger count could not be addressed.
  if (region / stride > UINT32_MAX)
    return unexpected(malformed(fmt::format("column '{}' holds more than 4294967295 documents", name)));
  col->n_docs = uint32_t(region / stride);
  // What lies between metadata and blocks is either nothing or the inline id table of 16 bytes per
  // document. For 200 documents, only a gap of 0 or 3200 is accepted.
  const uint64_t gap = sub.per_cluster_blocks_off - preceding;
  if (gap != 0 && gap != 16ull * col->n_docs)
    return unexpected(malformed(fmt::format("column '{}' gap before per_cluster_blocks_off is {} bytes; expected 0 or n_docs×16 = {}",
                                            name, gap, 16ull * col->n_docs)));
  // Possible only now, because the norms part depends on the derived document count.
  auto expect = expected_meta_size(codec, metric, e.dim, e.n_clusters, col->n_docs);
  if (!expect || *expect != sub.codec_meta_size)
    return unexpected(malformed(fmt::format("column '{}' codec_meta_size={} on disk but codec {} / metric {} expects {} bytes",
                                            name, sub.codec_meta_size, rerank_codec_name(codec),
                                            metric_display(metric), expect.value_or(UINT64_MAX))));
  // The subsection bounds are positions in the source, while the offsets stored below them stay
  // relative to the subsection.
  col->subsection_start = e.offset;
  col->subsection_end = e.offset + e.length;
  col->mean_off = sub.mean_off;
  col->centroids_off = sub.centroids_off;
  col->cluster_idx_off = sub.cluster_idx_off;
  col->codec_meta_off = meta_off;
  col->codec_meta_size = sub.codec_meta_size;
  col->per_cluster_blocks_off = sub.per_cluster_blocks_off;
  // Left unset when there is no table, which readers take to mean that the column has no inline
  // ids.
  if (gap != 0) col->inline_ids_off = preceding;
  // Reads codec, metric, counts and metadata size from the column itself, so all of them must be
  // set and checked by this point.
  KORVEL_TRY_ASSIGN(col->sq8_meta, load_column_meta(source, *col, e.offset + sub.cluster_idx_off + 8ull * e.n_clusters));
  if (sub.cluster_idx_off + 8ull * e.n_clusters > e.length - 4)
    return unexpected(malformed(fmt::format("column '{}' cluster index runs past subsection", name)));
  // The directory's metric is the one used; the configured name serves as a cross-check.
  if (auto m = metric_from_name(cfg.metric); m && *m != metric)
    return unexpected(malformed(
        fmt::format("column '{}' metric mismatch: dir={} json={}", name, metric_display(metric), cfg.metric)));
  // Each version-1 column gets its own rotation, because dimension and seed may differ between
  // columns.
  col->rotation = std::make_shared<const RandomRotation>(e.dim, e.rot_seed);
  col->quantizer = std::make_shared<const BitQuantizer>(e.dim);
  col->transposed = std::make_shared<TransposedCodeCache>();
  return col;
}

}  // namespace

// Reads the header and branches on its version. For version 1 the directory is placed, read and
// checked, its entries are paired with the configured columns, and each column is opened. Any
// failure returns an error, so no half-built reader leaves here.
VecResult<std::shared_ptr<const VectorReader>> VectorReader::open_with_source(Source source,
                                                                             std::string_view columns_json,
                                                                             bool verify) {
  Bytes header;
  KORVEL_TRY_ASSIGN(const RegionHeader h, read_region_header(source, header));
  // The source moves into the other open together with the header bytes already read, which saves
  // reading them twice.
  if (h.version == 2) return open_multi_cell_with_source(std::move(source), columns_json, verify, header.span());
  KORVEL_TRY(check_directory_fits(h, source.size(), "vector directory runs past blob"));
  KORVEL_TRY_ASSIGN(Bytes dir, read_directory(source, h, "directory", "vector/directory"));
  KORVEL_TRY_ASSIGN(const auto entries, decode_v1_entries(dir, h, source.size()));
  // Runs after decoding because it needs the entries' ranges, and before any subsection is
  // interpreted.
  if (verify) KORVEL_TRY(verify_v1_checksums(source, entries));

  auto configs = parse_vector_columns_json(columns_json);
  if (!configs) return unexpected(malformed(fmt::format("krv.vec.columns JSON: {}", configs.error())));
  // Entries and configurations are paired by position, not by name, so equal counts are required.
  if (configs->size() != entries.size())
    return unexpected(malformed(fmt::format("krv.vec.columns has {} entries, header says {}", configs->size(), entries.size())));

  auto reader = VectorReaderBuild::make();
  VectorReaderBuild::columns(*reader).reserve(entries.size());
  for (uint64_t i = 0; i < entries.size(); ++i) {
    KORVEL_TRY_ASSIGN(auto col, open_v1_column(source, entries[i], i, (*configs)[i]));
    VectorReaderBuild::columns(*reader).push_back(std::move(col));
    // Maps the name to the column's position; if a name occurs twice, the later column is the one
    // found.
    VectorReaderBuild::column_index(*reader)[(*configs)[i].column] = uint32_t(i);
  }
  // The source moves in last because opening the columns above still reads from it.
  VectorReaderBuild::source(*reader) = std::move(source);
  VectorReaderBuild::n_docs(*reader) = h.n_docs;
  return std::shared_ptr<const VectorReader>(std::move(reader));
}

// ---------------------------------------------------------------- version-2 open

namespace {

// What every cell of a multi-cell region shares.
struct CellShared {
  // A reference, so the configuration list must outlive this object; the multi-cell open holds
  // both on its stack.
  const VectorColumnConfig& cfg;
  Metric metric;
  // Rotation and quantizer are built once and shared, since every cell has the same dimension and
  // seed. That spares a region of many cells a rebuild for each one.
  std::shared_ptr<const RandomRotation> rotation;
  std::shared_ptr<const BitQuantizer> quantizer;
};

// The subsection of one cell; its cluster count comes from the centroid block's size.
VecResult<std::shared_ptr<ColumnReader>> open_v2_cell(const Source& source, const RegionCellEntry& e,
                                                      const CellShared& shared, bool verify) {
  const VectorColumnConfig& cfg = shared.cfg;
  const uint64_t dim = cfg.dim;
  // Does for one cell what open_v1_column does for a column, with the metric and dimension taken
  // from the configuration because the cells have no column entry of their own.
  const uint64_t sub_end = e.offset + e.length;
  const RerankCodec codec = *rerank_codec_from_id(e.codec_id);
  if ((codec == RerankCodec::Sq8FixedResidual || codec == RerankCodec::Sq16) && shared.metric != Metric::Cosine)
    return unexpected(malformed(fmt::format("multi-cell codec {} supports cosine metric only", rerank_codec_name(codec))));
  KORVEL_TRY_ASSIGN(const IvfSubsectionHeader sub,
                    read_subsection_header(source, e.offset, "cell sub_header", "cell subsection", ""));
  // The checksum is compared before the header's offsets are used to derive counts. It needs the
  // whole cell at hand.
  if (verify) {
    KORVEL_TRY_ASSIGN(Bytes whole, fetch_sync(source, e.offset, sub_end, "cell subsection crc"));
    if (ck::crc32c(whole.span().first(e.length - 4)) != utils::le::u32_at(whole.span(), e.length - 4))
      return unexpected(VecError::from_read(ReadError::checksum_mismatch("vector/subsection", cfg.column)));
  }
  // Guards the subtraction that gives the size of the centroid block.
  if (sub.cluster_idx_off < sub.centroids_off)
    return unexpected(malformed("cell subsection offsets inverted: cluster_idx_off precedes centroids_off"));
  const uint64_t cregion = sub.cluster_idx_off - sub.centroids_off;
  // The tests stand in this order so that the modulo is reached only with a non-zero divisor that
  // has not wrapped.
  if (dim == 0 || dim > UINT64_MAX / 4 || cregion % (4 * dim) != 0)
    return unexpected(malformed("cell subsection centroids region not divisible by dim*4"));
  // One centroid is dim f32 values: 4096 bytes at dimension 128 are 8 clusters.
  const uint64_t k = cregion / (4 * dim);
  // The column keeps its cluster count as u32. The limit also keeps 8·k below from wrapping.
  if (k > UINT32_MAX) return unexpected(malformed("cell subsection centroids region not divisible by dim*4"));
  uint64_t preceding;
  // The same running end as in version 1: cluster index, then metadata, then room for the ids,
  // then the blocks.
  if (!add_ok(sub.cluster_idx_off, 8 * k, preceding) || !add_ok(preceding, sub.codec_meta_size, preceding) ||
      sub.per_cluster_blocks_off < preceding)
    return unexpected(malformed("cell subsection regions overrun per_cluster_blocks_off"));
  // Keeps the block region's length, computed below, from wrapping.
  if (sub.per_cluster_blocks_off > e.length - 4)
    return unexpected(malformed("cell subsection offsets inverted: per_cluster_blocks_off past the subsection CRC"));
  auto col = std::make_shared<ColumnReader>();
  col->name = cfg.column;
  col->field_id = cfg.field_id;
  col->dim = dim;
  col->rot_seed = cfg.rot_seed;
  col->metric = shared.metric;
  col->codec = codec;
  col->n_clusters = uint32_t(k);
  const uint64_t stride = col->stride();
  const uint64_t region = e.length - 4 - sub.per_cluster_blocks_off;
  if (region % stride != 0)
    return unexpected(malformed(fmt::format("cell subsection blocks region {} not divisible by stride {}", region, stride)));
  if (region / stride > UINT32_MAX) return unexpected(malformed("multi-cell blob doc count exceeds u32 local-doc-id space"));
  // Derived from the block region as in version 1; the multi-cell open later compares the sum over
  // all cells with the header.
  col->n_docs = uint32_t(region / stride);
  // Either no inline ids, or exactly one 16-byte id per document; any other gap is refused.
  const uint64_t gap = sub.per_cluster_blocks_off - preceding;
  if (gap != 0 && gap != 16ull * col->n_docs)
    return unexpected(malformed(fmt::format("cell subsection stable-id gap {}, expected 0 or {}", gap, 16ull * col->n_docs)));
  // Needs the document count from above, and must pass before load_column_meta slices the
  // metadata.
  auto expect = expected_meta_size(codec, shared.metric, dim, k, col->n_docs);
  if (!expect || *expect != sub.codec_meta_size)
    return unexpected(malformed(
        fmt::format("cell subsection codec_meta_size={}, expected {}", sub.codec_meta_size, expect.value_or(UINT64_MAX))));
  col->subsection_start = e.offset;
  col->subsection_end = sub_end;
  col->mean_off = sub.mean_off;
  col->centroids_off = sub.centroids_off;
  col->cluster_idx_off = sub.cluster_idx_off;
  col->codec_meta_off = sub.codec_meta_size != 0 ? sub.cluster_idx_off + 8 * k : 0;
  col->codec_meta_size = sub.codec_meta_size;
  col->per_cluster_blocks_off = sub.per_cluster_blocks_off;
  if (gap != 0) col->inline_ids_off = preceding;
  // Depends on the fields assigned above, so it stays after them.
  KORVEL_TRY_ASSIGN(col->sq8_meta, load_column_meta(source, *col, e.offset + sub.cluster_idx_off + 8 * k));
  col->rotation = shared.rotation;
  col->quantizer = shared.quantizer;
  // Not shared like the two above: each cell has codes of its own, so each gets a separate cache.
  col->transposed = std::make_shared<TransposedCodeCache>();
  return col;
}

}  // namespace

// Opens the cells in directory order and builds three parallel lists: columns, cell ids and first
// cluster numbers. Totals are compared with the header once all cells are open. The cells of one
// region all belong to a single logical column.
VecResult<std::shared_ptr<const VectorReader>> VectorReader::open_multi_cell_with_source(
    Source source, std::string_view columns_json, bool verify, std::span<const uint8_t> header) {
  const uint64_t size = source.size();
  auto hopt = decode_region_header(header);
  // Reached only if a caller passes too few header bytes, so it is reported as a broken invariant
  // and not as malformed data.
  if (!hopt) return unexpected(VecError::inconsistent_index("invariant: multi-cell open without its 32 header bytes"));
  const RegionHeader h = *hopt;
  KORVEL_TRY(check_directory_fits(h, size, "multi-cell directory runs past blob"));
  KORVEL_TRY_ASSIGN(Bytes dir, read_directory(source, h, "cell directory", "vector/cell_directory"));
  auto configs = parse_vector_columns_json(columns_json);
  if (!configs) return unexpected(malformed(fmt::format("krv.vec.columns JSON: {}", configs.error())));
  if (configs->size() != 1)
    return unexpected(malformed(fmt::format(
        "multi-cell blob requires exactly one logical column in krv.vec.columns, got {}", configs->size())));
  const VectorColumnConfig& cfg = configs->front();
  // Here the configuration alone supplies the metric, so an unknown name is an error, whereas
  // version 1 takes the metric from its directory.
  auto metric = metric_from_name(cfg.metric);
  if (!metric) return unexpected(malformed(fmt::format("unknown metric {}", cfg.metric)));
  const CellShared shared{cfg, *metric, std::make_shared<const RandomRotation>(cfg.dim, cfg.rot_seed),
                          std::make_shared<const BitQuantizer>(cfg.dim)};

  auto reader = VectorReaderBuild::make();
  auto& cols = VectorReaderBuild::columns(*reader);
  auto& ids = VectorReaderBuild::cell_ids(*reader);
  auto& firsts = VectorReaderBuild::cell_first_cluster(*reader);
  const uint64_t n = h.count;
  cols.reserve(n);
  ids.reserve(n);
  firsts.reserve(n + 1);
  // A running sum starting at 0 with one entry more than there are cells. Cells of 8, 4 and 8
  // clusters give 0, 8, 12, 20, so cell i owns the region-wide numbers from entry i up to entry i
  // + 1.
  firsts.push_back(0);
  uint64_t doc_sum = 0;
  RegionCellEntry prev;
  uint64_t next_offset = h.dir_offset + region_directory_len(h) + 4;
  for (uint64_t i = 0; i < n; ++i) {
    const RegionCellEntry e = *decode_region_v2_entry(dir.span().subspan(kRegionV2EntryLen * i));
    // The previous entry is passed along so that neighbours can be compared; the first entry has
    // none.
    if (auto err = check_region_v2_entry(e, i, i > 0 ? &prev : nullptr, next_offset, size))
      return unexpected(malformed(*err));
    prev = e;
    // Each cell must begin where the one before it ended.
    next_offset = e.offset + e.length;
    KORVEL_TRY_ASSIGN(auto col, open_v2_cell(source, e, shared, verify));
    uint32_t total;
    // Region-wide cluster numbers are u32, so the total is checked as it grows.
    if (__builtin_add_overflow(firsts.back(), col->n_clusters, &total))
      return unexpected(malformed("multi-cell directory total cluster count exceeds u32"));
    firsts.push_back(total);
    doc_sum += col->n_docs;
    cols.push_back(std::move(col));
    ids.push_back(e.cell_id);
  }
  if (auto err = check_region_end(next_offset, size)) return unexpected(malformed(*err));
  // The sum is kept in 64 bits and tested after the loop. File-local ids number the documents of
  // all cells in one u32 sequence, so the total has to fit it.
  if (doc_sum > UINT32_MAX) return unexpected(malformed("multi-cell blob doc count exceeds u32 local-doc-id space"));
  if (doc_sum != h.n_docs)
    return unexpected(malformed(fmt::format("multi-cell outer header n_docs={} != summed cell docs {}", h.n_docs, doc_sum)));
  // The outer CRC comes last, after the separate check of each cell, and covers everything but the
  // final four bytes.
  if (verify) {
    KORVEL_TRY_ASSIGN(Bytes body, fetch_sync(source, 0, size - 4, "multi-cell outer crc body"));
    KORVEL_TRY_ASSIGN(Bytes crc, fetch_sync(source, size - 4, size, "multi-cell outer crc"));
    if (ck::crc32c(body.span()) != utils::le::u32_at(crc.span()))
      return unexpected(VecError::from_read(ReadError::checksum_mismatch("vector/multi_cell_outer", cfg.column)));
  }
  // The one logical name leads to the first cell. Lookups compare the position with the number of
  // columns, which covers a region without cells.
  VectorReaderBuild::column_index(*reader)[cfg.column] = 0;
  // Moved only now, because the cells and the outer checksum were still being read from it.
  VectorReaderBuild::source(*reader) = std::move(source);
  VectorReaderBuild::n_docs(*reader) = h.n_docs;
  return std::shared_ptr<const VectorReader>(std::move(reader));
}

// ---------------------------------------------------------------- lookups

VecResult<std::pair<const ColumnReader*, bool>> VectorReader::resolve_column(std::string_view name,
                                                                            std::span<const float> query,
                                                                            std::optional<uint64_t> scope) const {
  auto it = column_index_.find(std::string(name));
  if (it == column_index_.end() || it->second >= columns_.size())
    return unexpected(VecError::unknown_column(std::string(name)));
  const ColumnReader* c = columns_[it->second].get();
  // Refused here, before the query is used, because its length must match the rotation and the
  // stored rows.
  if (query.size() != c->dim) return unexpected(VecError::dimension_mismatch(c->dim, query.size()));
  // The flag is true only when a scope was given and the column has documents for it to act on.
  return std::pair(c, scope.has_value() && c->n_docs != 0);
}

VecResult<const ColumnReader*> VectorReader::column_at(uint64_t index) const {
  if (index >= columns_.size())
    return unexpected(VecError::inconsistent_index(
        fmt::format("cell resolved to column index {}, past the {} this superfile carries", index, columns_.size())));
  return columns_[index].get();
}

namespace {
// (cell, local cluster) of a region-wide cluster number, or none.
std::optional<std::pair<uint64_t, uint64_t>> resolve_one(const std::vector<uint32_t>& firsts,
                                                         const std::vector<std::shared_ptr<const ColumnReader>>& cols,
                                                         uint64_t g) {
  // A multi-cell region has the running sum of cluster counts; an empty list means a
  // single-subsection region.
  if (!firsts.empty()) {
    const uint64_t total = firsts.back();
    if (g >= total) return std::nullopt;
    uint64_t c = 0;
    // With a single cell there are only two entries and the answer is cell 0, so the search is
    // left out.
    if (firsts.size() >= 3) {
      uint64_t lo = 0, hi = firsts.size() - 1;
      // Keeps firsts[lo] <= g < firsts[hi]. For 0, 8, 12, 20 and g 13, lo goes from 0 to 1 to 2,
      // giving cell 2 and local cluster 1. An empty cell shares its entry with the next, and the
      // search moves past it.
      while (hi > lo + 1) {
        const uint64_t mid = (lo + hi) / 2;
        if (firsts[mid] <= g) lo = mid;
        else hi = mid;
      }
      c = lo;
    }
    return std::pair(c, g - firsts[c]);
  }
  // Without cells, region-wide numbers are those of the first column.
  if (cols.empty() || g >= cols.front()->n_clusters) return std::nullopt;
  return std::pair(uint64_t(0), g);
}
}  // namespace

// Unlike checked_bases in materialize.cc, this does not fail on a large total but holds the base
// at the u32 maximum, and it adds no total at the end.
std::vector<uint32_t> VectorReader::cell_bases() const {
  std::vector<uint32_t> bases(columns_.size());
  uint64_t run = 0;
  for (size_t i = 0; i < columns_.size(); ++i) {
    bases[i] = uint32_t(std::min<uint64_t>(run, UINT32_MAX));
    run += columns_[i]->n_docs;
  }
  return bases;
}

// Numbers that belong to no cell are left out without an error, and repeated ones are kept. Each
// entry carries the cell's document base, so that its local ids can be turned into file-local
// ones.
std::vector<CellClusters> VectorReader::resolve_cells_for_clusters(std::span<const uint32_t> clusters) const {
  // (cell, local cluster) sorted by cell, each cell's clusters in the order given: a
  // query names a hundred cells or more, one cluster or two each.
  std::vector<std::pair<uint64_t, uint64_t>> resolved;
  resolved.reserve(clusters.size());
  for (uint32_t g : clusters)
    if (auto r = resolve_one(cell_first_cluster_, columns_, g)) resolved.push_back(*r);
  // The sort has to be stable: it compares cells only, and the order of clusters within a cell
  // must survive it.
  std::stable_sort(resolved.begin(), resolved.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  const auto bases = cell_bases();
  std::vector<CellClusters> out;
  // The inner loop does the advancing: it consumes the whole run of one cell, so the outer loop
  // ends once all runs are taken.
  for (size_t i = 0; i < resolved.size();) {
    const uint64_t cell = resolved[i].first;
    CellClusters& cc = out.emplace_back(CellClusters{cell, cell < bases.size() ? bases[cell] : 0, {}});
    for (; i < resolved.size() && resolved[i].first == cell; ++i) cc.clusters.push_back(resolved[i].second);
  }
  return out;
}

// Widens each cell's clusters to the full span between its lowest and highest. With cells starting
// at 0 and 8, clusters 1, 4 and 9 become 1, 2, 3, 4 and 9. The result is ascending and free of
// duplicates because the map is ordered by cell.
std::vector<uint32_t> VectorReader::coalesce_flats_to_cell_spans(std::span<const uint32_t> clusters) const {
  std::map<uint64_t, std::pair<uint64_t, uint64_t>> span;
  for (uint32_t g : clusters) {
    auto r = resolve_one(cell_first_cluster_, columns_, g);
    if (!r) continue;
    // The first cluster seen of a cell sets both ends of its span; later ones only stretch it.
    auto [it, fresh] = span.try_emplace(r->first, r->second, r->second);
    if (!fresh) {
      it->second.first = std::min(it->second.first, r->second);
      it->second.second = std::max(it->second.second, r->second);
    }
  }
  std::vector<uint32_t> out;
  for (auto& [cell, mm] : span) {
    // Turns local numbers back into region-wide ones; without cells the two are the same.
    const uint64_t base = cell_first_cluster_.empty() ? 0 : cell_first_cluster_[cell];
    // The upper end is inclusive, so a cell with a single cluster yields just that one.
    for (uint64_t c = mm.first; c <= mm.second; ++c) out.push_back(uint32_t(base + c));
  }
  return out;
}

// The column is recognised by its address, so `column` must be the reader's own object and not a
// copy. An empty result means that the caller has to read the bytes itself.
std::optional<Bytes> VectorReader::inline_id_cache(const ColumnReader& column) const {
  std::lock_guard l(inline_mu_);
  if (!inline_id_cache_ || inline_id_cache_->column != &column) return std::nullopt;
  return inline_id_cache_->bytes;
}

}  // namespace korvel::superfile::vector::reader
