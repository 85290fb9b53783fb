/*
 * Turns dictionary entries of a column into documents, frequencies and positions for callers that
 * go over whole terms. An entry is stored inline, in short form or in block form;
 * read_entry_blocks hides that difference and hands out one block at a time. read_entry cuts those
 * blocks into single postings, and the public walks wrap one of the two. The column id is checked
 * before anything is read. Spans given to a visitor point into locals or buffers that the next
 * block reuses, so a visitor must copy what it wants to keep.
 */
#include "superfile/fts/reader/postings_walk.h"

#include <fmt/format.h>

#include "superfile/fts/positions.h"
#include "superfile/fts/reader/term_cursor.h"
#include "superfile/fts/short.h"
#include "utils/function_ref.h"
#include "utils/le_bytes.h"

namespace korvel::superfile::fts::reader {

namespace {
using utils::terms::InlineEntry;
using utils::terms::PostingsEntry;

constexpr const char* kShortBad = "short-form term body does not decode";
constexpr const char* kGroupBad = "position group in merge read does not decode";
constexpr const char* kRunBad = "position run overflowing in merge read";

// One block of postings: documents ascending, their frequencies (empty when not decoded)
// and, when asked for, their positions back to back in document order.
using BlockVisit = utils::FunctionRef<Result<void, FtsError>(
    std::span<const uint32_t> docs, std::span<const uint32_t> tfs, std::span<const uint32_t> positions)>;
using RawVisit = utils::FunctionRef<Result<void, FtsError>(uint32_t doc, uint32_t tf, std::span<const uint32_t> positions)>;

// Reads one entry's postings a block at a time. `positions`: hand out positions
// (positional columns only); `docs_only`: term frequencies are not decoded (the block's
// frequencies of a short or block body are then empty).
Result<void, FtsError> read_entry_blocks(const FtsReader& reader, const ColumnMeta& col, const DictEntry& entry,
                                         bool positions, bool docs_only, BlockVisit visit) {
  // What the column stores decides how a body is parsed, while `positions` is only what the caller
  // wants, so the two flags are kept apart.
  const bool positional = col.positions;
  if (const auto* il = std::get_if<InlineEntry>(&entry)) {
    if (il->doc >= reader.n_docs)
      return unexpected(FtsError::malformed("inline posting names a document past the region"));
    const uint32_t doc = il->doc, p = il->payload, one = 1;
    // The payload has two meanings. With payload 7, a column with positions yields tf 1 and the
    // single position 7; a column without them yields tf 7 and no positions. The spans point at
    // the locals above and end with this call.
    if (positional) return visit({&doc, 1}, {&one, 1}, positions ? std::span<const uint32_t>(&p, 1) : std::span<const uint32_t>());
    return visit({&doc, 1}, {&p, 1}, {});
  }
  const auto& pe = std::get<PostingsEntry>(entry);
  KORVEL_TRY_ASSIGN(Bytes body, reader.read_postings_slice("fts/merge postings", pe.offset, pe.len));
  std::vector<uint32_t> ps;
  positions::GroupIndex group;
  // A short body is one block of at most 128 documents, decoded in full into the stack arrays and
  // visited once.
  if (pe.short_form) {
    uint32_t docs[128], tfs[128];
    auto dec = short_form::decode_short(body.span(), positional, docs, tfs);
    if (!dec || dec->count == 0 || dec->count > 128) return unexpected(FtsError::malformed(kShortBad));
    // Later code relies on ids that rise strictly and stay below n_docs, so a repeated id such as
    // 5, 5 is refused as well as a falling one. The check runs before the visitor sees anything.
    for (uint32_t i = 0; i < dec->count; ++i)
      if (docs[i] >= reader.n_docs || (i > 0 && docs[i] <= docs[i - 1]))
        return unexpected(FtsError::malformed(kShortBad));
    std::span<const uint8_t> tail;
    // A body that carries no positions offset is still accepted; its postings then go out with an
    // empty positions span.
    const bool with_pos = positional && positions && dec->positions_offset;
    if (with_pos) {
      // The offset comes from the body, and subspan past the end is undefined, so it is tested
      // first. An offset equal to the size gives an empty tail and leaves the decision to locate.
      if (*dec->positions_offset > body.size()) return unexpected(FtsError::malformed(kGroupBad));
      tail = body.span().subspan(*dec->positions_offset);
      size_t at = 0;
      if (!group.locate(tail, at, std::span<const uint32_t>(tfs, dec->count)))
        return unexpected(FtsError::malformed(kGroupBad));
      // Each document's run holds as many positions as its frequency, and the runs collect in `ps`
      // in document order. That order is what lets read_entry split them again by frequency alone.
      for (uint32_t i = 0; i < dec->count; ++i)
        if (!group.run_positions(tail, i, tfs[i], ps)) return unexpected(FtsError::malformed(kRunBad));
    }
    return visit({docs, dec->count}, docs_only ? std::span<const uint32_t>() : std::span<const uint32_t>(tfs, dec->count),
                 ps);
  }
  // Splitting a position group needs the frequencies, which a docs-only cursor does not decode, so
  // docs_only switches positions off here.
  const bool with_pos = positional && positions && !docs_only;
  Bytes stream;
  if (with_pos) {
    // The metadata is parsed before the body is moved into the cursor below; afterwards `body` can
    // no longer be used.
    KORVEL_TRY_ASSIGN(TermMeta meta, TermMeta::parse(body.span(), 0, true));
    // One read brings the positions of the whole term. Each block then finds its own group in
    // `stream` through its positions_at offset.
    KORVEL_TRY_ASSIGN(stream, reader.read_positions_slice("fts/merge positions", meta.term_positions_offset,
                                                          meta.term_positions_length));
  }
  // The mode follows docs_only: ids alone, or ids with frequencies but no scoring.
  KORVEL_TRY_ASSIGN(TermCursor c, TermCursor::new_block(std::move(body), col, std::nullopt, 1,
                                                        docs_only ? CursorMode::DocIdsOnly : CursorMode::Unscored));
  while (!c.exhausted()) {
    const size_t n = c.buffered();
    // A block entered by a bit search is decoded here; one that does not decode leaves
    // the cursor exhausted and empty. Refuse it: there is no last id to step past.
    if (n == 0) return unexpected(c.fault_error().value_or(FtsError::malformed("postings block holds no postings")));
    // The buffer is reused from block to block. Without the clear, a block would hand out the
    // positions of the blocks before it as its own.
    ps.clear();
    if (with_pos) {
      size_t at = c.current_block().positions_at;
      if (at > stream.size() || !group.locate(stream.span(), at, std::span<const uint32_t>(c.tfs(), n)))
        return unexpected(FtsError::malformed(kGroupBad));
      for (size_t i = 0; i < n; ++i)
        if (!group.run_positions(stream.span(), static_cast<uint32_t>(i), c.tfs()[i], ps))
          return unexpected(FtsError::malformed(kRunBad));
    }
    KORVEL_TRY(visit({c.docs(), n}, docs_only ? std::span<const uint32_t>() : std::span<const uint32_t>(c.tfs(), n), ps));
    // Asking for one past the block's last id forces the cursor out of this block: after a block
    // ending at 511 it seeks 512 and lands on the next block's first document, or is exhausted
    // when there is none.
    c.skip_to(c.docs()[n - 1] + 1);  // into the next block (ids are below n_docs: no wrap)
  }
  // A fault also leaves the cursor exhausted, so the end of the loop does not yet mean the term
  // was read to its end.
  if (auto f = c.fault_error()) return unexpected(*f);
  return {};
}

// Reads one entry's postings one at a time (tf 0 with `docs_only`).
Result<void, FtsError> read_entry(const FtsReader& reader, const ColumnMeta& col, const DictEntry& entry,
                                  bool positions, bool docs_only, RawVisit visit) {
  // Splits a block by a running offset into its positions. With frequencies 2, 1, 3 and six
  // positions, the documents take positions 0-1, 2 and 3-5, and `at` ends on 6.
  return read_entry_blocks(reader, col, entry, positions, docs_only,
                           [&](std::span<const uint32_t> docs, std::span<const uint32_t> tfs,
                               std::span<const uint32_t> ps) -> Result<void, FtsError> {
                             size_t at = 0;
                             for (size_t i = 0; i < docs.size(); ++i) {
                               const uint32_t tf = tfs.empty() ? 0 : tfs[i];
                               // No positions were asked for or stored when the span is empty;
                               // taking tf of them would fail the check below for a valid block.
                               const size_t take = ps.empty() ? 0 : tf;
                               // Written as a subtraction because `at` never exceeds ps.size(): it
                               // grows only by amounts that passed this test, so the difference
                               // cannot wrap.
                               if (take > ps.size() - at) return unexpected(FtsError::malformed(kRunBad));
                               KORVEL_TRY(visit(docs[i], tf, ps.subspan(at, take)));
                               at += take;
                             }
                             return {};
                           });
}

// The pointer goes into the reader's own column table and is valid only while that table is. A bad
// id is reported as a broken invariant, not as malformed data, since it comes from the caller.
Result<const ColumnMeta*, FtsError> column_of(const FtsReader& reader, uint32_t column_id) {
  if (column_id >= reader.columns.size()) return unexpected(FtsError::invariant("column id below the column count"));
  return &reader.columns[column_id];
}
}  // namespace

Result<std::vector<std::pair<std::string, DictEntry>>, FtsError> column_terms_from(
    const utils::terms::TermBlocks& dict, std::string_view column, std::string_view start, size_t max) {
  std::vector<std::pair<std::string, DictEntry>> out;
  // The visitor below appends before it compares, so a limit of 0 would still return one term
  // without this exit.
  if (max == 0) return out;
  const std::string prefix = utils::terms::make_key(column, "");
  // The walk begins at this key but stays within `prefix`, so an empty `start` gives the column's
  // terms from the first one.
  const std::string from = utils::terms::make_key(column, start);
  auto r = dict.for_each_from(prefix, from, [&](std::string_view key, const DictEntry& e) {
    // The caller gets the bare term, with the column part of the key cut off. The string is a
    // copy, so it does not depend on the dictionary's key view.
    out.emplace_back(std::string(key.substr(prefix.size())), e);
    // With max 2 the first term continues and the second stops the walk, so no further entry is
    // visited.
    return out.size() >= max ? utils::terms::TermBlocks::Visit::Stop : utils::terms::TermBlocks::Visit::Continue;
  });
  if (!r) return unexpected(FtsError::malformed(fmt::format("term dictionary parse failed: {}", r.error().message)));
  return out;
}

// Gives a bound cheaply instead of an exact count: a short body with 3 documents still reports
// 128, because finding the real number would take a read.
Result<uint64_t, FtsError> term_postings_at_most(const FtsReader& reader, const DictEntry& entry) {
  if (std::holds_alternative<InlineEntry>(entry)) return uint64_t{1};
  const auto& pe = std::get<PostingsEntry>(entry);
  if (pe.short_form) return uint64_t{128};
  // The read below takes four bytes from the entry's offset; a shorter entry would make it run
  // into bytes that are not its own.
  if (pe.len < 4) return unexpected(FtsError::malformed("term metadata offset out of postings region"));
  KORVEL_TRY_ASSIGN(Bytes b, reader.read_postings_slice("fts/merge df", pe.offset, 4));
  return uint64_t{utils::le::u32_at(b.span())};
}

Result<void, FtsError> for_each_posting_in(const FtsReader& reader, uint32_t column_id, const DictEntry& entry,
                                           const PostingVisitor& visit) {
  KORVEL_TRY_ASSIGN(const ColumnMeta* col, column_of(reader, column_id));
  // The visitor returns nothing and so cannot end the walk early; an error returned from here
  // comes from reading or decoding.
  return read_entry(reader, *col, entry, true, false,
                    [&](uint32_t d, uint32_t tf, std::span<const uint32_t> ps) -> Result<void, FtsError> {
                      visit(d, tf, ps);
                      return {};
                    });
}

// Skips the per-posting split of read_entry, so the visitor gets whole blocks and must walk the
// positions by frequency itself.
Result<void, FtsError> for_each_posting_block_in(const FtsReader& reader, uint32_t column_id,
                                                 const DictEntry& entry, PostingBlockVisitor visit) {
  KORVEL_TRY_ASSIGN(const ColumnMeta* col, column_of(reader, column_id));
  return read_entry_blocks(reader, *col, entry, true, false,
                           [&](std::span<const uint32_t> docs, std::span<const uint32_t> tfs,
                               std::span<const uint32_t> ps) -> Result<void, FtsError> {
                             visit(docs, tfs, ps);
                             return {};
                           });
}

Result<void, FtsError> for_each_term_posting(const FtsReader& reader, uint32_t column_id,
                                             const TermPostingCallback& callback) {
  KORVEL_TRY_ASSIGN(const ColumnMeta* col, column_of(reader, column_id));
  KORVEL_TRY_ASSIGN(Bytes dict_bytes, reader.dict_bytes());
  KORVEL_TRY_ASSIGN(auto dict, FtsReader::open_dict(dict_bytes));
  const std::string prefix = utils::terms::make_key(col->name, "");
  auto entries = dict.iter_prefix(prefix);
  if (!entries)
    return unexpected(FtsError::malformed(fmt::format("term dictionary parse failed: {}", entries.error().message)));
  for (const auto& [key, entry] : *entries) {
    const std::string_view term = std::string_view(key).substr(prefix.size());
    // The callback's result is passed straight through read_entry, so its error stops the current
    // term and, through this return, the remaining ones.
    KORVEL_TRY(read_entry(reader, *col, entry, true, false,
                          [&](uint32_t d, uint32_t tf, std::span<const uint32_t> ps) { return callback(term, d, tf, ps); }));
  }
  return {};
}

Result<void, FtsError> for_each_term_doc(const FtsReader& reader, uint32_t column_id, const TermHook& term_hook,
                                         const DocHook& doc_hook) {
  KORVEL_TRY_ASSIGN(const ColumnMeta* col, column_of(reader, column_id));
  KORVEL_TRY_ASSIGN(Bytes dict_bytes, reader.dict_bytes());
  KORVEL_TRY_ASSIGN(auto dict, FtsReader::open_dict(dict_bytes));
  const std::string prefix = utils::terms::make_key(col->name, "");
  // The dictionary visitor can only say Stop or Continue, so the error that caused a stop is
  // parked here and picked up after the walk.
  std::optional<FtsError> failed;
  auto walked = dict.for_each_prefix(prefix, [&](std::string_view key, const DictEntry& entry) {
    using V = utils::terms::TermBlocks::Visit;
    auto take = term_hook(key.substr(prefix.size()));
    if (!take) {
      failed = std::move(take.error());
      return V::Stop;
    }
    // A refused term goes on to the next key before read_entry is called, which is what keeps it
    // free of postings reads.
    if (!*take) return V::Continue;
    // With docs_only set, the frequency passed on is not meaningful for every stored form, so the
    // lambda drops it and forwards the document alone.
    auto r = read_entry(reader, *col, entry, false, true,
                        [&](uint32_t d, uint32_t, std::span<const uint32_t>) { return doc_hook(d); });
    if (!r) {
      failed = std::move(r.error());
      return V::Stop;
    }
    return V::Continue;
  });
  // A parked error is looked at before the walk's own result: a walk ended by Stop may itself
  // count as successful, and the hook's or reader's error would be lost.
  if (failed) return unexpected(std::move(*failed));
  if (!walked)
    return unexpected(FtsError::malformed(fmt::format("term dictionary parse failed: {}", walked.error().message)));
  return {};
}

}  // namespace korvel::superfile::fts::reader
