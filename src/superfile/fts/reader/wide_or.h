// Ranked OR over the many terms a prefix expands to, one term at a time: each term's
// postings are walked once and their scores added into one sum per document of the range,
// so what is held is that accumulator and one batch of postings bodies, whatever the
// number of terms (a cursor kernel holds a cursor and a window row slot per term).
// A document's score adds its terms' parts in term order, as every kernel sums them in
// slot order (kernels.h), and the hits leave the same top-k heap: the answer is bit for
// bit that of the cursor kernels over the same terms.
//
// Bulk memory is reserved on the connection budget before it is held ("scores" for the
// accumulator, "postings" for each batch of bodies) and released on every path out.
#pragma once
#include <cstdint>
#include <memory>
#include <vector>

#include "memory/connection_memory_budget.h"
#include "superfile/fts/reader/kernels.h"

namespace korvel::superfile::fts::reader {

// Expansions of more terms than this are scored here rather than by cursor kernels.
inline constexpr size_t kWideOrMinTerms = 64;
// Postings bodies held at once (a single larger body is held alone).
inline constexpr uint64_t kWideOrBatchBytes = 4u << 20;

struct WideOrInputs {
  uint32_t column_id = 0;
  // The terms' dictionary values, in term order, each term once.
  const std::vector<utils::terms::DictEntry>* values = nullptr;
  uint64_t k = 10;
  // Blob documents [lo, hi) are scored (hi is cut to the region's count).
  uint32_t lo = 0;
  uint32_t hi = kNoDoc;
  std::shared_ptr<const ::Roaring> deny;  // local rows never returned (may be null)
  bool keep_ties = false;
  std::shared_ptr<memory::ConnectionMemoryBudget> budget;  // null: nothing reserved
};

struct WideOrResult {
  Hits hits;  // blob document ids, best first, equal scores by ascending id
  uint64_t bytes_fetched = 0;
  uint64_t ranges_fetched = 0;
};

// Refusals of the budget are FtsError::OverBudget ("prefix search {what}, {refusal}").
Result<WideOrResult, FtsError> run_wide_or(const FtsReader& reader, const WideOrInputs& in);

}  // namespace korvel::superfile::fts::reader
