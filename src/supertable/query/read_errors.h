// What query code makes of a superfile read: its read and full-text errors as query
// errors, and a full-text call's figures added to the operation's statistics.
#pragma once
#include <utility>

#include "runtime_metrics/op_stats.h"
#include "superfile/reader/superfile_reader.h"
#include "supertable/read_error_conversion.h"

namespace korvel::supertable::query {

inline error::QueryError from_read(const superfile::error::ReadError& e) {
  return error::QueryError::from_read(error::to_lower(e));
}

inline error::QueryError from_fts(superfile::error::FtsError e) {
  return from_read(superfile::error::ReadError::from_fts(std::move(e)));
}

inline void add_fts_stats(const runtime_metrics::op_stats::CollectorRef& c, const superfile::reader::FtsCallStats& s) {
  if (!c) return;
  c->fts_postings_bytes.fetch_add(s.fts_postings_bytes);
  c->planned_read_ranges.fetch_add(s.planned_read_ranges);
  c->kernel_cpu_ns.fetch_add(s.kernel_cpu_ns);
}

}  // namespace korvel::supertable::query
