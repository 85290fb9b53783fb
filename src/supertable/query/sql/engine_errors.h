// The errors both SQL engines report in the same words: a statement refused before it
// runs, the process over its SQL memory limit (a resources-exhausted engine error, which
// the error classification reports as over budget), and the engine's own failure with
// the scan error that caused it, when there was one.
#pragma once
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "memory/resident.h"
#include "supertable/table_error.h"

namespace korvel::supertable::query::sql {

inline error::QueryError refused(std::string why) {
  return error::QueryError::make(error::QueryError::Kind::InvalidQuery, "statement refused: " + std::move(why));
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

}  // namespace korvel::supertable::query::sql
