// FtsBuilder: builds the full-text region of one superfile. The superfile build creates
// it, registers its full-text columns, adds every row's text of every column in document
// order (doc = 0, 1, 2, ... per column, an empty text for a null), then finishes it into
// the region stream.
//
// Each column keeps its postings in memory until their accounted size passes the in-RAM
// limit; it then moves them, for good, to 128 partition files of fixed-size records in the
// builder's scratch directory ("korvel-fts-XXXXXX", removed with everything in it when the
// builder goes away) and spills every later document there. The finish writes the same
// region either way.
//
// One thread at a time; the builder is used by the thread of its superfile build. The
// one exception is index_chunk, which only reads the builder: many threads may index
// chunks at once while nothing changes the builder, and merge_chunk then adds them.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "superfile/error/build_error.h"
#include "superfile/fts/region.h"
#include "superfile/fts/tokenize.h"
#include "utils/result.h"

namespace korvel::superfile::fts::reader {
class FtsReader;
}

namespace korvel::superfile::fts::builder {

// An existing superfile's full-text region merged into a build instead of re-analysing
// its text: its reader (null for an input without a full-text index) and, per document of
// that region, the document's id in the new build or none when the row is dropped. The
// input's columns are the build's columns in the same order.
struct SortedInput {
  std::shared_ptr<const reader::FtsReader> reader;
  std::vector<std::optional<uint32_t>> doc_map;
};

using error::BuildError;

// What a table's term index records of each term, taken while the finish writes it: the
// same values a walk of the finished region's dictionary and term cursors gives.
struct TermFact {
  enum class Kind : uint8_t { Inline, Short, Blocks };
  uint32_t term_at = 0, term_len = 0;  // in the column's `terms`
  Kind kind = Kind::Inline;
  uint32_t word = 0;  // inline: the entry's second word; else the body length
  uint64_t at = 0;    // inline: the document; else the body offset in the postings section
  uint32_t df = 0;
  float bound = 0;    // the score upper bound a term cursor reports
};
struct ColumnTermFacts {
  std::string name;
  std::string terms;  // every term's bytes back to back, in dictionary order
  std::vector<TermFact> facts;
  std::string_view term(const TermFact& f) const { return std::string_view(terms).substr(f.term_at, f.term_len); }
};
// Filled by a finish that kept every column in memory (no spill, no merged inputs);
// `complete` stays false otherwise and the facts must be read from the region.
struct TermFacts {
  bool complete = false;
  std::vector<ColumnTermFacts> columns;  // in dictionary order of the column names
};

inline constexpr uint64_t kInRamLimitBytes = 268435456;  // per column
inline constexpr uint64_t kSpillPartitions = 128;
inline constexpr uint64_t kSortBudgetBytes = 268435456;

// Settings and document lengths of one registered column.
struct ColumnState {
  std::string name;
  std::vector<uint32_t> doc_lengths;  // per add_doc call, clamped to 65535
  uint64_t total_tokens = 0;          // saturating, unclamped
  float k1 = 1.2f;
  float b = 0.75f;
  uint64_t corpus_tokens = 0;
  uint64_t corpus_docs = 0;
  bool positions = false;
};

struct ColumnPostings;  // in-memory or spilled postings of one column
struct DocScratch;      // reusable per-document work space
struct ChunkState;

// Consecutive documents of one column indexed apart from the builder (index_chunk), to
// be added to it with merge_chunk.
class IndexedChunk {
 public:
  IndexedChunk(IndexedChunk&&) noexcept;
  IndexedChunk& operator=(IndexedChunk&&) noexcept;
  ~IndexedChunk();

 private:
  friend class FtsBuilder;
  explicit IndexedChunk(std::unique_ptr<ChunkState> s);
  std::unique_ptr<ChunkState> s_;
};

class FtsBuilder {
 public:
  FtsBuilder(FtsBuilder&&) noexcept;
  FtsBuilder& operator=(FtsBuilder&&) noexcept;
  FtsBuilder(const FtsBuilder&) = delete;
  FtsBuilder& operator=(const FtsBuilder&) = delete;
  ~FtsBuilder();

  // A builder with a fresh scratch directory under the system temp directory.
  static Result<FtsBuilder, BuildError> create();
  // The same under an explicit scratch root.
  static Result<FtsBuilder, BuildError> create(const std::string& scratch_root);
  // An empty builder around a given scratch directory.
  static FtsBuilder from_parts(region::ScratchDir scratch);

