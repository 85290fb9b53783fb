// The exact substring lookup of one superfile's full-text column: for each needle (ASCII,
// lower case), the rows whose text surely holds it and the rows that only may (a term
// the standard analyzer cut at 255 characters, or a dotted i that case folding may
// change), so that only the second set is checked against the stored text. Only a column
// indexed with the analyzer named exactly "standard" answers: its terms are the words of
// the text, lowercased, and nothing else.
//
// The dictionary is walked once for all needles, as a "contains walk" job on the reader
// pool; the admitted term values are charged to the connection budget ("term values")
// while they are held.
#pragma once
#include <roaring/roaring.hh>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "memory/connection_memory_budget.h"
#include "superfile/fts/reader/fts_reader.h"
#include "superfile/fts/reader/row_union.h"

namespace korvel::runtime_bridge {
class CpuPool;
}

namespace korvel::superfile::fts::reader {

// The rows of one superfile for one needle: `sure` hold it; `maybe` (disjoint from
// `sure`) may, and only their text decides.
struct ContainsRows {
  ::Roaring sure;
  ::Roaring maybe;
};

// One ContainsRows per needle, in needle order. UnknownColumn when `column` is not
// indexed here; ExactNeedsStandard when it is indexed with another analyzer; OverBudget
// ("exact ILIKE term values, ...") when the budget refuses the walk.
Result<std::vector<ContainsRows>, FtsError> contains_rows(const FtsReader& reader, std::string_view column,
                                                          const std::vector<std::string>& needles,
                                                          const std::shared_ptr<memory::ConnectionMemoryBudget>& budget,
                                                          UnionCounters& counters, runtime_bridge::CpuPool* pool);

}  // namespace korvel::superfile::fts::reader
