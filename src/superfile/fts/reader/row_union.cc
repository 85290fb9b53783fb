#include "superfile/fts/reader/row_union.h"

#include <fmt/format.h>

#include <bit>
#include <roaring/roaring.hh>

#include "runtime_bridge.h"
#include "runtime_metrics/op_stats.h"
#include "superfile/fts/reader/row_bitset.h"
#include "superfile/fts/reader/term_cursor.h"

namespace korvel::superfile::fts::reader {

namespace {
constexpr const char* kPastEnd = "fts posting names a document past the blob's end";

Result<std::optional<memory::Reservation>, FtsError> reserve(
    const std::shared_ptr<memory::ConnectionMemoryBudget>& budget, const char* label, uint64_t bytes) {
  if (!budget) return std::optional<memory::Reservation>{};
  auto r = budget->try_reserve(bytes);
  if (!r) return unexpected(FtsError::over_budget(fmt::format("exact ILIKE {}, {}", label, r.error().to_string())));
  return std::optional<memory::Reservation>(std::move(*r));
}

// Runs `job` on the pool, timing it into `cpu`.
template <class T>
Result<T, FtsError> timed_job(runtime_bridge::CpuPool* pool, const char* label, uint64_t& cpu,
                              const std::function<Result<T, FtsError>()>& job) {
  auto r = runtime_bridge::run_on_pool(pool, label, [&] {
    return runtime_metrics::op_stats::timed_section([&] { return job(); });
  });
  if (!r) return unexpected(FtsError::task_dropped(label));
  cpu += r->second;
  return std::move(r->first);
}
}  // namespace

std::vector<size_t> plan_union_batches(std::span<const uint64_t> lengths, uint64_t limit) {
  std::vector<size_t> out;
  size_t i = 0;
  while (i < lengths.size()) {
    size_t n = 1;
    uint64_t total = lengths[i];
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

Result<::Roaring, FtsError> rows_of(std::span<uint64_t> bitset, std::span<const uint32_t> inline_docs, uint32_t n_docs,
                                    const std::vector<uint32_t>* doc_map) {
  for (uint32_t d : inline_docs) {
    if (d >= n_docs || size_t{d} / 64 >= bitset.size()) return unexpected(FtsError::malformed(kPastEnd));
    bitset[d / 64] |= uint64_t{1} << (d % 64);
  }
  ::Roaring rows;
  std::vector<uint32_t> run;
  run.reserve(4096);
  for (size_t w = 0; w < bitset.size(); ++w) {
    uint64_t bits = bitset[w];
    while (bits) {
      const uint64_t d = w * 64 + static_cast<uint64_t>(std::countr_zero(bits));
      bits &= bits - 1;
      if (d >= n_docs) return unexpected(FtsError::malformed(kPastEnd));
      const uint32_t doc = static_cast<uint32_t>(d);
      run.push_back(doc_map && doc < doc_map->size() ? (*doc_map)[doc] : doc);
      if (run.size() == run.capacity()) {
        rows.addMany(run.size(), run.data());
        run.clear();
      }
    }
  }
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
  const size_t nw = size_t{reader.n_docs} / 64 + 1;
  KORVEL_TRY_ASSIGN(auto bitset_hold, reserve(budget, "row bitset", 8 * uint64_t{nw}));
  RowBitset bits(nw, 0);
  size_t at = 0;
  for (size_t n : plan_union_batches(lengths)) {
    uint64_t total = 0;
    std::vector<std::pair<uint64_t, uint64_t>> req;
    for (size_t i = at; i < at + n; ++i) {
      total += ranges[i].len;
      req.emplace_back(ranges[i].offset, ranges[i].len);
    }
    KORVEL_TRY_ASSIGN(auto batch_hold, reserve(budget, "postings", total));
    KORVEL_TRY_ASSIGN(auto bodies, reader.fetch_term_postings(req));
    counters.bytes_fetched += total;
    counters.ranges_fetched += n;
    KORVEL_TRY(timed_job<bool>(pool, "contains union", counters.cpu_ns, [&]() -> Result<bool, FtsError> {
      alignas(16) std::array<uint32_t, 128> scratch{};
      for (size_t i = 0; i < n; ++i) {
        KORVEL_TRY_ASSIGN(TermCursor c, TermCursor::for_body(std::move(bodies[i]), ranges[at + i].short_form, col,
                                                             std::nullopt, 1, CursorMode::DocIdsOnly));
        if (c.n_blocks() > 0 && c.block_ref(c.n_blocks() - 1).last_doc >= reader.n_docs)
          return unexpected(FtsError::malformed(kPastEnd));
        KORVEL_TRY(or_cursor_into_bitset(bits, c, scratch));
      }
      return true;
    }));
    at += n;
  }
  const std::vector<uint32_t>* map = reader.doc_map ? reader.doc_map.get() : nullptr;
  return timed_job<::Roaring>(pool, "contains rows", counters.cpu_ns,
                              [&] { return rows_of(bits, inline_docs, reader.n_docs, map); });
}

}  // namespace korvel::superfile::fts::reader
