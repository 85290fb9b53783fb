// The errors of opening and reading one superfile: ReadError (every SuperfileReader
// operation), FtsError (full-text region reads and queries) and VectorError (vector
// region reads). The three nest: a ReadError holds a full-text or vector error on the
// heap, and both of those hold a ReadError by value, which breaks the type recursion.
//
// Each type has a display text (to_string, the fixed message of its variant), a
// diagnostic rendering for logs (debug_string) and a cause (source) so that callers can
// walk the chain, e.g. to find a storage permission refusal behind a range fetch. All
// are plain values: copying shares the heap-held inner errors, which never change.
//
// The table level classifies these errors (supertable/read_error_conversion.h); a
// memory-budget refusal anywhere under full-text or vector read wrappers surfaces as
// over budget (ReadError::over_budget).
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "storage/storage_error.h"
#include "superfile/format/footer/footer_error.h"
#include "superfile/byte_source.h"
#include "utils/io_error.h"

namespace korvel::superfile::error {

struct FtsError;
struct VectorError;

// Releases named by the upgrade messages.
inline constexpr std::string_view kReleaseIndexFloor = "0.8.4";
inline constexpr std::string_view kReleaseCopyOut = "0.10.0";

// ---------------------------------------------------------------- ReadError

struct ReadError {
  enum class Kind {
    MissingKv,              // text: the key
    BadMagic,               // text: the section; expected, got: bytes
    UnsupportedVersion,     // text: the version
    ChecksumMismatch,       // text: the section; column: "" or " (column '{}')"
    Malformed,              // text: a description
    WrongCodecPath,         // text: a description
    RemovedAnalyzer,        // column, analyzer
    Io,                     // io
    Footer,                 // footer
    MalformedKv,            // text: a description
    MissingSchema,          //
    Fts,                    // fts (heap)
    Vector,                 // vector (heap)
    UnknownColumn,          // text: the column name
    DocIdOutOfRange,        // doc_id, n_docs
    LazyReaderUnsupported,  //
    Columnar,               // text: a description
  };
  Kind kind = Kind::Malformed;
  std::string text;
  std::string column;
  std::string analyzer;
  std::vector<uint8_t> expected, got;
  uint32_t doc_id = 0;
  uint64_t n_docs = 0;
  std::optional<utils::IoError> io;
  std::optional<format::footer::FooterError> footer;
  std::shared_ptr<const FtsError> fts;
  std::shared_ptr<const VectorError> vector;

  [[gnu::cold]] static ReadError missing_kv(std::string key) { return simple(Kind::MissingKv, std::move(key)); }
  [[gnu::cold]] static ReadError bad_magic(std::string section, std::vector<uint8_t> expected,
                                           std::vector<uint8_t> actual);
  [[gnu::cold]] static ReadError unsupported_version(std::string v) {
    return simple(Kind::UnsupportedVersion, std::move(v));
  }
  // `column` is "" or already formatted as " (column '{}')" (see checksum_column).
  [[gnu::cold]] static ReadError checksum_mismatch(std::string section, std::string column);
  [[gnu::cold]] static ReadError malformed(std::string t) { return simple(Kind::Malformed, std::move(t)); }
  [[gnu::cold]] static ReadError wrong_codec_path(std::string t) { return simple(Kind::WrongCodecPath, std::move(t)); }
  [[gnu::cold]] static ReadError removed_analyzer(std::string column, std::string analyzer);
  [[gnu::cold]] static ReadError from_io(utils::IoError e);
  [[gnu::cold]] static ReadError from_footer(format::footer::FooterError e);
  [[gnu::cold]] static ReadError malformed_kv(std::string t) { return simple(Kind::MalformedKv, std::move(t)); }
  [[gnu::cold]] static ReadError from_fts(FtsError e);
  [[gnu::cold]] static ReadError from_vector(VectorError e);
  [[gnu::cold]] static ReadError unknown_column(std::string name) {
    return simple(Kind::UnknownColumn, std::move(name));
  }
  [[gnu::cold]] static ReadError doc_id_out_of_range(uint32_t doc_id, uint64_t n_docs);
  [[gnu::cold]] static ReadError lazy_reader_unsupported() { return simple(Kind::LazyReaderUnsupported, {}); }
  [[gnu::cold]] static ReadError columnar(std::string t) { return simple(Kind::Columnar, std::move(t)); }

  // The display text of the variant.
  std::string to_string() const;
  // For logs: Variant{field: value, ...} or Variant(value) or Variant.
  std::string debug_string() const;
  // The memory-budget refusal carried under any number of full-text or vector read
  // wrappers, or none. A view into this error, valid while it lives.
  std::optional<std::string_view> over_budget() const;

  bool operator==(const ReadError& o) const { return debug_string() == o.debug_string(); }

