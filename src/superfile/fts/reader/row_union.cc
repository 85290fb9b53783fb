/*
 * Combines many dictionary entries of one column in two ways: as an unscored set of rows, or as
 * the best k documents by summed score. Both avoid a merge over many cursors: each term is added
 * in turn to a dense structure indexed by document, which is read out in document order at the
 * end. Bodies are fetched in batches bounded by bytes, and each batch, like the dense structure
 * itself, is reserved against the memory budget before it is fetched or allocated. Inline entries
 * need no fetch and are not counted in the batches.
 */
#include "superfile/fts/reader/row_union.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <optional>
#include <roaring/roaring.hh>

#include "runtime_bridge.h"
#include "runtime_metrics/op_stats.h"
#include "superfile/fts/reader/row_bitset.h"
#include "superfile/fts/reader/term_cursor.h"
#include "superfile/fts/reader/wide_or.h"
#include "superfile/fts/reader/kernel_support.h"

namespace korvel::superfile::fts::reader {

namespace {
constexpr const char* kPastEnd = "fts posting names a document past the blob's end";

// A refusal names the search and what was asked for: "{search} {label}, {refusal}".
Result<std::optional<memory::Reservation>, FtsError> reserve(
    const std::shared_ptr<memory::ConnectionMemoryBudget>& budget, const char* search, const char* label,
    uint64_t bytes) {
  if (!budget) return std::optional<memory::Reservation>{};
  auto r = budget->try_reserve(bytes);
  if (!r) return unexpected(FtsError::over_budget(fmt::format("{} {}, {}", search, label, r.error().to_string())));
  return std::optional<memory::Reservation>(std::move(*r));
}

// Runs `job` on the pool, timing it into `cpu`.
template <class T>
Result<T, FtsError> timed_job(runtime_bridge::CpuPool* pool, const char* label, uint64_t& cpu,
                              const std::function<Result<T, FtsError>()>& job) {
  // Two failures are kept apart: the pool not running the job, reported as a dropped task, and the
  // job's own error, which travels inside the returned pair. The time is added in the second case
  // too.
  auto r = runtime_bridge::run_on_pool(pool, label, [&] {
    return runtime_metrics::op_stats::timed_section([&] { return job(); });
  });
  if (!r) return unexpected(FtsError::task_dropped(label));
  cpu += r->second;
  return std::move(r->first);
}
}  // namespace

// Returns batch sizes, not offsets; they add up to lengths.size(). With limit 100, lengths 60, 30,
// 20, 150, 5 give 2, 1, 1, 1: a range over the limit goes alone, since each batch takes its first
// range unconditionally.
std::vector<size_t> plan_union_batches(std::span<const uint64_t> lengths, uint64_t limit) {
  std::vector<size_t> out;
  size_t i = 0;
  while (i < lengths.size()) {
    size_t n = 1;
    uint64_t total = lengths[i];
    // Comparing with the room left keeps the addition in the second test from overflowing. The
    // second test still matters after an oversized first range: with total 150 and a following
    // length of 0, the room is 0 and the first test passes, but 150 <= 100 does not.
    while (i + n < lengths.size() && lengths[i + n] <= limit - std::min(limit, total) &&
           total + lengths[i + n] <= limit) {
      total += lengths[i + n];
      ++n;
    }
    out.push_back(n);
    i += n;
  }
  return out;
}

// Writes the inline documents into the caller's bitset first, so a document found both inline and
// in a body appears once.
Result<::Roaring, FtsError> rows_of(std::span<uint64_t> bitset, std::span<const uint32_t> inline_docs, uint32_t n_docs,
                                    const std::vector<uint32_t>* doc_map) {
  for (uint32_t d : inline_docs) {
    if (d >= n_docs || size_t{d} / 64 >= bitset.size()) return unexpected(FtsError::malformed(kPastEnd));
    bitset[d / 64] |= uint64_t{1} << (d % 64);
  }
  ::Roaring rows;
  // Ids go to the bitmap in chunks, which is cheaper than adding them singly and needs no list of
  // all rows.
  std::vector<uint32_t> run;
  run.reserve(4096);
  for (size_t w = 0; w < bitset.size(); ++w) {
    uint64_t bits = bitset[w];
    while (bits) {
      const uint64_t d = w * 64 + static_cast<uint64_t>(std::countr_zero(bits));
      // Clears the lowest set bit: 10100 yields bit 2 and becomes 10000, so the loop runs once per
      // document, not once per bit.
      bits &= bits - 1;
      // The last word can have bits for ids at or past n_docs, which the word-based bounds
      // elsewhere let through.
      if (d >= n_docs) return unexpected(FtsError::malformed(kPastEnd));
      const uint32_t doc = static_cast<uint32_t>(d);
      // A document outside the map keeps its own number. Mapped ids need not be ascending, which
      // addMany accepts.
      run.push_back(doc_map && doc < doc_map->size() ? (*doc_map)[doc] : doc);
      if (run.size() == run.capacity()) {
        rows.addMany(run.size(), run.data());
        run.clear();
      }
    }
  }
  // Adds the last, partly filled chunk; an empty one changes nothing.
  rows.addMany(run.size(), run.data());
  return rows;
}

Result<::Roaring, FtsError> union_rows(const FtsReader& reader, uint32_t column_id,
                                       const std::vector<utils::terms::DictEntry>& values,
                                       const std::shared_ptr<memory::ConnectionMemoryBudget>& budget,
                                       UnionCounters& counters, runtime_bridge::CpuPool* pool) {
  if (values.empty()) return ::Roaring();
  if (column_id >= reader.columns.size()) return unexpected(FtsError::invariant("column id below the column count"));
  const ColumnMeta& col = reader.columns[column_id];
  std::vector<uint32_t> inline_docs;
  std::vector<utils::terms::PostingsEntry> ranges;
  std::vector<uint64_t> lengths;
  for (const auto& v : values) {
    if (const auto* il = std::get_if<utils::terms::InlineEntry>(&v)) {
      inline_docs.push_back(il->doc);
    } else {
      ranges.push_back(std::get<utils::terms::PostingsEntry>(v));
      lengths.push_back(ranges.back().len);
    }
  }
  // For 100 documents this is 2 words, covering ids 0 to 127. The ids 100 to 127 are why the
  // cursors' last documents are checked separately below.
  const size_t nw = size_t{reader.n_docs} / 64 + 1;
  KORVEL_TRY_ASSIGN(auto bitset_hold, reserve(budget, "exact ILIKE", "row bitset", 8 * uint64_t{nw}));
  RowBitset bits(nw, 0);
  size_t at = 0;
  for (size_t n : plan_union_batches(lengths)) {
    uint64_t total = 0;
    std::vector<std::pair<uint64_t, uint64_t>> req;
    // `at` counts within `ranges`, which leaves out inline entries, while `bodies` starts from 0
    // in each batch; hence the two indexes ranges[at + i] and bodies[i].
    for (size_t i = at; i < at + n; ++i) {
      total += ranges[i].len;
      req.emplace_back(ranges[i].offset, ranges[i].len);
    }
    KORVEL_TRY_ASSIGN(auto batch_hold, reserve(budget, "exact ILIKE", "postings", total));
    KORVEL_TRY_ASSIGN(auto bodies, reader.fetch_term_postings(req));
    counters.bytes_fetched += total;
    counters.ranges_fetched += n;
    // Only the decoding runs as a pool job; the fetch before it stays on the calling thread.
    KORVEL_TRY(timed_job<bool>(pool, "contains union", counters.cpu_ns, [&]() -> Result<bool, FtsError> {
      alignas(16) std::array<uint32_t, 128> scratch{};
      for (size_t i = 0; i < n; ++i) {
        KORVEL_TRY_ASSIGN(TermCursor c, TermCursor::for_body(std::move(bodies[i]), ranges[at + i].short_form, col,
                                                             std::nullopt, 1, CursorMode::DocIdsOnly));
        // Tested before the OR, because set_bit and the word check see only whole words and would
        // accept an id just past n_docs.
        if (c.n_blocks() > 0 && c.block_ref(c.n_blocks() - 1).last_doc >= reader.n_docs)
          return unexpected(FtsError::malformed(kPastEnd));
        KORVEL_TRY(or_cursor_into_bitset(bits, c, scratch));
      }
      return true;
    }));
    at += n;
  }
  const std::vector<uint32_t>* map = reader.doc_map ? reader.doc_map.get() : nullptr;
  // Runs even when there was nothing to fetch, since a union of inline entries alone gets its
  // documents here.
  return timed_job<::Roaring>(pool, "contains rows", counters.cpu_ns,
                              [&] { return rows_of(bits, inline_docs, reader.n_docs, map); });
}

// ---------------------------------------------------------------- wide OR (wide_or.h)

namespace {
using utils::terms::DictEntry;
using utils::terms::InlineEntry;
using utils::terms::PostingsEntry;

// One sum per document of [lo, hi) and which documents have one.
struct WideSums {
  uint32_t lo = 0, hi = 0;
  std::vector<float> sums;
  std::vector<uint64_t> seen;

