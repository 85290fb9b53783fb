/*
 * Builds, prints and unwraps the errors of reading a superfile. ReadError, FtsError and
 * VectorError can wrap one another: a ReadError points to a shared full-text or vector error,
 * while each of those holds a ReadError by value in its Read kind. The factories fill the fields
 * that belong to a kind, and the printing methods choose by kind which of them to read. Printing
 * recurses through the wrappers, whereas over_budget and source_of follow them step by step and
 * hand back views or pointers into the error they were given, which must outlive the result.
 */
#include "superfile/error/read_error.h"

#include <fmt/format.h>

#include "superfile/error/build_error.h"  // quoted

namespace korvel::superfile::error {

namespace {

// Prints the bytes as decimal numbers, so {1, 255} becomes "[1, 255]" and an empty vector "[]".
std::string byte_list(const std::vector<uint8_t>& b) { return fmt::format("[{}]", fmt::join(b, ", ")); }

}  // namespace

// ---------------------------------------------------------------- ReadError

ReadError ReadError::bad_magic(std::string section, std::vector<uint8_t> expected, std::vector<uint8_t> actual) {
  // The section name goes into the general text field, which is where to_string and debug_string
  // look for it.
  ReadError e = simple(Kind::BadMagic, std::move(section));
  e.expected = std::move(expected);
  e.got = std::move(actual);
  return e;
}

// The column argument is a ready-made suffix, not a bare name, since to_string appends it straight
// after the section. Section "fts" with checksum_column("body") reads "CRC32C mismatch in section
// fts (column 'body')"; an empty column leaves just the section.
ReadError ReadError::checksum_mismatch(std::string section, std::string column) {
  ReadError e = simple(Kind::ChecksumMismatch, std::move(section));
  e.column = std::move(column);
  return e;
}

ReadError ReadError::removed_analyzer(std::string column, std::string analyzer) {
  ReadError e = simple(Kind::RemovedAnalyzer, {});
  e.column = std::move(column);
  e.analyzer = std::move(analyzer);
  return e;
}

ReadError ReadError::from_io(utils::IoError io) {
  ReadError e = simple(Kind::Io, {});
  e.io = std::move(io);
  return e;
}

ReadError ReadError::from_footer(format::footer::FooterError f) {
  ReadError e = simple(Kind::Footer, {});
  e.footer = std::move(f);
  return e;
}

ReadError ReadError::from_fts(FtsError f) {
  ReadError e = simple(Kind::Fts, {});
  // Held by pointer because FtsError contains a ReadError by value, and two types cannot contain
  // each other. The pointee is const and shared, so copies of this ReadError refer to the same
  // wrapped error.
  e.fts = std::make_shared<const FtsError>(std::move(f));
  return e;
}

ReadError ReadError::from_vector(VectorError v) {
  ReadError e = simple(Kind::Vector, {});
  // Shared and const for the same reason as in from_fts: VectorError also holds a ReadError by
  // value.
  e.vector = std::make_shared<const VectorError>(std::move(v));
  return e;
}

ReadError ReadError::doc_id_out_of_range(uint32_t doc_id, uint64_t n_docs) {
  ReadError e = simple(Kind::DocIdOutOfRange, {});
  e.doc_id = doc_id;
  e.n_docs = n_docs;
  return e;
}

// Each wrapper adds its own prefix and then asks the wrapped error for its text. A Malformed error
// with text "x", wrapped by FtsError::from_read and then from_fts, prints "FTS error: read error:
// malformed superfile: x". A wrapping kind whose wrapped error is absent prints its prefix alone.
std::string ReadError::to_string() const {
  switch (kind) {
    case Kind::MissingKv: return fmt::format("required KV metadata key {} is missing", quoted(text));
    case Kind::BadMagic:
      return fmt::format("bad magic bytes for {}: expected {}, got {}", text, byte_list(expected), byte_list(got));
    case Kind::UnsupportedVersion: return fmt::format("unsupported format version {}", text);
    // No separator stands between the two placeholders, because a non-empty column brings its own
    // leading space.
    case Kind::ChecksumMismatch: return fmt::format("CRC32C mismatch in section {}{}", text, column);
    case Kind::Malformed: return fmt::format("malformed superfile: {}", text);
    case Kind::WrongCodecPath: return fmt::format("this read does not support the column's codec: {}", text);
    case Kind::RemovedAnalyzer:
      return fmt::format(
          "FTS column {} uses the removed {} analyzer; copy the table's rows out with korvel {} before upgrading, "
          "then re-create it under \"standard\"",
          quoted(column), quoted(analyzer), kReleaseCopyOut);
    case Kind::Io: return fmt::format("io error during read: {}", io ? io->to_string() : std::string());
    case Kind::Footer:
      return fmt::format("parquet/arrow error during read: {}", footer ? footer->to_string() : std::string());
    case Kind::MalformedKv: return fmt::format("malformed key/value metadata: {}", text);
    case Kind::MissingSchema: return "schema unavailable in Parquet metadata";
    case Kind::Fts: return fmt::format("FTS error: {}", fts ? fts->to_string() : std::string());
    case Kind::Vector: return fmt::format("vector error: {}", vector ? vector->to_string() : std::string());
    case Kind::UnknownColumn: return fmt::format("column {} not found in superfile schema", quoted(text));
    case Kind::DocIdOutOfRange:
      return fmt::format("local_doc_id {} out of range (superfile has {} docs)", doc_id, n_docs);
    case Kind::LazyReaderUnsupported:
      return "take-by-doc-id requires eager bytes; reader was opened via open_lazy";
    case Kind::Columnar: return fmt::format("columnar read error: {}", text);
  }
  // Reached when kind matches no enumerator; the raw text is then the best description at hand.
  return text;
}

// Shows the variant's name and its fields, with strings quoted, in place of a sentence. Doubled
// braces in the templates are fmt's escape for a literal brace. Nested footer, full-text and
// vector errors are shown through their own debug_string, so the nesting of the whole chain stays
// visible.
std::string ReadError::debug_string() const {
  switch (kind) {
    case Kind::MissingKv: return fmt::format("MissingKv({})", quoted(text));
    case Kind::BadMagic:
      return fmt::format("BadMagic {{ section: {}, expected: {}, actual: {} }}", quoted(text), byte_list(expected),
                         byte_list(got));
    case Kind::UnsupportedVersion: return fmt::format("UnsupportedVersion({})", quoted(text));
    case Kind::ChecksumMismatch:
      return fmt::format("ChecksumMismatch {{ section: {}, column: {} }}", quoted(text), quoted(column));
    case Kind::Malformed: return fmt::format("Malformed({})", quoted(text));
    case Kind::WrongCodecPath: return fmt::format("WrongCodecPath({})", quoted(text));
    case Kind::RemovedAnalyzer:
      return fmt::format("RemovedAnalyzer {{ column: {}, analyzer: {} }}", quoted(column), quoted(analyzer));
    // The I/O error is shown by its quoted display text, unlike the other wrapped errors, which
    // print their debug form unquoted.
    case Kind::Io: return fmt::format("Io({})", quoted(io ? io->to_string() : std::string()));
    case Kind::Footer: return fmt::format("Footer({})", footer ? footer->debug_string() : std::string());
    case Kind::MalformedKv: return fmt::format("MalformedKv({})", quoted(text));
    case Kind::MissingSchema: return "MissingSchema";
    case Kind::Fts: return fmt::format("Fts({})", fts ? fts->debug_string() : std::string());
    case Kind::Vector: return fmt::format("Vector({})", vector ? vector->debug_string() : std::string());
    case Kind::UnknownColumn: return fmt::format("UnknownColumn({})", quoted(text));
    case Kind::DocIdOutOfRange: return fmt::format("DocIdOutOfRange {{ doc_id: {}, n_docs: {} }}", doc_id, n_docs);
    case Kind::LazyReaderUnsupported: return "LazyReaderUnsupported";
    case Kind::Columnar: return fmt::format("Columnar({})", quoted(text));
  }
  return {};
}

// Returns the refusal's own text without the wrappers' prefixes. The view points into the wrapped
// error, so it must not outlive the last ReadError that shares it. With Fts, Read, Vector,
// OverBudget nested in that order, the loop moves once, from the outer error to the inner
// ReadError, and finds the refusal there.
std::optional<std::string_view> ReadError::over_budget() const {
  // A budget refusal is found under any depth of full-text or vector Read wrappers: a
  // refusal must reach the caller as over budget whichever reader raised it.
  for (const ReadError* r = this; r;) {
    if (r->kind == Kind::Fts && r->fts) {
      if (r->fts->kind == FtsError::Kind::OverBudget) return std::string_view(r->fts->text);
      if (r->fts->kind == FtsError::Kind::Read) {
        // Moves to the ReadError stored inside the wrapper; the shared pointer above it keeps that
        // object alive, so no copy is needed.
        r = &r->fts->read;
        continue;
      }
    } else if (r->kind == Kind::Vector && r->vector) {
      if (r->vector->kind == VectorError::Kind::OverBudget) return std::string_view(r->vector->text);
      if (r->vector->kind == VectorError::Kind::Read) {
        r = &r->vector->read;
        continue;
      }
    }
    // Any other kind ends the search, as does an Fts or Vector error whose pointer is null.
    return std::nullopt;
  }
  // The loop leaves through its returns, as r is only ever set to the address of a member; this
  // line completes the function for the compiler.
  return std::nullopt;
}

// Produces the suffix that checksum_mismatch expects, including the leading space that separates
// it from the section name.
std::string checksum_column(std::string_view column) { return fmt::format(" (column '{}')", column); }

// ---------------------------------------------------------------- FtsError

FtsError FtsError::range_fetch(std::string what, lazy_source::LazyByteSourceError e) {
  // `what` begins the message and to_string adds the rest: "postings" gives "postings range fetch
  // failed: " and then the source's text.
  FtsError r = simple(Kind::RangeFetch, std::move(what));
  r.source = std::make_shared<const lazy_source::LazyByteSourceError>(std::move(e));
  return r;
}

FtsError FtsError::exact_needs_standard(std::string column, std::string analyzer) {
  // The column is kept in text, so both printing methods read text for the column and the analyzer
  // field for the analyzer.
  FtsError e = simple(Kind::ExactNeedsStandard, std::move(column));
  e.analyzer = std::move(analyzer);
  return e;
}

FtsError FtsError::index_too_old(uint32_t v) {
  FtsError e = simple(Kind::IndexTooOld, {});
  e.version = v;
  return e;
}

FtsError FtsError::from_read(ReadError r) {
  FtsError e = simple(Kind::Read, {});
  // Stored by value, so the Read kind needs no null check where it is printed or followed.
  e.read = std::move(r);
  return e;
}

// OverBudget is returned as it stands, so it matches what ReadError::over_budget yields, while
// Invariant gains its prefix here. Code that needs the bare invariant text reads the field
// directly.
std::string FtsError::to_string() const {
  switch (kind) {
    case Kind::RangeFetch:
      return fmt::format("{} range fetch failed: {}", text, source ? source->to_string() : std::string());
    case Kind::UnknownColumn: return fmt::format("unknown FTS column {}", quoted(text));
    case Kind::NegationOnly: return "query has only negated terms; at least one positive term is required";
    case Kind::PositionsUnavailable:
      return fmt::format(
          "phrase query on column {}, which was indexed without token positions: to find the phrase, "
          "token_match its words and keep the rows whose {} contains it (ILIKE '%<phrase>%', which "
          "approximates the phrase: it misses the words joined by punctuation); a rebuild with positions "
          "enabled lets a search quote it",
          quoted(text), text);
    // The text names the step that was running, so it has to read well after "during".
    case Kind::TaskDropped: return fmt::format("dictionary walk dropped its result during {}", text);
    case Kind::ExactNeedsStandard:
      return fmt::format(
          "column {} is indexed with the {} analyzer in this superfile; an exact substring answer needs the "
          "standard analyzer",
          quoted(text), quoted(analyzer));
    case Kind::OverBudget: return text;
    case Kind::IndexTooOld:
      return fmt::format(
          "full-text index (blob version {}) was written by korvel < {}; reindex the table with korvel {} "
          "before upgrading; for a table that uses the `ascii_lower` analyzer, copy its rows out with that "
          "release instead and re-create it under `standard`",
          version, kReleaseIndexFloor, kReleaseCopyOut);
    case Kind::Read: return fmt::format("read error: {}", read.to_string());
    case Kind::Invariant: return fmt::format("invariant: {}", text);
  }
  return text;
}

std::string FtsError::debug_string() const {
  switch (kind) {
    case Kind::RangeFetch:
      return fmt::format("RangeFetch {{ what: {}, source: {} }}", quoted(text),
                         source ? source->debug_string() : std::string());
    case Kind::UnknownColumn: return fmt::format("UnknownColumn({})", quoted(text));
    case Kind::NegationOnly: return "NegationOnly";
    case Kind::PositionsUnavailable: return fmt::format("PositionsUnavailable {{ column: {} }}", quoted(text));
    case Kind::TaskDropped: return fmt::format("TaskDropped({})", quoted(text));
    case Kind::ExactNeedsStandard:
      return fmt::format("ExactNeedsStandard {{ column: {}, analyzer: {} }}", quoted(text), quoted(analyzer));
    case Kind::OverBudget: return fmt::format("OverBudget({})", quoted(text));
    case Kind::IndexTooOld: return fmt::format("IndexTooOld {{ version: {} }}", version);
    case Kind::Read: return fmt::format("Read({})", read.debug_string());
    case Kind::Invariant: return fmt::format("Invariant({})", quoted(text));
  }
  return {};
}

// ---------------------------------------------------------------- VectorError

VectorError VectorError::dimension_mismatch(uint64_t expected, uint64_t got) {
  // Arguments come as expected, then got, but the sentence names the query first:
  // dimension_mismatch(128, 64) prints "query dimension 64 does not match column dimension 128".
  VectorError e = simple(Kind::DimensionMismatch, {});
  e.expected = expected;
  e.got = got;
  return e;
}

VectorError VectorError::from_read(ReadError r) {
  VectorError e = simple(Kind::Read, {});
  e.read = std::move(r);
  return e;
}

VectorError VectorError::lazy_source(lazy_source::LazyByteSourceError s) {
  VectorError e = simple(Kind::LazySource, {});
  e.source = std::make_shared<const lazy_source::LazyByteSourceError>(std::move(s));
  return e;
}

VectorError VectorError::range_fetch(std::string what, lazy_source::LazyByteSourceError s) {
  VectorError e = simple(Kind::RangeFetch, std::move(what));
  e.source = std::make_shared<const lazy_source::LazyByteSourceError>(std::move(s));
  return e;
}

std::string VectorError::to_string() const {
  // Computed before the switch because two kinds use it; it is empty when the error has no source.
  const std::string src = source ? source->to_string() : std::string();
  switch (kind) {
    case Kind::UnknownColumn: return fmt::format("unknown vector index {}", quoted(text));
    case Kind::DimensionMismatch:
      return fmt::format("query dimension {} does not match column dimension {}", got, expected);
    case Kind::Read: return fmt::format("read error: {}", read.to_string());
    case Kind::LazySource: return fmt::format("lazy source error during vector read: {}", src);
    // Unlike the full-text version, nothing is added between the two parts, so `what` must itself
    // say which operation failed.
    case Kind::RangeFetch: return fmt::format("{}: {}", text, src);
    case Kind::OverBudget: return text;
    case Kind::TaskDropped: return fmt::format("vector compute task dropped its result during {}", text);
    case Kind::InconsistentIndex: return fmt::format("vector index inconsistency: {}", text);
  }
  return text;
}

std::string VectorError::debug_string() const {
  const std::string src = source ? source->debug_string() : std::string();
  switch (kind) {
    case Kind::UnknownColumn: return fmt::format("UnknownColumn({})", quoted(text));
    case Kind::DimensionMismatch: return fmt::format("DimensionMismatch {{ expected: {}, got: {} }}", expected, got);
    case Kind::Read: return fmt::format("Read({})", read.debug_string());
    case Kind::LazySource: return fmt::format("LazySource({})", src);
    case Kind::RangeFetch: return fmt::format("RangeFetch {{ what: {}, source: {} }}", quoted(text), src);
    case Kind::OverBudget: return fmt::format("OverBudget({})", quoted(text));
    case Kind::TaskDropped: return fmt::format("TaskDropped({})", quoted(text));
    case Kind::InconsistentIndex: return fmt::format("InconsistentIndex({})", quoted(text));
  }
  return {};
}

// ---------------------------------------------------------------- cause chain

std::optional<ErrorCause> source_of(const ErrorCause& c) {
  using R = std::optional<ErrorCause>;
  // One overload per pointer type in ErrorCause, so a new alternative fails to compile until it is
  // given a rule here. Each call goes one step down; a caller repeats it until the result is
  // empty. The results point into the error passed in and own nothing, so the outermost error must
  // stay alive during the walk.
  struct V {
    R operator()(const ReadError* e) const {
      switch (e->kind) {
        case ReadError::Kind::Io: return e->io ? R(&*e->io) : R();
        case ReadError::Kind::Footer: return e->footer ? R(&*e->footer) : R();
        case ReadError::Kind::Fts: return e->fts ? R(e->fts.get()) : R();
        case ReadError::Kind::Vector: return e->vector ? R(e->vector.get()) : R();
        // The remaining kinds carry text or numbers of their own and wrap no other error, so the
        // chain ends at them.
        default: return R();
      }
    }
    R operator()(const FtsError* e) const {
      // Without a source this falls through to the empty result, so a null pointer is not handed
      // out as a cause.
      if (e->kind == FtsError::Kind::RangeFetch && e->source) return R(e->source.get());
      if (e->kind == FtsError::Kind::Read) return R(&e->read);
      return R();
    }
    R operator()(const VectorError* e) const {
      if ((e->kind == VectorError::Kind::RangeFetch || e->kind == VectorError::Kind::LazySource) && e->source)
        return R(e->source.get());
      if (e->kind == VectorError::Kind::Read) return R(&e->read);
      return R();
    }
    R operator()(const format::footer::FooterError* e) const {
      // The order matters when a footer error reports more than one of these. Taking the lazy
      // source error first keeps it in the chain, and the next step can still reach the storage
      // error behind it; asking for the storage error first would skip that link.
      if (auto* l = e->lazy_source_error()) return R(l);
      if (auto* s = e->storage_cause()) return R(s);
      if (auto* io = e->io_error()) return R(io);
      return R();
    }
    // An I/O error ends the chain, as does a storage error below.
    R operator()(const utils::IoError*) const { return R(); }
    R operator()(const lazy_source::LazyByteSourceError* e) const {
      if (auto* s = e->storage_error()) return R(s);
      return R();
    }
    R operator()(const storage::StorageError*) const { return R(); }
  };
  return std::visit(V{}, c);
}

// Gives the text of this one link. A wrapper's text already includes that of the error it wraps,
// so joining the texts along a chain repeats the inner ones.
std::string cause_text(const ErrorCause& c) {
  return std::visit([](const auto* e) -> std::string { return e->to_string(); }, c);
}

}  // namespace korvel::superfile::error
