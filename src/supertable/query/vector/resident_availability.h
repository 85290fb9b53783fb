// Why a resident vector index (HNSW graph or 4-bit flat index) cannot serve or be
// built, and what the caller gets instead: IndexOutcome holds the value or the reason,
// and or_warn turns a reason into a fall-back to IVF serving, logging each distinct
// text once per process. A resident index is an acceleration only; none of this is
// ever an error.
//
// Thread-safe: the set of texts already logged is process-wide behind a mutex.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "supertable/manifest/manifest_snapshot.h"
#include "supertable/schema/index_config.h"

namespace korvel::supertable::query::vector {

using Metric = superfile::vector::Metric;

struct IndexUnavailable {
  enum class Kind {
    UnknownColumn,
    UnfittableCodec,
    MetricUnsupported,
    MetricMismatch,
    FittedRulerIncremental,
    NoRowsMaterialized,
    RowCapExceeded,
    BelowRegisterFloor,
    GatherEmpty,
    PlaneRowMismatch,
    NoResidentIndex,
    WrongKind,
    WrongColumn,
    DimMismatch,
    EmptyIndex,
    NotPureAppend,
    NothingPastHighWater,
    PlaneNotResident,
  };
  Kind kind = Kind::NoResidentIndex;
  std::string text1, text2;           // columns, codec, key, kind, plane or advice, in message order
  std::vector<std::string> declared;  // UnknownColumn
  uint64_t n1 = 0, n2 = 0, n3 = 0;    // counts and dimensions, in message order
  double f1 = 0, f2 = 0;              // BelowRegisterFloor
  Metric m1{}, m2{};                  // metrics, in message order

  static IndexUnavailable unknown_column(std::string column, std::vector<std::string> declared);
  static IndexUnavailable unfittable_codec(std::string column, std::string codec);
  static IndexUnavailable metric_unsupported(std::string column, Metric m);
  static IndexUnavailable metric_mismatch(std::string column, Metric built, Metric declared);
  static IndexUnavailable fitted_ruler_incremental(std::string column, Metric m);
  static IndexUnavailable no_rows_materialized(std::string column);
  static IndexUnavailable row_cap_exceeded(uint64_t rows, std::string key, uint64_t cap);
  // `advice` (what the user can change) follows the figures when given.
  static IndexUnavailable below_register_floor(double recall, double floor, std::string advice = {});
  static IndexUnavailable gather_empty(std::string column, uint64_t precount);
  static IndexUnavailable plane_row_mismatch(uint64_t plane_rows, uint64_t doc_ids);
  static IndexUnavailable no_resident_index();
  static IndexUnavailable wrong_kind(std::string wanted);
  static IndexUnavailable wrong_column(std::string built_for, std::string asked);
  static IndexUnavailable dim_mismatch(uint64_t index_dim, uint64_t query_dim);
  static IndexUnavailable empty_index();
  static IndexUnavailable not_pure_append(uint64_t prior, uint64_t added, uint64_t current);
  static IndexUnavailable nothing_past_high_water();
  static IndexUnavailable plane_not_resident(std::string plane);

  // The case's message.
  std::string to_string() const;
};

// Records `message`; true when it was not recorded before (the caller logs it).
bool warn_once(const std::string& message);

template <class T>
class IndexOutcome {
 public:
  static IndexOutcome ready(T value) { return IndexOutcome(std::move(value)); }
  static IndexOutcome unavailable(IndexUnavailable why) { return IndexOutcome(std::move(why)); }
  bool is_ready() const { return std::holds_alternative<T>(v_); }
  const T& value() const { return std::get<T>(v_); }
  const IndexUnavailable& reason() const { return std::get<IndexUnavailable>(v_); }

  // The value; or none after logging "{label}: serving ivf — {reason}" once per text.
  std::optional<T> or_warn(std::string_view label) &&;

 private:
  explicit IndexOutcome(T v) : v_(std::move(v)) {}
  explicit IndexOutcome(IndexUnavailable u) : v_(std::move(u)) {}
  std::variant<T, IndexUnavailable> v_;
};

// Logs the fall-back warning of `why` under `label` once per distinct text.
void warn_unavailable(std::string_view label, const IndexUnavailable& why);

template <class T>
std::optional<T> IndexOutcome<T>::or_warn(std::string_view label) && {
  if (is_ready()) return std::move(std::get<T>(v_));
  warn_unavailable(label, reason());
  return std::nullopt;
}

// MetricUnsupported when the first declaration of `column` is not Cosine (the resident
// scorers rank by inner product); none otherwise, also for an undeclared column.
std::optional<IndexUnavailable> metric_supported(const manifest::ManifestSnapshot& snapshot, std::string_view column);

// The metric of the first declaration of `column`.
std::optional<Metric> column_metric(std::span<const superfile::builder::VectorConfig> configs,
                                    std::string_view column);

}  // namespace korvel::supertable::query::vector
