// Document frequencies of given terms in one superfile's full-text column, read without
// decoding postings: from the dictionary entry (inline: 1), the count at the head of a
// short body, or the df field of a block-form term header. Every needed slice goes out
// in one coalesced read.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "superfile/fts/reader/cursor_build.h"
#include "superfile/fts/reader/fts_reader.h"

namespace korvel::superfile::fts::reader {

struct TermDfs {
  std::vector<uint64_t> dfs;  // one per given term, in order; 0 for an absent term
  uint64_t bytes = 0;         // fetched slice bytes
  uint64_t requests = 0;      // 1 plus the ranges asked for (0 with no terms)
  uint64_t cpu_ns = 0;        // parsing time, only while operation statistics are on
};

// Reads the dictionary itself (nothing at all with no terms).
Result<TermDfs, FtsError> term_dfs(const FtsReader& reader, std::string_view column,
                                   const std::vector<std::string>& terms);
// Over dictionary bytes the caller already holds.
Result<TermDfs, FtsError> term_dfs_with(const FtsReader& reader, const Bytes& dict_bytes, std::string_view column,
                                        const std::vector<std::string>& terms);

// The memo of the terms' postings for a column: one dictionary read, every body fetched
// in one coalesced batch, each slot carrying the term's df; absent terms are noted as
// absent, so kernels given the memo read nothing more.
Result<FetchedTermMemo, FtsError> fetch_scored_terms(const FtsReader& reader, std::string_view column,
                                                     const std::vector<std::string>& terms);

}  // namespace korvel::superfile::fts::reader