 private:
  [[gnu::cold]] static ReadError simple(Kind k, std::string t) {
    ReadError e;
    e.kind = k;
    e.text = std::move(t);
    return e;
  }
};

// " (column '{}')", the column text of a ChecksumMismatch that belongs to one column.
std::string checksum_column(std::string_view column);

// ---------------------------------------------------------------- FtsError

struct FtsError {
  enum class Kind {
    RangeFetch,            // text: the range's name; source
    UnknownColumn,         // text: the column name
    NegationOnly,          //
    PositionsUnavailable,  // text: the column name
    TaskDropped,           // text: the phase
    ExactNeedsStandard,    // text: the column; analyzer
    OverBudget,            // text: the refusal message
    IndexTooOld,           // version
    Read,                  // read
    Invariant,             // text: the broken expectation (a programming fault)
  };
  Kind kind = Kind::Invariant;
  std::string text;
  std::string analyzer;
  uint32_t version = 0;
  ReadError read;
  std::shared_ptr<const lazy_source::LazyByteSourceError> source;

  [[gnu::cold]] static FtsError range_fetch(std::string what, lazy_source::LazyByteSourceError e);
  [[gnu::cold]] static FtsError unknown_column(std::string name) {
    return simple(Kind::UnknownColumn, std::move(name));
  }
  [[gnu::cold]] static FtsError negation_only() { return simple(Kind::NegationOnly, {}); }
  [[gnu::cold]] static FtsError positions_unavailable(std::string c) {
    return simple(Kind::PositionsUnavailable, std::move(c));
  }
  [[gnu::cold]] static FtsError task_dropped(std::string phase) { return simple(Kind::TaskDropped, std::move(phase)); }
  [[gnu::cold]] static FtsError exact_needs_standard(std::string column, std::string analyzer);
  [[gnu::cold]] static FtsError over_budget(std::string m) { return simple(Kind::OverBudget, std::move(m)); }
  [[gnu::cold]] static FtsError index_too_old(uint32_t v);
  [[gnu::cold]] static FtsError from_read(ReadError r);
  [[gnu::cold]] static FtsError malformed(std::string t) { return from_read(ReadError::malformed(std::move(t))); }
  [[gnu::cold]] static FtsError invariant(std::string what) { return simple(Kind::Invariant, std::move(what)); }

  std::string to_string() const;
  std::string debug_string() const;

 private:
  [[gnu::cold]] static FtsError simple(Kind k, std::string t) {
    FtsError e;
    e.kind = k;
    e.text = std::move(t);
    return e;
  }
};

// ---------------------------------------------------------------- VectorError

struct VectorError {
  enum class Kind {
    UnknownColumn,      // text: the column name
    DimensionMismatch,  // expected (the column's), got (the query's)
    Read,               // read
    LazySource,         // source
    RangeFetch,         // text: the range's name; source
    OverBudget,         // text: the refusal message
    TaskDropped,        // text: the phase
    InconsistentIndex,  // text: a description
  };
  Kind kind = Kind::InconsistentIndex;
  std::string text;
  uint64_t expected = 0, got = 0;
  ReadError read;
  std::shared_ptr<const lazy_source::LazyByteSourceError> source;

  [[gnu::cold]] static VectorError unknown_column(std::string name) {
    return simple(Kind::UnknownColumn, std::move(name));
  }
  [[gnu::cold]] static VectorError dimension_mismatch(uint64_t expected, uint64_t got);
  [[gnu::cold]] static VectorError from_read(ReadError r);
  [[gnu::cold]] static VectorError malformed(std::string t) { return from_read(ReadError::malformed(std::move(t))); }
  [[gnu::cold]] static VectorError lazy_source(lazy_source::LazyByteSourceError e);
  [[gnu::cold]] static VectorError range_fetch(std::string what, lazy_source::LazyByteSourceError e);
  [[gnu::cold]] static VectorError over_budget(std::string m) { return simple(Kind::OverBudget, std::move(m)); }
  [[gnu::cold]] static VectorError task_dropped(std::string phase) {
    return simple(Kind::TaskDropped, std::move(phase));
  }
  [[gnu::cold]] static VectorError inconsistent_index(std::string t) {
    return simple(Kind::InconsistentIndex, std::move(t));
  }

  std::string to_string() const;
  std::string debug_string() const;

 private:
  [[gnu::cold]] static VectorError simple(Kind k, std::string t) {
    VectorError e;
    e.kind = k;
    e.text = std::move(t);
    return e;
  }
};

// ---------------------------------------------------------------- cause chain

// One element of a cause chain: a pointer into the error that holds it.
using ErrorCause = std::variant<const ReadError*, const FtsError*, const VectorError*,
                                const format::footer::FooterError*, const utils::IoError*,
                                const lazy_source::LazyByteSourceError*, const storage::StorageError*>;

// The error that caused `e` (the next element of its chain), or none.
std::optional<ErrorCause> source_of(const ErrorCause& e);
// The display text of one chain element.
std::string cause_text(const ErrorCause& e);

}  // namespace korvel::superfile::error