  // Needs lo <= d < hi; a smaller d would wrap in the subtraction. With lo 1000, document 1070
  // lands in sums[70] and in word 1, bit 6.
  void add(uint32_t d, float part) {
    const uint32_t x = d - lo;
    sums[x] += part;
    seen[x / 64] |= uint64_t{1} << (x % 64);
  }
};

// Adds the postings of [lo, hi) of one term's cursor; the cursor's fault, if any.
Result<void, FtsError> wide_add_term(TermCursor& c, const ColumnNorms& norms, WideSums& acc) {
  const float w = c.weight();
  c.skip_to(acc.lo);
  while (!c.exhausted()) {
    const uint32_t* docs = c.docs();
    const uint32_t* tfs = c.tfs();
    const size_t n = c.buffered();
    // Starts at the cursor's position, not at 0, because the skip to `lo` can land in the middle
    // of a block.
    for (size_t p = c.pos(); p < n; ++p) {
      const uint32_t d = docs[p];
      // Ids ascend, so the first one at or past `hi` ends the term and the later blocks are left
      // alone.
      if (d >= acc.hi) return {};
      acc.add(d, posting_score(w, tfs[p], norms.norm(d)));
    }
    // Moving past the buffered postings makes the cursor load its next block or become exhausted.
    c.advance_to(n);
  }
  if (auto f = c.fault_error()) return unexpected(std::move(*f));
  return {};
}

// The end (exclusive) of the batch of values starting at `at`: the following values while
// their bodies stay within the batch's bytes, at least one.
size_t wide_batch_end(const std::vector<DictEntry>& values, size_t at, uint64_t& bytes) {
  bytes = 0;
  size_t i = at;
  for (; i < values.size(); ++i) {
    const auto* pe = std::get_if<PostingsEntry>(&values[i]);
    if (!pe) continue;
    // The test for bytes > 0 lets the first body in whatever its size, so the returned end is past
    // `at` and the caller's loop makes progress. Inline values cost no bytes and join any batch.
    if (bytes > 0 && bytes + pe->len > kWideOrBatchBytes) break;
    bytes += pe->len;
  }
  return i;
}

// Scores the values [at, end) into the accumulator, fetching their bodies in one batch.
Result<void, FtsError> wide_add_batch(const FtsReader& reader, const ColumnMeta& col, const ColumnNorms& norms,
                                      const std::vector<DictEntry>& values, size_t at, size_t end, WideSums& acc,
                                      WideOrResult& out) {
  std::vector<std::pair<uint64_t, uint64_t>> plan;
  for (size_t i = at; i < end; ++i)
    if (const auto* pe = std::get_if<PostingsEntry>(&values[i])) plan.emplace_back(pe->offset, pe->len);
  KORVEL_TRY_ASSIGN(auto bodies, reader.fetch_term_postings(plan));
  // The loop below hands out bodies by a running index, one for each non-inline value in order, so
  // the counts must agree before any is used.
  if (bodies.size() != plan.size()) return unexpected(FtsError::invariant("one fetched range per PFOR term"));
  size_t next_body = 0;
  for (size_t i = at; i < end; ++i) {
    std::optional<TermCursor> c;
    if (const auto* il = std::get_if<InlineEntry>(&values[i])) {
      // In a column with positions the inline payload is a position, so the frequency is 1;
      // otherwise the payload is the frequency.
      KORVEL_TRY_ASSIGN(c, TermCursor::new_inline(il->doc, col.positions ? 1 : il->payload, col, std::nullopt, 1,
                                                  CursorMode::Scored));
    } else {
      const auto& pe = std::get<PostingsEntry>(values[i]);
      Bytes& body = bodies[next_body++];
      // The size is taken before the body is moved into the cursor.
      out.bytes_fetched += body.size();
      out.ranges_fetched += body.size() > 0;
      // The bound is never read here: a short body is not scored twice for it.
      KORVEL_TRY_ASSIGN(c, TermCursor::for_body(std::move(body), pe.short_form, col, std::nullopt, 1,
                                                CursorMode::Scored, /*short_bound=*/false));
    }
    KORVEL_TRY(wide_add_term(*c, norms, acc));
  }
  return {};
}
}  // namespace

Result<WideOrResult, FtsError> run_wide_or(const FtsReader& reader, const WideOrInputs& in) {
  WideOrResult out;
  if (in.column_id >= reader.columns.size()) return unexpected(FtsError::invariant("column id below the column count"));
  const uint32_t hi = std::min(in.hi, reader.n_docs);
  // Returns an empty result before norms are loaded or memory is reserved. It also guarantees that
  // hi - lo below is at least 1.
  if (in.k == 0 || !in.values || in.values->empty() || in.lo >= hi) return out;
  const ColumnMeta& col = reader.columns[in.column_id];
  // Norms are made available before col.norms() is asked for them, and the document map is loaded
  // before the filter and the heap take it.
  KORVEL_TRY(reader.ensure_norms(in.column_id));
  KORVEL_TRY_ASSIGN(auto norms, col.norms());
  KORVEL_TRY(reader.doc_map.load());
  const uint64_t span = hi - in.lo;
  // Covers both arrays of WideSums: for 1,000 documents 4,000 bytes of sums and 16 words of 8
  // bytes, 4,128 in all.
  const uint64_t sums_bytes = span * sizeof(float) + (span / 64 + 1) * 8;
  KORVEL_TRY_ASSIGN(auto sums_hold, reserve(in.budget, "prefix search", "scores", sums_bytes));
  WideSums acc{in.lo, hi, std::vector<float>(span, 0.0f), std::vector<uint64_t>(span / 64 + 1, 0)};
  const auto& values = *in.values;
  for (size_t at = 0; at < values.size();) {
    uint64_t bytes = 0;
    const size_t end = wide_batch_end(values, at, bytes);
    KORVEL_TRY_ASSIGN(auto batch_hold, reserve(in.budget, "prefix search", "postings", bytes));
    KORVEL_TRY(wide_add_batch(reader, col, *norms, values, at, end, acc, out));
    at = end;
  }
  // Documents in ascending order, as the cursor kernels offer them.
  std::optional<ExcludeFilter> filter;
  // An absent or empty deny set leaves the filter unset, and offer then gets a null pointer.
  if (in.deny && !in.deny->isEmpty()) filter.emplace(ExcludeFilter{{}, nullptr, in.deny, reader.doc_map.shared()});
  TopK heap(in.k, HeapHint(std::max<uint64_t>(1, std::min<uint64_t>(reader.n_docs, in.k)), in.keep_ties,
                           reader.doc_map.get()));
  // Only documents with a seen bit are offered, and adding in.lo turns the array index back into a
  // document id.
  for (size_t w = 0; w < acc.seen.size(); ++w)
    for (uint64_t bits = acc.seen[w]; bits; bits &= bits - 1) {
      const uint32_t x = static_cast<uint32_t>(w * 64 + std::countr_zero(bits));
      kernel::offer(heap, filter ? &*filter : nullptr, kernel::kNegInf, in.lo + x, acc.sums[x]);
    }
  out.hits = std::move(heap).drain();
  return out;
}

}  // namespace korvel::superfile::fts::reader
