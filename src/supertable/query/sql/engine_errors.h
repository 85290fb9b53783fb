// What the SQL engine and the id scans share: the errors reported in the same words (a statement
// refused before it runs; the process over its SQL memory limit, a resources-exhausted
// engine error that the error classification reports as over budget; the engine's own
// failure with the scan error that caused it, when there was one) and the charging of a
// statement's result to the connection's budget.
#pragma once
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "memory/connection_memory_budget.h"
#include "memory/resident.h"
#include "supertable/table_error.h"

namespace korvel::supertable::query::sql {

// What the engine refuses, each under its own leading words so callers can word it
// their own way: a statement that is not read-only, a read of a file or URL, an
// extension, a change of a setting.
inline constexpr std::string_view kRefusedStatement = "statement refused: ";
inline constexpr std::string_view kRefusedFile = "file access refused: ";
inline constexpr std::string_view kRefusedExtension = "extension refused: ";
inline constexpr std::string_view kRefusedSetting = "setting change refused: ";

inline error::QueryError refused_as(std::string_view lead, std::string why) {
  return error::QueryError::make(error::QueryError::Kind::InvalidQuery, std::string(lead) + std::move(why));
}
inline error::QueryError refused(std::string why) { return refused_as(kRefusedStatement, std::move(why)); }

// The connection's budget refusing what a statement holds.
inline error::QueryError over_budget(const memory::OverBudget& refusal) {
  return error::QueryError::make(error::QueryError::Kind::OverBudget, "during SQL query, " + refusal.to_string());
}

inline error::QueryError over_process_limit(uint64_t resident, uint64_t limit) {
  auto text = memory::resident::over_process_limit(resident, limit);
  auto e = error::LowerError::other(error::LowerError::Origin::SqlEngine, text);
  e.resources_exhausted_root = text;
  return error::QueryError::sql_engine(std::move(e));
}

inline error::QueryError engine_error(std::string text, const std::optional<error::QueryError>& cause) {
  auto e = error::LowerError::other(error::LowerError::Origin::SqlEngine, std::move(text));
  if (cause) e.query = std::make_shared<const error::QueryError>(*cause);
  return error::QueryError::sql_engine(std::move(e));
}

// A statement's result bytes, charged to the connection's budget in steps of 1 MiB as
// they are collected and given back when the result has been built (it then belongs to
// the caller). No budget: nothing is charged.
class ResultCharge {
 public:
  explicit ResultCharge(memory::ConnectionMemoryBudget* budget) : budget_(budget) {}
  ~ResultCharge() {
    if (budget_ && bytes_) budget_->shrink(bytes_);
  }
  ResultCharge(const ResultCharge&) = delete;
  ResultCharge& operator=(const ResultCharge&) = delete;
  void add(uint64_t bytes) { pending_ += bytes; }
  // Charges what was added since the last charge once it reaches a step, or all of it.
  Result<void, error::QueryError> charge(bool all) {
    if (!budget_ || (!all && pending_ < kStep)) return {};
    auto r = budget_->try_grow(pending_);
    if (!r) return unexpected(over_budget(r.error()));
    bytes_ += pending_;
    pending_ = 0;
    return {};
  }

 private:
  static constexpr uint64_t kStep = 1 << 20;
  memory::ConnectionMemoryBudget* budget_;
  uint64_t bytes_ = 0;
  uint64_t pending_ = 0;
};

}  // namespace korvel::supertable::query::sql