  // Registers a column; returns its id (0, 1, 2, ... in registration order).
  Result<uint32_t, BuildError> register_column_with_tokenizer(std::string name, bool positions,
                                                              tokenize::TokenizerRef analyzer,
                                                              float k1, float b);
  // Token total and document count of the rest of the table (they only enter avgdl).
  void set_corpus_stats(uint32_t column, uint64_t corpus_tokens, uint64_t corpus_docs);
  // The row of every document (a permutation of 0 .. n_docs - 1, such as the order
  // reorder::bisect_order computes for a merge), stored as the region's doc-map (version 8).
  void set_doc_order(std::vector<uint32_t> order);
  // Prints phase timings and the finish profile lines when the build finishes (off
  // unless the caller's configuration asks for them).
  void set_profile_enabled(bool on) { profile_ = on; }
  // Small limits so tests can drive the spill and external-sort paths with small inputs.
  void set_limits_for_testing(uint64_t in_ram_limit_bytes, uint64_t sort_budget_bytes);

  // Merges existing regions at finish instead of documents added with add_doc.
  void set_sorted_merge_inputs(std::vector<SortedInput> inputs) { merge_inputs_ = std::move(inputs); }
  // The length of every document of a merged build for `column`, by new document id
  // (clamped to 65535; the exact sum enters the token total); raises the document count.
  void set_merged_doc_lengths(uint32_t column, const std::vector<uint32_t>& lengths);

  // Adds the text of document `doc` for `column`. Documents of a column arrive in
  // ascending order; call extend_docs_to first when earlier documents were skipped.
  Result<void, BuildError> add_doc(uint32_t column, uint32_t doc, std::string_view text);
  // Indexes texts[i] as document first_doc + i of `column` into a chunk of its own,
  // reading the builder's settings only. Merging the chunks of a run of documents in
  // document order adds exactly what add_doc would have added document by document, so
  // the finished region is the same byte for byte however the run was cut.
  Result<IndexedChunk, BuildError> index_chunk(uint32_t column, uint32_t first_doc,
                                               std::span<const std::string_view> texts) const;
  // Adds a chunk's documents; its first document must follow the column's last one (else
  // nothing is added). A failed spill write leaves the builder fit only to be dropped, as
  // with add_doc.
  Result<void, BuildError> merge_chunk(IndexedChunk chunk);
  // Gives every column an empty document (length 0) for each document below `n` it has
  // not seen, and raises the document count to at least `n`.
  void extend_docs_to(uint32_t n);
  // Appends document lengths carried from elsewhere to `column` (no postings): the token
  // total grows by the sum as given, each length is stored capped at 65535, and the
  // document count rises to the column's new length. An unknown column is ignored.
  void append_doc_lengths(uint32_t column, std::span<const uint32_t> lengths);

  // Adds one term's postings carried from another region (compaction carries them
  // instead of re-analysing text): (doc, tf) pairs strictly ascending by doc and above
  // every document the column already holds for the term; for a positional column
  // `positions` holds each posting's tf absolute positions, ascending, back to back.
  // Document lengths are not touched (append_doc_lengths). Memory accounting and the
  // switch to the spill files are those of add_doc.
  Result<void, BuildError> add_carried_postings(uint32_t column, std::string_view term,
                                                std::span<const std::pair<uint32_t, uint32_t>> postings,
                                                std::span<const uint32_t> positions);

  // Writes the region to `out`; consumes the builder (its scratch directory is removed).
  Result<void, BuildError> finish_to(region::ByteSink& out) &&;
  // Has the finish also fill `facts` (see TermFacts), so a caller that needs the terms'
  // facts need not walk the region it just wrote.
  void keep_term_facts(std::shared_ptr<TermFacts> facts) { term_facts_ = std::move(facts); }

  uint32_t n_docs() const { return n_docs_; }
  size_t n_columns() const { return columns_.size(); }
  const ColumnState& column(uint32_t c) const { return columns_[c]; }
  bool is_spilled(uint32_t column) const;
  const std::string& scratch_path() const { return scratch_.path(); }

 private:
  FtsBuilder();
  Result<void, BuildError> add_doc_inram(uint32_t column, uint32_t doc);
  Result<void, BuildError> add_doc_spilled(uint32_t column, uint32_t doc);
  Result<void, BuildError> switch_to_spilled(uint32_t column);
  Result<void, BuildError> merge_chunk_spilled(uint32_t column, ChunkState& chunk);
  Result<void, BuildError> finish_impl(region::ByteSink& out);

  std::vector<tokenize::TokenizerRef> analyzers_;
  std::vector<ColumnState> columns_;
  std::vector<std::unique_ptr<ColumnPostings>> postings_;
  region::ScratchDir scratch_;
  uint64_t in_ram_limit_bytes_ = kInRamLimitBytes;
  uint64_t spill_partitions_ = kSpillPartitions;
  uint64_t sort_budget_bytes_ = kSortBudgetBytes;
  uint32_t n_docs_ = 0;
  std::unique_ptr<DocScratch> doc_;
  std::optional<std::vector<uint32_t>> doc_order_;
  bool profile_ = false;
  std::vector<SortedInput> merge_inputs_;
  std::shared_ptr<TermFacts> term_facts_;
};

}  // namespace korvel::superfile::fts::builder
