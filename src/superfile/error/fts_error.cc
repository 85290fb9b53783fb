#include "superfile/error/fts_error.h"

#include <fmt/format.h>

#include "error.h"
#include "superfile/fts/analysis.h"

namespace korvel::superfile::error {

namespace {
std::string byte_list(const std::vector<uint8_t>& b) {
  std::string s = "[";
  for (size_t i = 0; i < b.size(); ++i) s += (i ? ", " : "") + std::to_string(b[i]);
  return s + "]";
}
}  // namespace

std::string ReadError::to_string() const {
  switch (kind) {
    case Kind::MissingKv:
      return fmt::format("required KV metadata key {} is missing", fts::analysis::quote_escaped(text));
    case Kind::BadMagic:
      return fmt::format("bad magic bytes for {}: expected {}, got {}", text, byte_list(expected), byte_list(got));
    case Kind::UnsupportedVersion:
      return fmt::format("unsupported format version {}", text);
    case Kind::ChecksumMismatch:
      return fmt::format("CRC32C mismatch in section {}{}", text, column);
    case Kind::Malformed:
      return fmt::format("malformed superfile: {}", text);
    case Kind::RemovedAnalyzer:
      return text;
  }
  return text;
}

FtsError FtsError::range_fetch(std::string what, lazy_source::LazyByteSourceError e) {
  FtsError r = simple(Kind::RangeFetch, std::move(what));
  r.source = std::make_shared<const lazy_source::LazyByteSourceError>(std::move(e));
  return r;
}

std::string FtsError::to_string() const {
  using fts::analysis::quote_escaped;
  switch (kind) {
    case Kind::RangeFetch:
      return fmt::format("{} range fetch failed: {}", text, source ? source->to_string() : std::string());
    case Kind::UnknownColumn:
      return fmt::format("unknown FTS column {}", quote_escaped(text));
    case Kind::NegationOnly:
      return "query has only negated terms; at least one positive term is required";
    case Kind::PositionsUnavailable:
      return fmt::format(
          "phrase query on column {}, which was indexed without token positions: to find the phrase, "
          "token_match its words and keep the rows whose {} contains it (ILIKE '%<phrase>%', which "
          "approximates the phrase: it misses the words joined by punctuation); a rebuild with positions "
          "enabled lets a search quote it",
          quote_escaped(text), text);
    case Kind::TaskDropped:
      return fmt::format("dictionary walk dropped its result during {}", text);
    case Kind::OverBudget:
      return text;
    case Kind::IndexTooOld:
      return fmt::format(
          "full-text index (blob version {}) was written by korvel < {}; reindex the table with korvel {} "
          "before upgrading; for a table that uses the `ascii_lower` analyzer, copy its rows out with that "
          "release instead and re-create it under `standard`",
          version, "0.8.4", "0.10.0");
    case Kind::Read:
      return fmt::format("read error: {}", read.to_string());
    case Kind::Invariant:
      return fmt::format("invariant: {}", text);
  }
  return text;
}

}  // namespace korvel::superfile::error

namespace korvel::error {
KorvelError to_korvel(const superfile::error::FtsError& e) {
  using K = superfile::error::FtsError::Kind;
  switch (e.kind) {
    case K::UnknownColumn:
    case K::NegationOnly:
    case K::PositionsUnavailable:
      return KorvelError::query(e.to_string());
    case K::OverBudget:
      return KorvelError::over_budget(e.to_string());
    case K::IndexTooOld:
      return KorvelError::unsupported(e.to_string());
    case K::Invariant:
      return KorvelError::invariant(e.text);
    default:
      return KorvelError::io(e.to_string());
  }
}
}  // namespace korvel::error
