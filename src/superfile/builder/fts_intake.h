// The full-text intake of a batch: each column's rows cut into contiguous chunks that
// are indexed at once on the CPU pool, then merged into the builder in document order,
// which gives the region a document-by-document intake gives.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "superfile/error/build_error.h"
#include "utils/result.h"

namespace korvel::superfile::fts::builder {
class FtsBuilder;
}

namespace korvel::superfile::builder {

// The texts of one full-text column for documents first_doc, first_doc + 1, ...
struct TextColumn {
  uint32_t column = 0;  // the FtsBuilder column
  std::vector<std::string_view> texts;
};

// How the intake cuts a column: into windows of consecutive rows of at most about
// `max_window_bytes` of text, indexed and merged one after the other so the chunks never
// hold much more than a window (the builder's own memory limit counts merged postings
// only); each window into at most `max_chunks` chunks, none (but the only one) holding
// less than about `min_chunk_bytes` of text.
struct ChunkPlan {
  size_t max_chunks = 1;
  size_t min_chunk_bytes = 256 * 1024;
  size_t max_window_bytes = 32 * 1024 * 1024;
};

// Indexes `columns` as documents from `first_doc` on. The plan defaults to one chunk per
// thread of the calling thread's pool.
Result<void, error::BuildError> index_text_columns(fts::builder::FtsBuilder& fts, uint32_t first_doc,
                                                   const std::vector<TextColumn>& columns);
Result<void, error::BuildError> index_text_columns(fts::builder::FtsBuilder& fts, uint32_t first_doc,
                                                   const std::vector<TextColumn>& columns, const ChunkPlan& plan);

}  // namespace korvel::superfile::builder
