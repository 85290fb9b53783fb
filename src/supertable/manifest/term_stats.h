// The term statistics sidecar: one immutable object per table with, for every
// (full-text column, term), the number of documents of the covered superfiles holding
// the term. Stored as "term-stats/stats-<hex>.bin" (hex: BLAKE3 of the bytes).
//
// Layout (little-endian):
//   0        8       magic "KRVTSTA1"
//   8        4       version u32 = 2
//   12       4       N, covered superfile count u32
//   16       16*N    covered superfile ids (UUID bytes, the writer's order)
//   16+16N   rest    term dictionary (utils/terms/dict_builder.h): term key -> df
// Term key: decimal field id, 0x1F, the term's bytes.
#pragma once
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "storage/storage_error.h"
#include "supertable/manifest/uuid.h"
#include "utils/bytes.h"
#include "utils/result.h"
#include "utils/terms/dict_builder.h"

namespace korvel::supertable::manifest::term_stats {

inline constexpr std::string_view kMagic = "KRVTSTA1";
inline constexpr uint32_t kVersion = 2;

// The error of the term-statistics module. `decode` gives Malformed; the loader and
// writer around it raise the others.
class TermStatsError {
 public:
  enum class Kind { Storage, Malformed, HashMismatch, Open, Read, NonUtf8Term };
  static TermStatsError storage(storage::StorageError e) { return {Kind::Storage, std::move(e), {}, {}}; }
  static TermStatsError malformed(std::string m) { return {Kind::Malformed, std::move(m), {}, {}}; }
  static TermStatsError hash_mismatch() { return {Kind::HashMismatch, std::string(), {}, {}}; }
  // `source`: the table query error's display text.
  static TermStatsError open(std::string source) { return {Kind::Open, std::move(source), {}, {}}; }
  // `what` failed with the full-text read error `source` (display text).
  static TermStatsError read(std::string what, std::string source) {
    return {Kind::Read, std::move(source), std::move(what), {}};
  }
  static TermStatsError non_utf8_term(std::string column) { return {Kind::NonUtf8Term, std::string(), {}, std::move(column)}; }

  Kind kind() const { return kind_; }
  // "term-stats artifact malformed: {}", ...
  std::string to_string() const;
  // The held text of Malformed (its detail), Open and Read (their source).
  const std::string& text() const;

 private:
  TermStatsError(Kind k, std::variant<std::string, storage::StorageError> p, std::string what, std::string column)
      : kind_(k), payload_(std::move(p)), what_(std::move(what)), column_(std::move(column)) {}
  Kind kind_;
  std::variant<std::string, storage::StorageError> payload_;
  std::string what_;
  std::string column_;
};

// The object's bytes for `covered` superfiles and frequencies by term key.
std::vector<uint8_t> encode(const std::vector<Uuid>& covered, const std::map<std::string, uint64_t>& freqs);

// A decoded sidecar: the covered ids and the dictionary, used in place over the
// object's bytes (kept alive by `bytes`).
class TermStatsSidecar {
 public:
  static Result<TermStatsSidecar, TermStatsError> decode(Bytes bytes);
  // The document frequency of (field, term); 0 when absent.
  uint64_t df(uint32_t field, std::string_view term) const;
  const std::vector<Uuid>& covered() const { return covered_; }

 private:
  std::vector<Uuid> covered_;
  Bytes bytes_;
  ::korvel::utils::terms::FstMap dict_;
};

}  // namespace korvel::supertable::manifest::term_stats
