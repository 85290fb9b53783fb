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

size_t text_bytes(std::span<const std::string_view> texts) {
  size_t bytes = 0;
  for (auto t : texts) bytes += t.size();
  return bytes;
}

size_t chunk_count(std::span<const std::string_view> texts, const ChunkPlan& plan) {
  const size_t by_bytes = text_bytes(texts) / std::max<size_t>(plan.min_chunk_bytes, 1);
  return std::clamp<size_t>(std::min(by_bytes, texts.size()), 1, std::max<size_t>(plan.max_chunks, 1));
}

// The end of the window that starts at row `begin`: at least one row, then rows while the
// window's text stays within the plan's bound.
size_t window_end(std::span<const std::string_view> texts, size_t begin, const ChunkPlan& plan) {
  size_t end = begin + 1, bytes = texts[begin].size();
  while (end < texts.size() && bytes + texts[end].size() <= plan.max_window_bytes) bytes += texts[end++].size();
  return end;
}

// Indexes `texts` (documents from `first_doc` on) as chunks at once, then merges them in
// document order, stopping at the first error.
Result<void, BuildError> index_window(fts::builder::FtsBuilder& fts, uint32_t column, uint32_t first_doc,
                                      std::span<const std::string_view> texts, const ChunkPlan& plan) {
  const size_t n = chunk_count(texts, plan);
  // One chunk: straight into the builder, whose tables (and its cache of analysed
  // words) carry over from batch to batch, with nothing to merge.
  if (n == 1) {
    for (size_t i = 0; i < texts.size(); ++i)
      KORVEL_TRY(fts.add_doc(column, first_doc + static_cast<uint32_t>(i), texts[i]));
    return {};
  }
  std::vector<std::optional<Result<IndexedChunk, BuildError>>> chunks(n);
  auto index = [&](size_t k) {
    const size_t lo = texts.size() * k / n, hi = texts.size() * (k + 1) / n;
    chunks[k] = fts.index_chunk(column, first_doc + static_cast<uint32_t>(lo), texts.subspan(lo, hi - lo));
  };
  if (auto thrown = parallel_each(n, index)) return unexpected(BuildError::invariant("full-text intake raised: " + *thrown));
  for (auto& chunk : chunks) {
    if (!chunk) return unexpected(BuildError::invariant("every intake chunk was indexed"));
    if (!*chunk) return unexpected(std::move(*chunk).error());
    KORVEL_TRY(fts.merge_chunk(std::move(**chunk)));
  }
  return {};
}

}  // namespace

// Columns one after the other and windows in row order: the first error is the one a
// document-by-document intake meets first.
Result<void, BuildError> index_text_columns(fts::builder::FtsBuilder& fts, uint32_t first_doc,
                                            const std::vector<TextColumn>& columns, const ChunkPlan& plan) {
  for (const TextColumn& col : columns) {
    const std::span<const std::string_view> texts(col.texts);
    for (size_t begin = 0; begin < texts.size();) {
      const size_t end = window_end(texts, begin, plan);
      KORVEL_TRY(index_window(fts, col.column, first_doc + static_cast<uint32_t>(begin),
                              texts.subspan(begin, end - begin), plan));
      begin = end;
    }
  }
  return {};
}

Result<void, BuildError> index_text_columns(fts::builder::FtsBuilder& fts, uint32_t first_doc,
                                            const std::vector<TextColumn>& columns) {
  return index_text_columns(fts, first_doc, columns, ChunkPlan{std::max<size_t>(pool_threads(), 1)});
}

}  // namespace korvel::superfile::builder
