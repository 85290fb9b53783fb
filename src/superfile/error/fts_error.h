// FtsError and ReadError: every failure of reading and querying the full-text region of
// one superfile. Each variant displays with its fixed text; a structural fault of the
// region is `FtsError::Read` wrapping `ReadError::Malformed`, a failed byte-range read is
// `FtsError::RangeFetch` naming the range. Programming faults are `Invariant` ("invariant: ").
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "superfile/lazy_source.h"

namespace korvel::error {
class KorvelError;
}

namespace korvel::superfile::error {

struct ReadError {
  enum class Kind {
    MissingKv,           // text: the key name
    BadMagic,            // text: what; expected / got: bytes
    UnsupportedVersion,  // text
    ChecksumMismatch,    // text: section; column: "" or " (column '{}')"
    Malformed,           // text
    RemovedAnalyzer,     // text: the analyzer's own message
  };
  Kind kind = Kind::Malformed;
  std::string text;
  std::string column;
  std::vector<uint8_t> expected, got;

  static ReadError malformed(std::string t) { return {Kind::Malformed, std::move(t), {}, {}, {}}; }
  std::string to_string() const;
  bool operator==(const ReadError&) const = default;
};

struct FtsError {
  enum class Kind {
    RangeFetch,            // what + source
    UnknownColumn,         // text: column name
    NegationOnly,
    PositionsUnavailable,  // text: column name
    TaskDropped,           // text: job label
    OverBudget,            // text: the message
    IndexTooOld,           // version
    Read,                  // read
    Invariant,             // text: the broken expectation
  };
  Kind kind = Kind::Invariant;
  std::string text;
  uint32_t version = 0;
  ReadError read;
  std::shared_ptr<const lazy_source::LazyByteSourceError> source;

  static FtsError range_fetch(std::string what, lazy_source::LazyByteSourceError e);
  static FtsError unknown_column(std::string name) { return simple(Kind::UnknownColumn, std::move(name)); }
  static FtsError negation_only() { return simple(Kind::NegationOnly, {}); }
  static FtsError positions_unavailable(std::string c) { return simple(Kind::PositionsUnavailable, std::move(c)); }
  static FtsError task_dropped(std::string label) { return simple(Kind::TaskDropped, std::move(label)); }
  static FtsError over_budget(std::string m) { return simple(Kind::OverBudget, std::move(m)); }
  static FtsError index_too_old(uint32_t v) {
    FtsError e = simple(Kind::IndexTooOld, {});
    e.version = v;
    return e;
  }
  static FtsError from_read(ReadError r) {
    FtsError e = simple(Kind::Read, {});
    e.read = std::move(r);
    return e;
  }
  static FtsError malformed(std::string t) { return from_read(ReadError::malformed(std::move(t))); }
  static FtsError invariant(std::string what) { return simple(Kind::Invariant, std::move(what)); }

  bool is_malformed() const { return kind == Kind::Read && read.kind == ReadError::Kind::Malformed; }
  std::string to_string() const;

 private:
  static FtsError simple(Kind k, std::string t) {
    FtsError e;
    e.kind = k;
    e.text = std::move(t);
    return e;
  }
};

}  // namespace korvel::superfile::error

namespace korvel::error {
// Corrupt or unreadable regions are Io; unknown columns and bad queries are Query;
// budget refusals OverBudget; an old index Unsupported; programming faults invariant.
KorvelError to_korvel(const superfile::error::FtsError& e);
}  // namespace korvel::error
