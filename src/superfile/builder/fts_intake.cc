#include "superfile/builder/fts_intake.h"

#include <algorithm>
#include <optional>
#include <span>

#include "superfile/builder/fork_join.h"
#include "superfile/fts/builder.h"

namespace korvel::superfile::builder {

using error::BuildError;
using fts::builder::IndexedChunk;

namespace {

// One chunk: rows [begin, end) of a column.
struct ChunkTask {
  size_t column;
  size_t begin;
  size_t end;
};

size_t chunk_count(std::span<const std::string_view> texts, const ChunkPlan& plan) {
  size_t bytes = 0;
  for (auto t : texts) bytes += t.size();
  const size_t by_bytes = bytes / std::max<size_t>(plan.min_chunk_bytes, 1);
  return std::clamp<size_t>(std::min(by_bytes, texts.size()), 1, std::max<size_t>(plan.max_chunks, 1));
}

std::vector<ChunkTask> cut(const std::vector<TextColumn>& columns, const ChunkPlan& plan) {
  std::vector<ChunkTask> tasks;
  for (size_t c = 0; c < columns.size(); ++c) {
    const size_t rows = columns[c].texts.size();
    const size_t n = chunk_count(columns[c].texts, plan);
    for (size_t k = 0; k < n; ++k) tasks.push_back({c, rows * k / n, rows * (k + 1) / n});
  }
  return tasks;
}

}  // namespace

Result<void, BuildError> index_text_columns(fts::builder::FtsBuilder& fts, uint32_t first_doc,
                                            const std::vector<TextColumn>& columns, const ChunkPlan& plan) {
  const std::vector<ChunkTask> tasks = cut(columns, plan);
  std::vector<std::optional<Result<IndexedChunk, BuildError>>> chunks(tasks.size());
  auto index = [&](size_t i) {
    const ChunkTask& t = tasks[i];
    const auto texts = std::span<const std::string_view>(columns[t.column].texts).subspan(t.begin, t.end - t.begin);
    chunks[i] = fts.index_chunk(columns[t.column].column, first_doc + static_cast<uint32_t>(t.begin), texts);
  };
  if (tasks.size() == 1) {
    index(0);
  } else if (auto thrown = parallel_each(tasks.size(), index)) {
    return unexpected(BuildError::invariant("full-text intake raised: " + *thrown));
  }
  // Chunks merge in column, then document order: the first error is the one a
  // document-by-document intake meets first.
  for (auto& chunk : chunks) {
    if (!chunk) return unexpected(BuildError::invariant("every intake chunk was indexed"));
    if (!*chunk) return unexpected(std::move(*chunk).error());
    KORVEL_TRY(fts.merge_chunk(std::move(**chunk)));
  }
  return {};
}

Result<void, BuildError> index_text_columns(fts::builder::FtsBuilder& fts, uint32_t first_doc,
                                            const std::vector<TextColumn>& columns) {
  return index_text_columns(fts, first_doc, columns, ChunkPlan{std::max<size_t>(pool_threads(), 1)});
}

}  // namespace korvel::superfile::builder
