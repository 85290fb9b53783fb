/*
 * Turns each reason for not using a resident index into a value, a message and at most one log
 * line per text. The factories fill the generic slots of IndexUnavailable, and to_string reads the
 * same slots back by kind, so a factory and its case must change together. warn_unavailable
 * formats the reason and asks warn_once whether that text is new. The two metric lookups at the
 * end tell callers what a column declares.
 */
#include "supertable/query/vector/resident_availability.h"

#include <fmt/format.h>

#include <mutex>
#include <set>

#include "utils/log.h"
#include "utils/quoted.h"

namespace korvel::supertable::query::vector {

namespace {

using K = IndexUnavailable::Kind;

// Slots that a factory does not set keep their defaults, so to_string must read only those that
// belong to the kind.
IndexUnavailable make(K k) {
  IndexUnavailable u;
  u.kind = k;
  return u;
}

std::string_view shown(Metric m) { return vocab::metric_display(m); }

}  // namespace

IndexUnavailable IndexUnavailable::unknown_column(std::string column, std::vector<std::string> declared) {
  auto u = make(K::UnknownColumn);
  u.text1 = std::move(column);
  u.declared = std::move(declared);
  return u;
}
IndexUnavailable IndexUnavailable::unfittable_codec(std::string column, std::string codec) {
  auto u = make(K::UnfittableCodec);
  u.text1 = std::move(column);
  u.text2 = std::move(codec);
  return u;
}
IndexUnavailable IndexUnavailable::metric_unsupported(std::string column, Metric m) {
  auto u = make(K::MetricUnsupported);
  u.text1 = std::move(column);
  u.m1 = m;
  return u;
}
// The two metrics have the same type, so swapping them would compile and merely reverse the
// message: m1 is what the graph was built for, m2 what the column declares now.
IndexUnavailable IndexUnavailable::metric_mismatch(std::string column, Metric built, Metric declared) {
  auto u = make(K::MetricMismatch);
  u.text1 = std::move(column);
  u.m1 = built;
  u.m2 = declared;
  return u;
}
IndexUnavailable IndexUnavailable::fitted_ruler_incremental(std::string column, Metric m) {
  auto u = make(K::FittedRulerIncremental);
  u.text1 = std::move(column);
  u.m1 = m;
  return u;
}
IndexUnavailable IndexUnavailable::no_rows_materialized(std::string column) {
  auto u = make(K::NoRowsMaterialized);
  u.text1 = std::move(column);
  return u;
}
// The key names the limit and is printed between the two numbers: 500 rows against a cap of 400
// reads as "500 rows exceeds", then the key, then "= 400".
IndexUnavailable IndexUnavailable::row_cap_exceeded(uint64_t rows, std::string key, uint64_t cap) {
  auto u = make(K::RowCapExceeded);
  u.n1 = rows;
  u.text1 = std::move(key);
  u.n2 = cap;
  return u;
}
IndexUnavailable IndexUnavailable::below_register_floor(double recall, double floor, std::string advice) {
  auto u = make(K::BelowRegisterFloor);
  u.f1 = recall;
  u.f2 = floor;
  u.text1 = std::move(advice);
  return u;
}
IndexUnavailable IndexUnavailable::gather_empty(std::string column, uint64_t precount) {
  auto u = make(K::GatherEmpty);
  u.text1 = std::move(column);
  u.n1 = precount;
  return u;
}
// The plane's rows go first and the doc-ids second, the order in which the message prints them.
IndexUnavailable IndexUnavailable::plane_row_mismatch(uint64_t plane_rows, uint64_t doc_ids) {
  auto u = make(K::PlaneRowMismatch);
  u.n1 = plane_rows;
  u.n2 = doc_ids;
  return u;
}
IndexUnavailable IndexUnavailable::no_resident_index() { return make(K::NoResidentIndex); }
IndexUnavailable IndexUnavailable::wrong_kind(std::string wanted) {
  auto u = make(K::WrongKind);
  u.text1 = std::move(wanted);
  return u;
}
// The index's own column comes first and the requested one second; swapped, the message would
// blame the wrong side.
IndexUnavailable IndexUnavailable::wrong_column(std::string built_for, std::string asked) {
  auto u = make(K::WrongColumn);
  u.text1 = std::move(built_for);
  u.text2 = std::move(asked);
  return u;
}
IndexUnavailable IndexUnavailable::dim_mismatch(uint64_t index_dim, uint64_t query_dim) {
  auto u = make(K::DimMismatch);
  u.n1 = index_dim;
  u.n2 = query_dim;
  return u;
}
IndexUnavailable IndexUnavailable::empty_index() { return make(K::EmptyIndex); }
// Only records the three counts and does not compare them; the caller decides that they disagree.
// For 100, 20 and 125 the message reads "100 prior + 20 new != 125 current rows".
IndexUnavailable IndexUnavailable::not_pure_append(uint64_t prior, uint64_t added, uint64_t current) {
  auto u = make(K::NotPureAppend);
  u.n1 = prior;
  u.n2 = added;
  u.n3 = current;
  return u;
}
IndexUnavailable IndexUnavailable::nothing_past_high_water() { return make(K::NothingPastHighWater); }
IndexUnavailable IndexUnavailable::plane_not_resident(std::string plane) {
  auto u = make(K::PlaneNotResident);
  u.text1 = std::move(plane);
  return u;
}

std::string IndexUnavailable::to_string() const {
  // Every enumerator has a case that returns, and there is no default, so a compiler with switch
  // warnings can point out a newly added kind that lacks a message.
  switch (kind) {
    case K::UnknownColumn:
      return fmt::format("no vector column `{}` on this manifest (declared: {})", text1, utils::quoted_list(declared));
    case K::UnfittableCodec:
      return fmt::format("column `{}` stores rerank codec {}, which this index cannot be fitted from", text1, text2);
    case K::MetricUnsupported:
      return fmt::format("column `{}` uses metric {}; the resident scorers rank by inner product, which orders "
                         "neighbours correctly only under Cosine",
                         text1, shown(m1));
    case K::MetricMismatch:
      return fmt::format("the resident graph for `{}` was built for metric {}, but the column now declares {}", text1,
                         shown(m1), shown(m2));
    case K::FittedRulerIncremental:
      return fmt::format("column `{}` uses metric {}; incremental extend of a fitted-ruler graph is not yet supported "
                         "— rebuilding in full",
                         text1, shown(m1));
    case K::NoRowsMaterialized: return fmt::format("no rows materialized for column `{}`", text1);
    case K::RowCapExceeded: return fmt::format("{} rows exceeds {} = {}", n1, text1, n2);
    case K::BelowRegisterFloor:
      // Both figures are rounded to four decimals, so a recall of 0.89996 under a floor of 0.9
      // prints as 0.9000 for both. The "; " is printed only when there is advice to follow it.
      return fmt::format("measured recall {:.4f} is below the register floor {:.4f}{}{}", f1, f2,
                         text1.empty() ? "" : "; ", text1);
    case K::GatherEmpty:
      return fmt::format("the row gather for `{}` returned nothing despite a pre-count of {}", text1, n1);
    case K::PlaneRowMismatch:
      return fmt::format("decoded plane has {} rows against {} doc-ids (transient read fault?)", n1, n2);
    case K::NoResidentIndex: return "no resident index for this generation";
    case K::WrongKind:
      return fmt::format("the resident index is not a {} index (built under a different search_mode)", text1);
    case K::WrongColumn: return fmt::format("the resident index was built for column `{}`, not `{}`", text1, text2);
    case K::DimMismatch: return fmt::format("the resident index has dim {}, the query has dim {}", n1, n2);
    case K::EmptyIndex: return "the resident index holds no rows";
    case K::NotPureAppend: return fmt::format("not a pure append: {} prior + {} new != {} current rows", n1, n2, n3);
    case K::NothingPastHighWater: return "no rows past the prior high water";
    case K::PlaneNotResident:
      return fmt::format("the stored codec names a {} plane that is not resident, so an extend would drop it", text1);
  }
  // Reached only if `kind` holds a value outside the enumerators.
  return {};
}

bool warn_once(const std::string& message) {
  // Both statics live until the process ends and entries are never removed, so the set grows by
  // one string for each distinct message. Texts with varying figures therefore add up.
  static std::mutex mu;
  static std::set<std::string> warned;
  std::lock_guard l(mu);
  // The insert tests and records in one step under the lock, so of several threads bringing the
  // same text exactly one gets true.
  return warned.insert(message).second;
}

void warn_unavailable(std::string_view label, const IndexUnavailable& why) {
  // The whole text is the key, label and figures included. The same reason under another label, or
  // with another row count, is logged again.
  const std::string text = fmt::format("{}: serving ivf — {}", label, why.to_string());
  // The lock is already released when the line is logged, so a slow log sink does not hold up
  // other callers of warn_once.
  if (warn_once(text)) log::warn("korvel::supertable::query::vector", text);
}

std::optional<IndexUnavailable> metric_supported(const manifest::ManifestSnapshot& snapshot, std::string_view column) {
  const auto& options = snapshot.superfile_list().options;
  // No options means no declaration to object to, so the result is the same as for a supported
  // column.
  if (!options) return std::nullopt;
  for (const auto& c : options->vector_columns) {
    if (c.column != column) continue;
    // The first entry with this name decides either way, and a later duplicate with another metric
    // is not looked at.
    if (c.metric == Metric::Cosine) return std::nullopt;
    return IndexUnavailable::metric_unsupported(std::string(column), c.metric);
  }
  return std::nullopt;
}

// An empty result means that the column is not declared, not that its metric is unsuitable.
// hnsw_search compares metrics only when there is one, so an undeclared column passes its mismatch
// check.
std::optional<Metric> column_metric(std::span<const superfile::builder::VectorConfig> configs,
                                    std::string_view column) {
  for (const auto& c : configs)
    if (c.column == column) return c.metric;
  return std::nullopt;
}

}  // namespace korvel::supertable::query::vector
