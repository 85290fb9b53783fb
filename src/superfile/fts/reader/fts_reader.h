// FtsReader: the opened full-text region "KRVFTS01" of one superfile. Opening checks the
// header, the section offsets, (optionally) every section checksum, the column
// configurations from the footer key "krv.fts.columns", the doc-lengths directory and the
// doc-map; the dictionary and postings are fetched on demand, norms load once per column.
//
// An opened reader is immutable and shared read-only by any number of searches; the only
// mutable parts are the once-filled norm cells of its columns. All reads go through the
// region's byte source and are synchronous (they may block the calling thread on a lazy
// source): callers run them on the I/O runtime or on a reader pool job.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "superfile/error/fts_error.h"
#include "superfile/fts/reader/norms.h"
#include "superfile/fts/tokenize.h"
#include "superfile/byte_source.h"
#include "utils/bytes.h"
#include "utils/result.h"
#include "utils/terms/term_blocks.h"

namespace korvel::superfile::fts::reader {

using error::FtsError;
using error::ReadError;
using lazy_source::Source;
using utils::Bytes;

// One element of the "krv.fts.columns" JSON array.
struct FtsColumnConfig {
  std::string name;
  std::optional<uint32_t> field_id;
  std::optional<std::string> tokenizer;
  bool positions = false;
  bool stored = true;
  float k1 = 0.0f;
  float b = 0.0f;
  std::optional<std::string> stopwords;
  std::optional<std::string> stemmer;
  std::optional<uint32_t> analysis_revision;

  // Parses the whole array (objects or arrays in key order); the parser's description on
  // failure.
  static Result<std::vector<FtsColumnConfig>, std::string> parse_array(std::string_view json);
  // (stopwords, stemmer) flags, or the refused (setting, value).
  Result<std::pair<bool, bool>, std::pair<std::string, std::string>> filters() const;
  // The JSON text of a list of configurations (objects), as a superfile footer holds it.
  static std::string to_json(const std::vector<FtsColumnConfig>& cols);
};

// One full-text column of an opened region.
struct ColumnMeta {
  std::string name;
  std::optional<uint32_t> field_id;
  std::optional<uint32_t> analysis_revision;
  tokenize::TokenizerRef tokenizer;
  Source source = Source::resident(Bytes{});
  std::shared_ptr<NormCell> base_norms;      // shared by derived readers
  std::shared_ptr<NormCell> rescored_norms;  // per parameter override
  std::pair<uint64_t, uint64_t> lengths_range;
  float k1 = 0, b = 0;                // scoring parameters
  float stored_k1 = 0, stored_b = 0;  // parameters of the stored bounds
  uint32_t n_docs = 0;
  float avgdl = 0;
  bool positions = false;
  bool stopwords = false;
  bool stemmer = false;
  bool stored = true;
  bool verify_crc = true;

  // The norms to score with (rescored when k1/b were overridden); loads base norms
  // synchronously on first use. An unreadable or corrupt doc-length array is an error:
  // scoring never falls back to empty norms.
  Result<std::shared_ptr<const ColumnNorms>, FtsError> norms() const;
  // The same norms without a count of their own, for a caller done with them before the
  // column goes (a cursor build): no lock and no count once the cell is filled.
  Result<const ColumnNorms*, FtsError> norms_view() const;
  // The base norms, read through the column's source when the cell is empty.
  Result<std::shared_ptr<const ColumnNorms>, FtsError> try_base_norms() const;
  // Builds base norms from the array bytes followed by their CRC and installs them unless
  // the cell was filled meanwhile; returns the cell's content.
  Result<std::shared_ptr<const ColumnNorms>, FtsError> install_norms(std::span<const uint8_t> bytes) const;
  // Checks the array's CRC (only with verify_crc).
  Result<void, FtsError> check_array_crc(std::span<const uint8_t> bytes) const;
  // Whether k1/b differ from the stored ones (NaN differs).
  bool overridden() const { return !(k1 == stored_k1 && b == stored_b); }
};

// The factor for a term's stored bounds given its weight and local idf.
Result<float, FtsError> bound_decoder(const ColumnMeta& column, float weight, float local_idf);

// The document map of a merged region (entry f is the row of document f). Over
// resident bytes it is read at open; over a lazy source on first use, so that its read
// can go out with the postings' instead of before them. Copies share one map.
class DocMap {
 public:
  DocMap() = default;  // no map: documents are rows
  static DocMap held(std::shared_ptr<const std::vector<uint32_t>> map);
  // The map at [start, end) of `source`, its CRC in the 4 bytes after.
  static DocMap deferred(Source source, uint64_t start, uint64_t end, uint32_t n_docs, bool verify_crc);

