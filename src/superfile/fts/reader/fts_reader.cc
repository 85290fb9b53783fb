/*
 * Opens a full-text region over a byte source and serves its columns, norms, document map and raw
 * term slices. open_with_source reads the header, locates the sections, checks the columns' JSON
 * configuration against the doc-lengths directory, and leaves larger data to be fetched on demand.
 * Norms and the document map sit in shared cells that are filled once under a mutex, so copies of
 * a reader share what any of them has loaded. Section offsets are absolute in the source, while
 * the offsets callers pass for postings and positions are relative to their section. With
 * verify_crc set, CRCs are checked at open and again when norms or the map are loaded.
 */
#include "superfile/fts/reader/fts_reader.h"

#include <fmt/format.h>

#include <cstring>
#include <atomic>
#include <limits>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>

#include "utils/json_strict.h"
#include "utils/crc32c.h"
#include "superfile/fts/analysis.h"
#include "superfile/fts/region.h"
#include "utils/le_bytes.h"
#include "utils/quoted.h"
#include "utils/saturating.h"

namespace korvel::superfile::fts::reader {

namespace ck = utils::checksum;
using json = nlohmann::json;

namespace {

// a + b, saturating (offsets are stored values and must not wrap).
using ::korvel::utils::saturating_add;

// Reads exactly [start, end). A source that returns fewer or more bytes is reported as a short
// read, so code after a successful fetch can index up to end - start without another test.
Result<Bytes, FtsError> fetch(const Source& s, const char* what, uint64_t start, uint64_t end) {
  auto r = s.get_range(start, end);
  if (!r) return unexpected(FtsError::range_fetch(what, std::move(r.error())));
  if (r->size() != end - start)
    return unexpected(FtsError::range_fetch(
        what, lazy_source::LazyByteSourceError::short_read(start, end - start, r->size())));
  return std::move(*r);
}

ReadError checksum(std::string section, std::string column = {}) {
  ReadError e;
  e.kind = ReadError::Kind::ChecksumMismatch;
  e.text = std::move(section);
  e.column = std::move(column);
  return e;
}

Result<uint32_t, std::string> as_u32(const json& v, std::string_view key) {
  if (v.is_number_unsigned() || (v.is_number_integer() && v.get<int64_t>() >= 0)) {
    uint64_t x = v.get<uint64_t>();
    if (x <= std::numeric_limits<uint32_t>::max()) return static_cast<uint32_t>(x);
    return unexpected(fmt::format("invalid value: integer `{}`, expected u32 for field `{}`", x, key));
  }
  return unexpected(fmt::format("invalid type: {}, expected u32 for field `{}`", v.type_name(), key));
}

// Key order of the positional (array) form.
constexpr const char* kKeys[] = {"name", "field_id", "tokenizer", "positions", "stored",
                                 "k1",   "b",        "stopwords", "stemmer",   "analysis_revision"};

// Accepts an object or a positional array and gathers both into vals, indexed as in kKeys, so the
// numbers passed to the lambdas below must follow that table. Unknown object keys are ignored. A
// short array leaves its tail missing, and since k1 and b (5 and 6) are required, the shortest
// array that parses has seven elements.
Result<FtsColumnConfig, std::string> column_from(const json& el) {
  FtsColumnConfig c;
  std::optional<json> vals[10];
  if (el.is_object()) {
    for (auto it = el.begin(); it != el.end(); ++it)
      for (int i = 0; i < 10; ++i)
        if (it.key() == kKeys[i]) vals[i] = it.value();
  } else if (el.is_array()) {
    for (size_t i = 0; i < el.size() && i < 10; ++i) vals[i] = el[i];
    if (el.size() > 10) return unexpected(fmt::format("invalid length {}, expected at most 10 elements", el.size()));
  } else {
    return unexpected(fmt::format("invalid type: {}, expected struct FtsColumnConfig", el.type_name()));
  }
  // A missing value and an explicit null mean the same here and in opt_u32: not set.
  auto opt_string = [&](int i) -> Result<std::optional<std::string>, std::string> {
    if (!vals[i] || vals[i]->is_null()) return std::optional<std::string>{};
    if (!vals[i]->is_string())
      return unexpected(fmt::format("invalid type: {}, expected a string for field `{}`", vals[i]->type_name(), kKeys[i]));
    return std::optional<std::string>(vals[i]->get<std::string>());
  };
  auto opt_u32 = [&](int i) -> Result<std::optional<uint32_t>, std::string> {
    if (!vals[i] || vals[i]->is_null()) return std::optional<uint32_t>{};
    KORVEL_TRY_ASSIGN(uint32_t v, as_u32(*vals[i], kKeys[i]));
    return std::optional<uint32_t>(v);
  };
  // Unlike the optional fields, null is not taken as missing here: it is present with the wrong
  // type and fails. Only a key that is not there at all gets the default.
  auto boolean = [&](int i, bool dflt) -> Result<bool, std::string> {
    if (!vals[i]) return dflt;
    if (!vals[i]->is_boolean())
      return unexpected(fmt::format("invalid type: {}, expected a boolean for field `{}`", vals[i]->type_name(), kKeys[i]));
    return vals[i]->get<bool>();
  };
  auto number = [&](int i) -> Result<float, std::string> {
    if (!vals[i]) return unexpected(fmt::format("missing field `{}`", kKeys[i]));
    if (!vals[i]->is_number())
      return unexpected(fmt::format("invalid type: {}, expected f32 for field `{}`", vals[i]->type_name(), kKeys[i]));
    return static_cast<float>(vals[i]->get<double>());
  };
  if (!vals[0]) return unexpected(std::string("missing field `name`"));
  if (!vals[0]->is_string())
    return unexpected(fmt::format("invalid type: {}, expected a string for field `name`", vals[0]->type_name()));
  c.name = vals[0]->get<std::string>();
  KORVEL_TRY_ASSIGN(c.field_id, opt_u32(1));
  KORVEL_TRY_ASSIGN(c.tokenizer, opt_string(2));
  KORVEL_TRY_ASSIGN(c.positions, boolean(3, false));
  KORVEL_TRY_ASSIGN(c.stored, boolean(4, true));
  KORVEL_TRY_ASSIGN(c.k1, number(5));
  KORVEL_TRY_ASSIGN(c.b, number(6));
  KORVEL_TRY_ASSIGN(c.stopwords, opt_string(7));
  KORVEL_TRY_ASSIGN(c.stemmer, opt_string(8));
  KORVEL_TRY_ASSIGN(c.analysis_revision, opt_u32(9));
  return c;
}

}  // namespace

// Stops at the first bad element, so the caller gets either the full list, in document order, or
// one error. An empty array is valid and gives an empty list.
Result<std::vector<FtsColumnConfig>, std::string> FtsColumnConfig::parse_array(std::string_view text) {
  auto parsed = utils::parse_json_unique_keys(text);
  if (!parsed) {
    // A repeated key is named; any other syntax error is reported as plain invalid JSON.
    if (parsed.error().starts_with("duplicate field")) return unexpected(std::move(parsed.error()));
    return unexpected(std::string("invalid JSON"));
  }
  json doc = std::move(*parsed);
  if (!doc.is_array()) return unexpected(fmt::format("invalid type: {}, expected a sequence", doc.type_name()));
  std::vector<FtsColumnConfig> out;
  for (const auto& el : doc) {
    KORVEL_TRY_ASSIGN(auto c, column_from(el));
    out.push_back(std::move(c));
  }
  return out;
}

// Writes the object form with unset options as null, which column_from reads back as unset. k1 and
// b are widened to double for the dump, and narrowing them again on parsing gives the same finite
// floats.
std::string FtsColumnConfig::to_json(const std::vector<FtsColumnConfig>& cols) {
  json arr = json::array();
  for (const auto& c : cols) {
    json o;
    o["name"] = c.name;
    o["field_id"] = c.field_id ? json(*c.field_id) : json();
    o["tokenizer"] = c.tokenizer ? json(*c.tokenizer) : json();
    o["positions"] = c.positions;
    o["stored"] = c.stored;
    o["k1"] = c.k1;
    o["b"] = c.b;
    o["stopwords"] = c.stopwords ? json(*c.stopwords) : json();
    o["stemmer"] = c.stemmer ? json(*c.stemmer) : json();
    o["analysis_revision"] = c.analysis_revision ? json(*c.analysis_revision) : json();
    arr.push_back(std::move(o));
  }
  return arr.dump();
}

// Returns (stopwords on, stemmer on). Unset means off, and "english" is the one value accepted for
// either. On failure the pair is the field name and the value found, which column_filters turns
// into its message.
Result<std::pair<bool, bool>, std::pair<std::string, std::string>> FtsColumnConfig::filters() const {
  bool stop = false, stem = false;
  if (stopwords) {
    if (*stopwords != "english") return unexpected(std::pair<std::string, std::string>("stopwords", *stopwords));
    stop = true;
  }
  if (stemmer) {
    if (*stemmer != "english") return unexpected(std::pair<std::string, std::string>("stemmer", *stemmer));
    stem = true;
  }
  return std::pair(stop, stem);
}

// ---- norms of a column ----

Result<void, FtsError> ColumnMeta::check_array_crc(std::span<const uint8_t> bytes) const {
  // With verification off even the length goes unchecked here, which is why install_norms has its
  // own test.
  if (!verify_crc) return {};
  // Each document takes two bytes and the CRC follows them: with 3 documents the array is bytes 0
  // to 5, the CRC 6 to 9, and at least 10 bytes are needed.
  const uint64_t c = 2 * uint64_t{n_docs};
  if (bytes.size() < c + 4) return unexpected(FtsError::malformed("doc-lengths array shorter than its CRC"));
  if (ck::crc32c(bytes.first(c)) != utils::le::u32_at(bytes, c))
    return unexpected(FtsError::from_read(checksum("fts/doc_lengths_array", fmt::format(" (column '{}')", name))));
  return {};
}

Result<std::shared_ptr<const ColumnNorms>, FtsError> ColumnMeta::install_norms(std::span<const uint8_t> bytes) const {
  KORVEL_TRY(check_array_crc(bytes));
  const uint64_t c = 2 * uint64_t{n_docs};
  // Without CRC verification the bytes must still hold the whole array.
  if (bytes.size() < c) return unexpected(FtsError::malformed("doc-lengths region shorter than n_docs entries"));
  // Built with the stored parameters, never the overriding k1 and b, because this cell is shared
  // with reader copies that may use other values.
  auto built = std::make_shared<const ColumnNorms>(ColumnNorms::from_lengths(bytes, n_docs, stored_k1, stored_b, avgdl));
  return base_norms->install(std::move(built));
}

// The first get avoids the lock once the cell is filled. The second, under the lock, catches a
// fill that finished while this caller waited; without it each waiter would fetch the array again.
// A failed fetch or check installs nothing, so a later call tries again.
Result<std::shared_ptr<const ColumnNorms>, FtsError> ColumnMeta::try_base_norms() const {
  if (auto v = base_norms->get()) return v;
  std::lock_guard fill(base_norms->fill_mutex());
  if (auto v = base_norms->get()) return v;
  KORVEL_TRY_ASSIGN(
      Bytes b, fetch(source, "fts/doc_lengths_array", lengths_range.first, saturating_add(lengths_range.second, 4)));
  return install_norms(b.span());
}

// Overridden columns get a second set, derived from the base norms in memory and kept in its own
// cell. No lock is taken for that step, so two threads may both compute it; each returns what
// install hands back.
Result<std::shared_ptr<const ColumnNorms>, FtsError> ColumnMeta::norms() const {
  KORVEL_TRY_ASSIGN(auto base, try_base_norms());
  if (!overridden()) return base;
  if (auto v = rescored_norms->get()) return v;
  return rescored_norms->install(std::make_shared<const ColumnNorms>(base->rescored(stored_k1, stored_b, k1, b)));
}

// The peek spares a shared_ptr copy on the common path. The pointer lasts as long as the cell
// keeps the norms, so the column, or a copy sharing that cell, must outlive its use.
Result<const ColumnNorms*, FtsError> ColumnMeta::norms_view() const {
  if (const ColumnNorms* n = (overridden() ? rescored_norms : base_norms)->peek()) return n;
  KORVEL_TRY_ASSIGN(auto n, norms());
  return n.get();  // the cell holds them
}

// Multiplies two corrections: bound_scale of the norms when k1 or b is overridden, and the ratio
// of the weight in use to the local idf. Weight 3, local idf 2 and a scale of 1.2 give 1.5 * 1.2 =
// 1.8. With no override and equal weights the result is exactly 1. A local idf of zero or below
// leaves the ratio at 1, which avoids the division.
Result<float, FtsError> bound_decoder(const ColumnMeta& column, float weight, float local_idf) {
  float s = 1.0f;
  if (column.overridden()) {
    KORVEL_TRY_ASSIGN(auto n, column.norms_view());
    s = n->bound_scale;
  }
  const float r = (local_idf > 0.0f && weight != local_idf) ? weight / local_idf : 1.0f;
  return r * s;
}

// ---- open ----

namespace {

namespace rg = region;

Result<rg::RegionHeader, FtsError> read_header(const Source& source) {
  // Tested before the fetch so that a source too small for a header is reported as a missing
  // header and not as a failed read.
  if (source.size() < rg::kHeaderLen) {
    ReadError e;
    e.kind = ReadError::Kind::MissingKv;
    e.text = "fts header";
    return unexpected(FtsError::from_read(std::move(e)));
  }
  KORVEL_TRY_ASSIGN(Bytes hb, fetch(source, "fts header", 0, rg::kHeaderLen));
  auto h = hb.span();
  if (!rg::RegionHeader::has_magic(h)) {
    ReadError e;
    e.kind = ReadError::Kind::BadMagic;
    e.text = "fts";
    e.expected.assign(rg::kMagic, rg::kMagic + 8);
    e.got.assign(h.begin(), h.begin() + 8);
    return unexpected(FtsError::from_read(std::move(e)));
  }
  const rg::RegionHeader header = *rg::RegionHeader::decode(h);
  // Two versions bound the accepted range. Anything below gets its own index-too-old error and
  // anything above is unsupported, so callers can tell the two cases apart.
  if (header.version < rg::kVersionNoDocMap) return unexpected(FtsError::index_too_old(header.version));
  if (header.version > rg::kVersionDocMap) {
    ReadError e;
    e.kind = ReadError::Kind::UnsupportedVersion;
    e.text = fmt::format("fts section version {}", header.version);
    return unexpected(FtsError::from_read(std::move(e)));
  }
  return header;
}

// Each of the dictionary, postings and positions sections is followed by its CRC.
Result<void, FtsError> verify_section_crcs(const Source& source, const FtsReader& r) {
  const std::pair<const char*, std::pair<uint64_t, uint64_t>> secs[] = {
      {"fts/dict", r.dict_range}, {"fts/postings", r.postings_range}, {"fts/positions", r.positions_range}};
  const char* crc_names[] = {"fts/dict crc", "fts/postings crc", "fts/positions crc"};
  for (int i = 0; i < 3; ++i) {
    auto [name, range] = secs[i];
    KORVEL_TRY_ASSIGN(Bytes crc, fetch(source, crc_names[i], range.second, range.second + 4));
    KORVEL_TRY_ASSIGN(Bytes body, fetch(source, name, range.first, range.second));
    if (ck::crc32c(body.span()) != utils::le::u32_at(crc.span())) return unexpected(FtsError::from_read(checksum(name)));
  }
  return {};
}

// The column's configuration checked against what this build can analyse.
Result<std::pair<bool, bool>, FtsError> column_filters(const FtsColumnConfig& cfg) {
  // The tokenizer is checked before the filters, so a column with both problems is reported for
  // its analyzer.
  if (auto ok = analysis::check_recorded_tokenizer(
          cfg.name, cfg.tokenizer ? std::optional<std::string_view>(*cfg.tokenizer) : std::nullopt);
      !ok)
    return unexpected(FtsError::from_read(ReadError::removed_analyzer(ok.error().column, ok.error().analyzer)));
  auto flags = cfg.filters();
  if (!flags)
    return unexpected(FtsError::malformed(fmt::format("krv.fts.columns: unknown {} {} for column {}", flags.error().first,
                                                      utils::quoted(flags.error().second), utils::quoted(cfg.name))));
  return *flags;
}

// Holds a reference to the source, so it must not be used once open_with_source has moved that
// source into the reader.
struct ColumnContext {
  const Source& source;
  uint64_t blob_len;
  uint32_t n_docs;
  bool verify_crc;
};

// One column from its configuration and its doc-lengths directory entry (16 bytes).
Result<ColumnMeta, FtsError> decode_column(const ColumnContext& ctx, const FtsColumnConfig& cfg, uint32_t c,
                                           std::span<const uint8_t> entry) {
  const auto [column_id, array_offset, milli] = rg::DocLengthsEntry::decode(entry);
  // The directory must list columns in configuration order: entry c has to carry id c, since the
  // two are joined by position alone.
  if (column_id != c)
    return unexpected(FtsError::malformed(fmt::format("doc-lengths directory entry {} has column_id {}", c, column_id)));
  // The array and its CRC must both fit. At offset 5000 with 1000 documents they end at 7004, so a
  // blob of 7003 bytes is refused. The sum saturates so that a huge stored offset cannot wrap
  // round and pass.
  if (ctx.blob_len < saturating_add(array_offset, 2 * uint64_t{ctx.n_docs} + 4))
    return unexpected(FtsError::malformed(fmt::format("doc-lengths array {} runs past blob end", c)));
  KORVEL_TRY_ASSIGN(auto flags, column_filters(cfg));
  ColumnMeta m;
  m.name = cfg.name;
  m.field_id = cfg.field_id;
  m.analysis_revision = cfg.analysis_revision;
  m.tokenizer = analysis::chain_tokenizer(flags.first, flags.second);
  m.source = ctx.source;
  // Both cells start empty. Copies of this ColumnMeta share them through the pointers, so norms
  // loaded through one copy serve the others.
  m.base_norms = std::make_shared<NormCell>();
  m.rescored_norms = std::make_shared<NormCell>();
  m.lengths_range = {array_offset, array_offset + 2 * uint64_t{ctx.n_docs}};
  // The stored pair records what the index was built with and stays fixed under
  // with_bm25_override, which changes k1 and b alone.
  m.k1 = m.stored_k1 = cfg.k1;
  m.b = m.stored_b = cfg.b;
  m.n_docs = ctx.n_docs;
  // Stored in thousandths: 12500 becomes an average length of 12.5.
  m.avgdl = static_cast<float>(milli) / 1000.0f;
  m.positions = cfg.positions;
  m.stopwords = flags.first;
  m.stemmer = flags.second;
  m.stored = cfg.stored;
  m.verify_crc = ctx.verify_crc;
  // This fetch only validates the array. The bytes are dropped afterwards and the norm cells stay
  // empty until try_base_norms runs.
  if (ctx.verify_crc) {
    KORVEL_TRY_ASSIGN(Bytes arr, fetch(ctx.source, "fts/doc_lengths_array", array_offset, m.lengths_range.second + 4));
    KORVEL_TRY(m.check_array_crc(arr.span()));
  }
  return m;
}

Result<void, FtsError> read_columns(const ColumnContext& ctx, std::string_view columns_json, uint32_t n_columns,
                                    uint64_t dl_off, FtsReader& r) {
  auto configs = FtsColumnConfig::parse_array(columns_json);
  if (!configs) return unexpected(FtsError::malformed(fmt::format("krv.fts.columns JSON: {}", configs.error())));
  // Names come from the JSON and ids from the directory, so both must describe the same number of
  // columns before they are joined by index.
  if (configs->size() != n_columns)
    return unexpected(FtsError::malformed(
        fmt::format("krv.fts.columns has {} entries, header says {}", configs->size(), n_columns)));
  // Entries are 16 bytes each and one CRC follows them all: 3 columns take 48 + 4 = 52 bytes. The
  // CRC is fetched even when it is not checked.
  const uint64_t dir_len = 16 * uint64_t{n_columns};
  if (ctx.blob_len < saturating_add(dl_off, dir_len + 4))
    return unexpected(FtsError::malformed("doc-lengths directory runs past blob end"));
  KORVEL_TRY_ASSIGN(Bytes dir, fetch(ctx.source, "fts/doc_lengths_dir", dl_off, dl_off + dir_len + 4));
  if (ctx.verify_crc && ck::crc32c(dir.span().first(dir_len)) != utils::le::u32_at(dir.span(), dir_len))
    return unexpected(FtsError::from_read(checksum("fts/doc_lengths_dir")));
  for (uint32_t c = 0; c < n_columns; ++c) {
    KORVEL_TRY_ASSIGN(ColumnMeta m, decode_column(ctx, (*configs)[c], c, dir.span().subspan(16 * size_t{c})));
    r.column_ids[m.name] = c;
    r.columns.push_back(std::move(m));
  }
  return {};
}

}  // namespace

// The order matters: the ranges go into r before their CRCs are checked, and the source is moved
// into r last because ctx, the columns and the document map still read or copy it. An error at any
// step returns no reader.
Result<FtsReader, FtsError> FtsReader::open_with_source(Source source, std::string_view columns_json,
                                                        bool verify_crc) {
  KORVEL_TRY_ASSIGN(const rg::RegionHeader header, read_header(source));
  auto where = rg::locate_sections(header, source.size());
  if (!where) return unexpected(FtsError::malformed(std::move(where.error())));

  FtsReader r;
  r.dict_range = {where->dict_start, where->dict_end};
  r.postings_range = {where->postings_start, where->postings_end};
  r.positions_range = {where->positions_start, where->positions_end};
  if (verify_crc) KORVEL_TRY(verify_section_crcs(source, r));
  const ColumnContext ctx{source, source.size(), header.n_docs, verify_crc};
  KORVEL_TRY(read_columns(ctx, columns_json, header.n_columns, header.doc_lengths_offset, r));
  if (header.version == rg::kVersionDocMap) {
    // The map ends 4 bytes (its CRC) before the lengths' directory.
    r.doc_map = DocMap::deferred(source, where->doc_map_start, header.doc_lengths_offset - 4, header.n_docs, verify_crc);
    // A resident source loads its map now, so a bad map fails the open. For other sources the
    // read, and any error from it, waits for the first load().
    if (source.is_resident()) KORVEL_TRY(r.doc_map.load());
  }
  r.source = std::move(source);
  r.n_docs = header.n_docs;
  r.n_terms = header.n_terms;
  r.version = header.version;
  return r;
}

// ---- document map ----

struct DocMap::State {
  std::optional<Source> source;
  uint64_t start = 0, end = 0;
  uint32_t n_docs = 0;
  bool verify_crc = false;
  std::mutex mu;  // held by the one read in flight; later callers wait for its map
  std::atomic<bool> filled{false};
  std::shared_ptr<const std::vector<uint32_t>> value;
};

DocMap DocMap::held(std::shared_ptr<const std::vector<uint32_t>> map) {
  DocMap m;
  // A null map leaves the DocMap without a state, the same as for a region that has no map.
  if (!map) return m;
  m.state_ = std::make_shared<State>();
  m.state_->value = std::move(map);
  m.state_->filled.store(true, std::memory_order_release);
  return m;
}

DocMap DocMap::deferred(Source source, uint64_t start, uint64_t end, uint32_t n_docs, bool verify_crc) {
  DocMap m;
  m.state_ = std::make_shared<State>();
  m.state_->source.emplace(std::move(source));
  m.state_->start = start;
  m.state_->end = end;
  m.state_->n_docs = n_docs;
  m.state_->verify_crc = verify_crc;
  return m;
}

// True also when there is no map, meaning that nothing is left to read, so load() succeeds at once
// in that case.
bool DocMap::is_held() const { return !state_ || state_->filled.load(std::memory_order_acquire); }

Result<void, FtsError> DocMap::load() const {
  if (is_held()) return {};
  std::lock_guard l(state_->mu);
  // Tested again under the lock, since another caller may have filled the map while this one
  // waited.
  if (state_->filled.load(std::memory_order_acquire)) return {};
  const State& s = *state_;
  // The order of the two tests matters: end - start would wrap if end came first. The section may
  // be longer than 4 bytes per document; the CRC then covers all of it, but only the first n_docs
  // entries are copied.
  if (s.end < s.start || s.end - s.start < 4 * uint64_t{s.n_docs})
    return unexpected(FtsError::malformed("fts/doc-map shorter than n_docs entries"));
  // The map and its CRC in one read.
  KORVEL_TRY_ASSIGN(Bytes dm, fetch(*s.source, "fts/doc-map", s.start, saturating_add(s.end, 4)));
  const auto body = dm.span().first(s.end - s.start);
  if (s.verify_crc && ck::crc32c(body) != utils::le::u32_at(dm.span(), s.end - s.start))
    return unexpected(FtsError::from_read(checksum("fts/doc-map")));
  auto map = std::make_shared<std::vector<uint32_t>>(s.n_docs);
  // With no documents the vector's data() may be null, and memcpy must not be given a null pointer
  // even for zero bytes.
  if (s.n_docs) std::memcpy(map->data(), body.data(), 4 * size_t{s.n_docs});
  state_->value = std::move(map);
  state_->filled.store(true, std::memory_order_release);
  return {};
}

// Loads on first use. A null result means either no map or a failed load, and a caller that must
// tell them apart calls load() first and looks at its error. The pointer is valid while some copy
// of this DocMap keeps the state alive.
const std::vector<uint32_t>* DocMap::get() const {
  if (!state_) return nullptr;
  if (!is_held() && !load()) return nullptr;
  return state_->value.get();
}

// Goes through get() so that a deferred map is loaded first. The returned pointer keeps the
// entries alive without the DocMap.
std::shared_ptr<const std::vector<uint32_t>> DocMap::shared() const {
  if (!get()) return nullptr;
  return state_->value;
}

Result<uint32_t, FtsError> FtsReader::resolve_column_id(std::string_view name) const {
  auto it = column_ids.find(std::string(name));
  if (it == column_ids.end()) return unexpected(FtsError::unknown_column(std::string(name)));
  return it->second;
}

// Gives the raw lengths as stored, without touching the norm cells. Each is two bytes, low byte
// first: 0x2C 0x01 reads as 44 + 256 = 300.
Result<std::vector<uint32_t>, FtsError> FtsReader::read_doc_lengths(uint32_t column_id) const {
  if (column_id >= columns.size()) return unexpected(FtsError::invariant("column id below the column count"));
  const auto& m = columns[column_id];
  auto b = m.source.get_range(m.lengths_range.first, m.lengths_range.second);
  if (!b) return unexpected(FtsError::range_fetch("fts/merge doc_lengths", std::move(b.error())));
  if (b->size() < 2 * uint64_t{n_docs}) return unexpected(FtsError::malformed("doc-lengths region shorter than n_docs entries"));
  std::vector<uint32_t> out(n_docs);
  for (uint32_t d = 0; d < n_docs; ++d) out[d] = uint32_t{b->data()[2 * size_t{d}]} | (uint32_t{b->data()[2 * size_t{d} + 1]} << 8);
  return out;
}

// Fills the base cell ahead of use. Rescored norms are not built here, but norms() can then derive
// them without another read.
Result<void, FtsError> FtsReader::ensure_norms(uint32_t column_id) const {
  if (column_id >= columns.size()) return unexpected(FtsError::invariant("column id below the column count"));
  KORVEL_TRY(columns[column_id].try_base_norms());
  return {};
}

// The copy still shares the base norms and the document map with this reader. A changed column
// needs a fresh rescored cell: the old one may hold norms for the previous k1 and b, and replacing
// them in place would alter the original reader too. Columns that already have these values keep
// their cell.
FtsReader FtsReader::with_bm25_override(float k1, float b) const {
  FtsReader r = *this;
  for (auto& c : r.columns)
    if (!(c.k1 == k1 && c.b == b)) {
      c.k1 = k1;
      c.b = b;
      c.rescored_norms = std::make_shared<NormCell>();
    }
  return r;
}

// Fetches the section anew on each call, so callers with several lookups to make should hold on to
// the bytes.
Result<Bytes, FtsError> FtsReader::dict_bytes() const {
  return fetch(source, "fts/dict", dict_range.first, dict_range.second);
}

// Opens the blocks on a span of the bytes, so keep the Bytes alive while looking terms up.
Result<utils::terms::TermBlocks, FtsError> FtsReader::open_dict(const Bytes& bytes) {
  auto t = utils::terms::TermBlocks::open(bytes.span());
  if (!t) return unexpected(FtsError::malformed(fmt::format("term dictionary parse failed: {}", t.error().message)));
  return std::move(*t);
}

// Validates every range before reading, so one bad range fails the batch with no I/O. Slice i
// answers ranges[i], and callers rely on that order.
Result<std::vector<Bytes>, FtsError> FtsReader::fetch_term_postings(
    const std::vector<std::pair<uint64_t, uint64_t>>& ranges) const {
  if (ranges.empty()) return std::vector<Bytes>{};
  const uint64_t start = postings_range.first;
  const uint64_t R = postings_range.second >= start ? postings_range.second - start : 0;
  std::vector<std::pair<uint64_t, uint64_t>> abs;
  abs.reserve(ranges.size());
  for (auto [off, len] : ranges) {
    // Compares len with R - off because off + len could overflow. With a region of 100 bytes,
    // offset 90 and length 20 fail as 20 > 10. Zero length is refused too, since a term's body is
    // never empty.
    if (len == 0 || off > R || len > R - off)
      return unexpected(FtsError::malformed("term postings range runs past postings region"));
    abs.emplace_back(off + start, off + len + start);
  }
  auto got = source.get_ranges_coalesced(abs, 65536, 524288);
  if (!got) return unexpected(FtsError::range_fetch("fts/postings term body", std::move(got.error())));
  for (size_t i = 0; i < abs.size(); ++i)
    if ((*got)[i].size() != abs[i].second - abs[i].first)
      return unexpected(FtsError::range_fetch("fts/postings term body",
                                              lazy_source::LazyByteSourceError::short_read(
                                                  abs[i].first, abs[i].second - abs[i].first, (*got)[i].size())));
  return std::move(*got);
}

// Returns nullopt both for a range outside the region and when the source cannot supply the bytes
// at once. Asking fetch_term_postings for the same range then yields the bytes or a proper error.
std::optional<Bytes> FtsReader::term_postings_now(uint64_t off, uint64_t len) const {
  const uint64_t start = postings_range.first;
  const uint64_t R = postings_range.second >= start ? postings_range.second - start : 0;
  if (len == 0 || off > R || len > R - off) return std::nullopt;
  return source.try_get_range_sync(start + off, start + off + len);
}

namespace {
// Turns a section-relative range into an absolute one after the same overflow-proof check. Here a
// zero length is allowed and gives empty Bytes without a read, provided the offset is not past the
// section's end.
Result<Bytes, FtsError> slice_of(const Source& src, std::pair<uint64_t, uint64_t> section, const char* what,
                                 uint64_t off, uint64_t len, const char* past) {
  const uint64_t R = section.second >= section.first ? section.second - section.first : 0;
  if (off > R || len > R - off) return unexpected(FtsError::malformed(past));
  if (len == 0) return Bytes{};
  return fetch(src, what, section.first + off, section.first + off + len);
}
}  // namespace

Result<Bytes, FtsError> FtsReader::read_postings_slice(const char* what, uint64_t off, uint64_t len) const {
  return slice_of(source, postings_range, what, off, len, "term postings range runs past postings region");
}

Result<Bytes, FtsError> FtsReader::read_positions_slice(const char* what, uint64_t off, uint64_t len) const {
  return slice_of(source, positions_range, what, off, len, "term positions range runs past positions region");
}

}  // namespace korvel::superfile::fts::reader
