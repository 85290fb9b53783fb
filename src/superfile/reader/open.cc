// Opening a superfile: the eager open over the whole file's bytes, the lazy open over a
// byte source, the footer checks both share, the page-index cell and resident bytes.
#include <arrow/io/memory.h>
#include <fmt/format.h>
#include <parquet/arrow/schema.h>
#include <parquet/metadata.h>

#include <condition_variable>
#include <cstring>
#include <mutex>

#include "runtime_bridge.h"
#include "superfile/error/build_error.h"  // quoted
#include "superfile/format/footer/footer.h"
#include "superfile/format/version.h"
#include "superfile/fts/reader/fts_reader.h"
#include "superfile/ids/packed_ids.h"
#include "superfile/reader/arrow_io.h"
#include "superfile/reader/fts_lazy_open.h"
#include "superfile/reader/lazy_footer.h"
#include "superfile/reader/superfile_reader.h"
#include "superfile/vector/reader/vector_reader.h"
#include "utils/int128.h"

namespace korvel::superfile::reader {

namespace ft = format::footer;
using error::FtsError;
using lazy_source::Source;

// ---------------------------------------------------------------- module helpers

void push_run(RowSelection& sel, uint64_t count, bool skip) {
  if (count == 0) return;
  if (!sel.empty() && sel.back().skip == skip) {
    sel.back().count += count;
    return;
  }
  sel.push_back({count, skip});
}

bool all_present(const KvMap& kv, std::initializer_list<std::string_view> keys) {
  if (keys.size() == 0) return true;
  if (kv.empty()) return false;
  for (auto k : keys)
    if (kv.find(std::string(k)) == kv.end()) return false;
  return true;
}

bool any_present(const KvMap& kv, std::initializer_list<std::string_view> keys) {
  for (auto k : keys)
    if (kv.find(std::string(k)) != kv.end()) return true;
  return false;
}

Result<Bytes, ReadError> slice_or_err(const Bytes& bytes, uint64_t offset, uint64_t length, std::string_view region) {
  const uint64_t end = lazy_source::sat_end(offset, length);
  if (end > bytes.size()) return unexpected(ReadError::malformed_kv(fmt::format("{} blob offset+len out of range", region)));
  return bytes.slice(static_cast<size_t>(offset), static_cast<size_t>(length));
}

Result<uint64_t, ReadError> parse_u64(const KvMap& kv, std::string_view key) {
  auto it = kv.find(std::string(key));
  if (it == kv.end()) return unexpected(ReadError::missing_kv(std::string(key)));
  auto v = format::parse_decimal(it->second);
  if (!v) return unexpected(ReadError::malformed_kv(fmt::format("{} not a u64", key)));
  return *v;
}

VectorLayout vector_layout_from_kv(const KvMap& kv) {
  auto it = kv.find("krv.vec.layout");
  if (it == kv.end()) return VectorLayout::Ivf;
  return vector::vector_layout_from_name(it->second);
}

// ---------------------------------------------------------------- shared checks

namespace {

constexpr std::string_view kFormatName = "korvel-superfile";

std::string u128_text(UInt128 v) {
  std::string s;
  do {
    s.insert(s.begin(), static_cast<char>('0' + static_cast<int>(v % 10)));
    v /= 10;
  } while (v != 0);
  return s;
}

struct FooterFacts {
  std::string id_column;
  uint64_t n_docs = 0;
};

// The checks of the key/value map that both opens make, in this order: an empty map,
// the five required keys, the format name, the version, the document count.
Result<FooterFacts, ReadError> check_required_keys(const KvMap& kv) {
  if (kv.empty()) return unexpected(ReadError::missing_kv("krv.format"));
  for (const char* k : {"krv.format", "krv.format_version", "krv.id_column", "krv.n_docs", "krv.builder"})
    if (kv.find(k) == kv.end()) return unexpected(ReadError::missing_kv(k));
  const std::string& format = kv.at("krv.format");
  if (format != kFormatName)
    return unexpected(ReadError::malformed_kv(
        fmt::format("krv.format expected {}, got {}", error::quoted(kFormatName), error::quoted(format))));
  const std::string& version = kv.at("krv.format_version");
  auto v = format::Version::parse(version);
  if (!v) return unexpected(ReadError::malformed(fmt::format("format-version {} does not parse", error::quoted(version))));
  if (!format::Version::is_compatible_with_current(*v)) return unexpected(ReadError::unsupported_version(version));
  FooterFacts f;
  f.id_column = kv.at("krv.id_column");
  auto n = format::parse_decimal(kv.at("krv.n_docs"));
  if (!n) return unexpected(ReadError::malformed_kv("krv.n_docs not a u64"));
  f.n_docs = *n;
  return f;
}

// The document count must be the body's row count: a superfile whose count disagrees
// would hand out row ids that the body does not have.
Result<void, ReadError> check_row_count(const parquet::FileMetaData& md, uint64_t n_docs) {
  const int64_t rows = md.num_rows();
  if (rows < 0 || static_cast<uint64_t>(rows) != n_docs)
    return unexpected(ReadError::malformed_kv(fmt::format("krv.n_docs {} != parquet row count {}", n_docs, rows)));
  return {};
}

Result<std::shared_ptr<arrow::Schema>, ReadError> arrow_schema_of(const parquet::FileMetaData& md) {
  std::shared_ptr<arrow::Schema> schema;
  arrow::Status st;
  try {
    st = parquet::arrow::FromParquetSchema(md.schema(), parquet::ArrowReaderProperties(), md.key_value_metadata(),
                                           &schema);
  } catch (const std::exception& e) {
    st = arrow::Status::Invalid(e.what());
  }
  if (!st.ok()) return unexpected(ReadError::from_footer(ft::FooterError::parquet(st.ToString())));
  return schema;
}

// Where a region lies, checked against the file size before anything reads it.
Result<std::pair<uint64_t, uint64_t>, ReadError> region_range(const KvMap& kv, const char* off_key,
                                                              const char* len_key, uint64_t file_size,
                                                              std::string_view region) {
  KORVEL_TRY_ASSIGN(uint64_t off, parse_u64(kv, off_key));
  KORVEL_TRY_ASSIGN(uint64_t len, parse_u64(kv, len_key));
  const uint64_t end = lazy_source::sat_end(off, len);
  if (end > file_size) return unexpected(ReadError::malformed_kv(fmt::format("{} blob offset+len out of range", region)));
  return std::pair{off, end};
}

}  // namespace

// ---------------------------------------------------------------- reader

SuperfileReader::SuperfileReader() = default;
SuperfileReader::~SuperfileReader() = default;

struct ReaderAccess {
  static std::shared_ptr<SuperfileReader> make() { return std::shared_ptr<SuperfileReader>(new SuperfileReader()); }
};

Result<std::shared_ptr<SuperfileReader>, ReadError> SuperfileReader::open_with(Bytes bytes, bool verify_crc) {
  // 1. Footer: Parquet metadata and key/value map from one decode.
  auto md = ft::read_file_metadata(bytes.span());
  if (!md) return unexpected(ReadError::from_footer(std::move(md.error())));
  const KvMap kv = ft::extract_kv_map(*md);
  // 2.-7. Required keys.
  KORVEL_TRY_ASSIGN(FooterFacts facts, check_required_keys(kv));
  // 8. Parquet metadata and the Arrow schema.
  std::shared_ptr<parquet::FileMetaData> pmd = md->parquet();
  KORVEL_TRY(check_row_count(*pmd, facts.n_docs));
  KORVEL_TRY_ASSIGN(auto schema, arrow_schema_of(*pmd));

  auto r = ReaderAccess::make();
  // 9. Full-text region.
  if (all_present(kv, {"krv.fts.offset", "krv.fts.length", "krv.fts.columns"})) {
    KORVEL_TRY_ASSIGN(uint64_t off, parse_u64(kv, "krv.fts.offset"));
    KORVEL_TRY_ASSIGN(uint64_t len, parse_u64(kv, "krv.fts.length"));
    KORVEL_TRY_ASSIGN(Bytes region, slice_or_err(bytes, off, len, "FTS"));
    auto f = fts::reader::FtsReader::open_with_source(Source::resident(std::move(region)), kv.at("krv.fts.columns"),
                                                      verify_crc);
    if (!f) return unexpected(ReadError::from_fts(std::move(f.error())));
    r->fts_ = std::make_shared<const fts::reader::FtsReader>(std::move(*f));
  } else if (any_present(kv, {"krv.fts.offset", "krv.fts.length", "krv.fts.columns"})) {
    return unexpected(ReadError::malformed_kv("partial krv.fts.* keys present"));
  }
  // 10. Vector region: located, bounds-checked and opened.
  const VectorLayout layout = vector_layout_from_kv(kv);
  if (all_present(kv, {"krv.vec.offset", "krv.vec.length", "krv.vec.columns"})) {
    if (layout != VectorLayout::CellPosting) {
      KORVEL_TRY_ASSIGN(uint64_t off, parse_u64(kv, "krv.vec.offset"));
      KORVEL_TRY_ASSIGN(uint64_t len, parse_u64(kv, "krv.vec.length"));
      KORVEL_TRY_ASSIGN(Bytes region, slice_or_err(bytes, off, len, "vector"));
      r->vector_region_ = std::pair{off, off + len};
      auto v = vector::reader::VectorReader::open_with_source(Source::resident(std::move(region)),
                                                              kv.at("krv.vec.columns"), verify_crc);
      if (!v) return unexpected(ReadError::from_vector(std::move(v.error())));
      r->vector_ = std::move(*v);
    }
  } else if (any_present(kv, {"krv.vec.offset", "krv.vec.length", "krv.vec.columns"})) {
    return unexpected(ReadError::malformed_kv("partial krv.vec.* keys present"));
  }
  // 11. Stable-id region.
  auto layout_it = kv.find("krv.ids.layout");
  r->ids_packed_ = layout_it != kv.end() && layout_it->second == "packed";
  const bool has_off = kv.count("krv.ids.offset") != 0, has_len = kv.count("krv.ids.length") != 0;
  if (has_off && has_len) {
    KORVEL_TRY_ASSIGN(uint64_t off, parse_u64(kv, "krv.ids.offset"));
    KORVEL_TRY_ASSIGN(uint64_t len, parse_u64(kv, "krv.ids.length"));
    if (len > UINT64_MAX - off || off + len > bytes.size())
      return unexpected(ReadError::malformed_kv("stable-id sidecar range out of bounds"));
    if (r->ids_packed_) {
      auto p = ids::PackedIds::parse(bytes.span().subspan(off, len), facts.n_docs);
      if (!p) return unexpected(ReadError::malformed_kv(p.error()));
    } else {
      const UInt128 want = static_cast<UInt128>(facts.n_docs) * 16;
      if (want > UINT64_MAX || len != static_cast<uint64_t>(want))
        return unexpected(ReadError::malformed_kv(fmt::format("stable-id sidecar length {} != {} (16 x n_docs)", len,
                                                              u128_text(want))));
    }
    r->id_sidecar_range_ = std::pair{off, off + len};
  } else if (has_off || has_len) {
    return unexpected(ReadError::malformed_kv("partial krv.ids.* keys present"));
  }
  // 12.
  auto am = std::make_shared<ArrowReaderMetadata>();
  am->metadata = pmd;
  r->arrow_metadata_ = std::move(am);
  r->metadata_ = std::move(pmd);
  r->resident_ = std::move(bytes);
  r->schema_ = std::move(schema);
  r->id_column_ = std::move(facts.id_column);
  r->n_docs_ = facts.n_docs;
  return r;
}

namespace {

using VectorOpen = Result<std::shared_ptr<const vector::reader::VectorReader>, ReadError>;
using FtsOpen = Result<std::shared_ptr<const fts::reader::FtsReader>, ReadError>;

// What the two region branches of a lazy open report back. Shared with the branches, so
// a branch that is no longer awaited finishes on its own and nothing dangles.
struct RegionBranches {
  std::mutex mu;
  std::condition_variable done;
  std::optional<VectorOpen> vector;
  std::optional<FtsOpen> fts;
};

// Opens the vector and the full-text region at the same time, each on the I/O runtime, so
// a superfile with both costs the latency of the slower one. The waiter looks at the
// vector branch first each time it wakes: a failed vector branch ends the open at once,
// then a failed full-text branch does; so when both fail, the vector error is reported
// if that branch had finished by the time the waiter looked, the full-text error
// otherwise. A branch whose result is no longer needed runs to its end unobserved.
Result<std::pair<std::shared_ptr<const vector::reader::VectorReader>, std::shared_ptr<const fts::reader::FtsReader>>,
       ReadError>
open_regions_concurrently(std::shared_ptr<const LazyByteSource> vector_window, const KvMap& kv,
                          std::shared_ptr<const LazyByteSource> fts_window) {
  auto st = std::make_shared<RegionBranches>();
  auto finish = [st](auto& slot, auto value) {
    {
      std::lock_guard lk(st->mu);
      slot.emplace(std::move(value));
    }
    st->done.notify_all();
  };
  auto& io = runtime_bridge::shared_io_runtime();
  if (vector_window) {
    io.submit([st, finish, window = std::move(vector_window), columns = kv.at("krv.vec.columns")]() mutable {
      auto v = vector::reader::VectorReader::open_lazy(std::move(window), columns, /*verify=*/false);
      finish(st->vector, v ? VectorOpen(std::move(*v)) : VectorOpen(unexpected(ReadError::from_vector(std::move(v.error())))));
    });
  } else {
    st->vector.emplace(nullptr);
  }
  if (fts_window) {
    io.submit([st, finish, window = std::move(fts_window), columns = kv.at("krv.fts.columns")]() mutable {
      auto f = open_fts_lazy(std::move(window), columns, /*verify_crc=*/false);
      finish(st->fts, f ? FtsOpen(std::make_shared<const fts::reader::FtsReader>(std::move(*f)))
                        : FtsOpen(unexpected(ReadError::from_fts(std::move(f.error())))));
    });
  } else {
    st->fts.emplace(nullptr);
  }
  std::unique_lock lk(st->mu);
  for (;;) {
    if (st->vector && !*st->vector) return unexpected(std::move(st->vector->error()));
    if (st->fts && !*st->fts) return unexpected(std::move(st->fts->error()));
    if (st->vector && st->fts) return std::pair(std::move(**st->vector), std::move(**st->fts));
    st->done.wait(lk);
  }
}

}  // namespace

Result<std::shared_ptr<SuperfileReader>, ReadError> SuperfileReader::open_lazy_with(
    std::shared_ptr<const LazyByteSource> source) {
  // 1. Footer.
  auto footer = read_parquet_metadata_lazy(*source);
  if (!footer) return unexpected(ReadError::from_footer(std::move(footer.error())));
  const uint64_t file_size = footer->file_size;
  // 2.-3.
  const KvMap kv = ft::extract_kv_map(footer->metadata);
  KORVEL_TRY_ASSIGN(FooterFacts facts, check_required_keys(kv));
  std::shared_ptr<parquet::FileMetaData> pmd = footer->metadata.parquet();
  KORVEL_TRY(check_row_count(*pmd, facts.n_docs));
  // 4.
  KORVEL_TRY_ASSIGN(auto schema, arrow_schema_of(*pmd));
  // 5. Every region key before any region read, the vector keys first.
  const bool vector_all = all_present(kv, {"krv.vec.offset", "krv.vec.length", "krv.vec.columns"});
  if (!vector_all && any_present(kv, {"krv.vec.offset", "krv.vec.length", "krv.vec.columns"}))
    return unexpected(ReadError::malformed_kv("partial krv.vec.* keys present"));
  const bool fts_all = all_present(kv, {"krv.fts.offset", "krv.fts.length", "krv.fts.columns"});
  if (!fts_all && any_present(kv, {"krv.fts.offset", "krv.fts.length", "krv.fts.columns"}))
    return unexpected(ReadError::malformed_kv("partial krv.fts.* keys present"));
  const VectorLayout layout = vector_layout_from_kv(kv);

  auto r = ReaderAccess::make();
  // 6. Regions. Both windows are checked against the file size first, so a footer that
  // points past the end fails here and not inside a region read.
  std::shared_ptr<const LazyByteSource> vector_window, fts_window;
  if (vector_all && layout != VectorLayout::CellPosting) {
    KORVEL_TRY_ASSIGN(r->vector_region_, region_range(kv, "krv.vec.offset", "krv.vec.length", file_size, "vector"));
    const auto [vo, ve] = *r->vector_region_;
    vector_window = std::make_shared<const lazy_source::LazySubSource>(source, vo, ve - vo);
  }
  if (fts_all) {
    KORVEL_TRY_ASSIGN(auto range, region_range(kv, "krv.fts.offset", "krv.fts.length", file_size, "FTS"));
    fts_window = std::make_shared<const lazy_source::LazySubSource>(source, range.first, range.second - range.first);
  }
  KORVEL_TRY_ASSIGN(auto regions, open_regions_concurrently(std::move(vector_window), kv, std::move(fts_window)));
  r->vector_ = std::move(regions.first);
  r->fts_ = std::move(regions.second);
  // The stable-id region is only located here (a lazy reader reads it when asked); a
  // region the footer gives in part or out of bounds stays unknown, as before.
  r->ids_packed_ = kv.contains("krv.ids.layout") && kv.at("krv.ids.layout") == "packed";
  if (all_present(kv, {"krv.ids.offset", "krv.ids.length"}))
    if (auto ids = region_range(kv, "krv.ids.offset", "krv.ids.length", file_size, "stable-id");
        ids && (r->ids_packed_ || ids->second - ids->first == static_cast<UInt128>(facts.n_docs) * 16))
      r->id_sidecar_range_ = *ids;
  // 7.
  r->metadata_ = std::move(pmd);
  r->lazy_ = std::move(source);
  r->schema_ = std::move(schema);
  r->id_column_ = std::move(facts.id_column);
  r->n_docs_ = facts.n_docs;
  return r;
}

std::shared_ptr<const LazyByteSource> SuperfileReader::byte_source() const {
  if (lazy_) return lazy_;
  return std::make_shared<const lazy_source::BytesLazyByteSource>(resident_ ? *resident_ : Bytes());
}

std::string SuperfileReader::column_alias(std::optional<uint32_t> field_id, std::string_view name) const {
  if (!field_id) return std::string(name);
  if (fts_)
    for (const auto& c : fts_->columns)
      if (c.field_id == field_id) return c.name;
  if (vector_)
    for (const auto& c : vector_->columns())
      if (c->field_id == field_id) return c->name;
  return std::string(name);
}

Result<void, ReadError> SuperfileReader::install_resident_parquet(Bytes bytes) {
  auto md = ft::read_file_metadata(bytes.span());
  if (!md) return unexpected(ReadError::from_footer(ft::FooterError::parquet(md.error().to_string())));
  auto file = std::make_shared<arrow::io::BufferReader>(to_arrow_buffer(bytes));
  auto pi = reader::load_page_index(file, md->parquet());
  if (!pi) return unexpected(ReadError::from_footer(ft::FooterError::parquet(pi.error())));
  {
    std::lock_guard lock(page_index_mu_);
    if (!metadata_with_page_index_) metadata_with_page_index_ = *pi;
  }
  auto am = std::make_shared<ArrowReaderMetadata>();
  am->metadata = md->parquet();
  am->page_index = *pi;
  arrow_metadata_ = std::move(am);
  resident_ = std::move(bytes);
  return {};
}

Result<std::shared_ptr<const ParquetMetadataWithPageIndex>, ReadError> SuperfileReader::load_page_index_now() const {
  std::shared_ptr<arrow::io::RandomAccessFile> file;
  if (lazy_) {
    file = std::make_shared<LazyRandomAccessFile>(lazy_);
  } else if (resident_) {
    file = std::make_shared<arrow::io::BufferReader>(to_arrow_buffer(*resident_));
  } else {
    auto out = std::make_shared<ParquetMetadataWithPageIndex>();
    out->metadata = metadata_;
    return std::shared_ptr<const ParquetMetadataWithPageIndex>(std::move(out));
  }
  auto pi = reader::load_page_index(file, metadata_);
  if (!pi) return unexpected(ReadError::from_footer(ft::FooterError::parquet(pi.error())));
  return *pi;
}

Result<std::shared_ptr<const ParquetMetadataWithPageIndex>, ReadError> SuperfileReader::parquet_metadata_with_page_index()
    const {
  // Callers wait while one of them loads; a failure leaves the cell empty and the next
  // caller tries again.
  std::lock_guard lock(page_index_mu_);
  if (metadata_with_page_index_) return metadata_with_page_index_;
  KORVEL_TRY_ASSIGN(auto pi, load_page_index_now());
  metadata_with_page_index_ = pi;
  return pi;
}

Result<std::shared_ptr<const fts::reader::FtsReader>, ReadError> SuperfileReader::fts_scored(
    std::optional<std::pair<float, float>> bm25, bool remember) const {
  if (!fts_) return unexpected(ReadError::missing_kv("krv.fts.offset"));
  if (!bm25) return fts_;
  const auto [k1, b] = *bm25;
  if (!remember) return std::make_shared<const fts::reader::FtsReader>(fts_->with_bm25_override(k1, b));
  {
    std::shared_lock lock(scored_mu_);
    if (scored_fts_memo_ && scored_fts_memo_->k1 == k1 && scored_fts_memo_->b == b) return scored_fts_memo_->reader;
  }
  // Built outside the lock; two concurrent misses each build their own copy.
  auto copy = std::make_shared<const fts::reader::FtsReader>(fts_->with_bm25_override(k1, b));
  std::unique_lock lock(scored_mu_);
  scored_fts_memo_ = ScoredMemo{k1, b, copy};
  return copy;
}

}  // namespace korvel::superfile::reader