  explicit operator bool() const { return state_ != nullptr; }
  // Reads the map unless it is held; a failed read is reported to every caller and tried
  // again by the next one.
  Result<void, FtsError> load() const;
  // Whether the map is held, so get() reads nothing.
  bool is_held() const;
  // The map, read first when not held (callers that can report a failure call load()
  // first); null without one or when the read fails.
  const std::vector<uint32_t>* get() const;
  std::shared_ptr<const std::vector<uint32_t>> shared() const;
  const std::vector<uint32_t>& operator*() const { return *get(); }

 private:
  struct State;
  std::shared_ptr<State> state_;
};

class FtsReader {
 public:
  Source source = Source::resident(Bytes{});
  std::vector<ColumnMeta> columns;
  std::unordered_map<std::string, uint32_t> column_ids;
  std::pair<uint64_t, uint64_t> dict_range;
  std::pair<uint64_t, uint64_t> postings_range;
  std::pair<uint64_t, uint64_t> positions_range;
  DocMap doc_map;
  uint32_t n_docs = 0;
  uint32_t n_terms = 0;
  uint32_t version = 0;

  // Opens the region held by `source`.
  static Result<FtsReader, FtsError> open_with_source(Source source, std::string_view columns_json,
                                                      bool verify_crc);
  // The id of an indexed column, or UnknownColumn.
  Result<uint32_t, FtsError> resolve_column_id(std::string_view name) const;
  // The column's n_docs lengths in blob document id order (no CRC check).
  Result<std::vector<uint32_t>, FtsError> read_doc_lengths(uint32_t column_id) const;
  // Makes sure the column's base norms are loaded.
  Result<void, FtsError> ensure_norms(uint32_t column_id) const;
  // A reader sharing everything but scoring its columns with k1 and b.
  FtsReader with_bm25_override(float k1, float b) const;

  // The dictionary section without its CRC ("fts/dict").
  Result<Bytes, FtsError> dict_bytes() const;
  // Opens dictionary bytes (which must outlive the view).
  static Result<utils::terms::TermBlocks, FtsError> open_dict(const Bytes& bytes);
  // One body per (offset, len) relative to the postings section, in request order, read as
  // one coalesced parallel batch.
  Result<std::vector<Bytes>, FtsError> fetch_term_postings(
      const std::vector<std::pair<uint64_t, uint64_t>>& ranges) const;
  // [off, off + len) of the postings section (or of the positions section), read as one
  // range named `what`; a range outside the section is malformed.
  Result<Bytes, FtsError> read_postings_slice(const char* what, uint64_t off, uint64_t len) const;
  Result<Bytes, FtsError> read_positions_slice(const char* what, uint64_t off, uint64_t len) const;
  // A term's postings body at [off, off + len) of the postings region when it can be had
  // without waiting (a resident region, or bytes a lazy source holds); none otherwise and
  // for a range past the region (fetch_term_postings reports that).
  std::optional<Bytes> term_postings_now(uint64_t off, uint64_t len) const;
  // The local row of a blob document id (the doc-map entry when there is one).
  uint32_t row_of(uint32_t doc) const {
    const std::vector<uint32_t>* map = doc_map ? doc_map.get() : nullptr;
    return map && doc < map->size() ? (*map)[doc] : doc;
  }
};


}  // namespace korvel::superfile::fts::reader
