/*
 * Finds, for a list of substrings, the rows of one column that hold them, by matching the
 * substrings against the term dictionary instead of the stored text. Cheap refusals (column,
 * analyzer, budget) come first, then one dictionary walk on the pool covers all needles, and
 * union_rows turns each needle's matched values into row sets.
 */
#include "superfile/fts/reader/contains_rows.h"

#include <fmt/format.h>

#include <limits>

#include "runtime_bridge.h"
#include "superfile/fts/reader/dict_expansion.h"
#include "superfile/fts/tokenize.h"

namespace korvel::superfile::fts::reader {

namespace {
// Names the pool job and also the error reported when that job is dropped.
constexpr const char* kWalk = "contains walk";
}

Result<std::vector<ContainsRows>, FtsError> contains_rows(const FtsReader& reader, std::string_view column,
                                                          const std::vector<std::string>& needles,
                                                          const std::shared_ptr<memory::ConnectionMemoryBudget>& budget,
                                                          UnionCounters& counters, runtime_bridge::CpuPool* pool) {
  KORVEL_TRY_ASSIGN(const uint32_t column_id, reader.resolve_column_id(column));
  const auto& meta = reader.columns[column_id];
  const std::string_view analyzer = meta.tokenizer ? meta.tokenizer->name() : std::string_view("none");
  if (analyzer != "standard") return unexpected(FtsError::exact_needs_standard(std::string(column), std::string(analyzer)));
  // Tested after the column and analyzer, so an unsuitable column is an error even without
  // needles.
  if (needles.empty()) return std::vector<ContainsRows>{};
  // A budget already past its limit refuses before the dictionary is read.
  if (budget) {
    if (auto r = budget->try_grow(0); !r)
      return unexpected(FtsError::over_budget(fmt::format("exact ILIKE {}, {}", "term values", r.error().to_string())));
  }
  KORVEL_TRY_ASSIGN(auto dict, reader.dict_bytes());
  counters.ranges_fetched += 1;
  std::vector<OwnedPattern> patterns;
  // Patterns keep the needle order, which the result relies on when walk.collected is read in
  // sequence.
  for (const auto& n : needles) patterns.push_back(OwnedPattern{PatternKind::Contains, n});
  const std::vector<uint8_t> modes(patterns.size(), kWalkScan);
  const std::string name = meta.name;
  auto walked = runtime_bridge::run_on_pool(pool, kWalk, [&]() -> Result<WalkResult, FtsError> {
    return walk_dictionary(dict, name, patterns, modes, true, std::numeric_limits<size_t>::max(), true, true,
                           budget ? std::optional<ValueCharge>(ValueCharge(budget)) : std::nullopt);
  });
  // The outer result tells whether the job ran to its end, the inner one whether the walk
  // succeeded.
  if (!walked) return unexpected(FtsError::task_dropped(kWalk));
  if (!*walked) return unexpected(std::move(walked->error()));
  // The charge is held until every needle's rows are known.
  WalkResult walk = std::move(**walked);
  std::vector<ContainsRows> out;
  out.reserve(needles.size());
  for (auto& c : walk.collected) {
    ContainsRows rows;
    if (!c.sure_values.empty()) {
      KORVEL_TRY_ASSIGN(rows.sure, union_rows(reader, column_id, c.sure_values, budget, counters, pool));
    }
    if (!c.recheck_values.empty()) {
      KORVEL_TRY_ASSIGN(rows.maybe, union_rows(reader, column_id, c.recheck_values, budget, counters, pool));
      // A row can match through both a sure and a doubtful value. With sure {1, 4} and maybe {4,
      // 9}, only 9 is left to check, so sure must be filled first.
      rows.maybe -= rows.sure;
    }
    out.push_back(std::move(rows));
  }
  return out;
}

}  // namespace korvel::superfile::fts::reader
