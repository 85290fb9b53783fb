// The full-text carry of compaction and repair builds: an input's document lengths and
// postings brought into the running build under the numbers its surviving rows receive,
// instead of re-analysing its text.
#include <arrow/api.h>
#include <fmt/format.h>
#include <roaring/roaring.hh>

#include <algorithm>
#include <numeric>

#include "superfile/builder/superfile_builder.h"
#include "superfile/fts/builder.h"
#include "superfile/fts/reader/fts_reader.h"
#include "superfile/fts/reader/postings_walk.h"
#include "superfile/reader/superfile_reader.h"
#include "utils/utf8.h"

namespace korvel::superfile::builder {

using error::BuildError;
using fts::reader::FtsError;

namespace {


}  // namespace

// The full-text columns another superfile records, as the carry check compares them.
std::optional<std::vector<RecordedFtsColumn>> recorded_fts_columns(const reader::SuperfileReader& r) {
  // nullopt says the input has no full-text index at all, which differs from an index with an
  // empty column list.
  if (!r.fts()) return std::nullopt;
  std::vector<RecordedFtsColumn> out;
  for (const auto& c : r.fts()->columns)
    out.push_back(RecordedFtsColumn{c.name, c.field_id, std::string(analyzer_name(c.stopwords, c.stemmer)),
                                    c.positions, c.stored});
  return out;
}

namespace {

// Decides per column whether the input's index data is taken over. Lengths and postings both ask
// here with the same mode, so a column gets both or neither. CarryIndexOnly picks the columns
// whose text is not stored.
bool carried(const BuilderOptions& o, size_t column, FtsCarryMode mode) {
  switch (mode) {
    case FtsCarryMode::CarryAll: return true;
    case FtsCarryMode::CarryIndexOnly: return !o.fts_columns[column].stored;
    case FtsCarryMode::RetokenizeAll: return false;
  }
  return false;
}

}  // namespace

// First half of the carry: appends the survivors' document lengths and returns the table from the
// input's full-text document ids to new numbers, which the postings half needs. nullopt means
// there is nothing to carry, because the input or this build has no full-text.
Result<std::optional<Remap>, BuildError> SuperfileBuilder::carry_fts_doc_lengths(
    const reader::SuperfileReader& reader, const std::shared_ptr<const ::Roaring>& deleted, FtsCarryMode mode) {
  const auto& o = options();
  KORVEL_TRY(o.check_fts_carry_compat(recorded_fts_columns(reader)));
  auto* fb = fts_builder();
  if (!reader.fts() || !fb) return std::nullopt;
  const auto& in = *reader.fts();
  // The first new number is the document count at this moment, so the call belongs before anything
  // that adds this input's rows to the count.
  const uint32_t base = doc_count();
  KORVEL_TRY_ASSIGN(Survivors surv, survivor_rows(in.n_docs, deleted.get(), base));
  Remap blob = remap_by_blob_id(in, surv.remap);
  // One slot per survivor, counted from base: with base 100 and 4 survivors, slots 0 to 3 are
  // documents 100 to 103.
  std::vector<std::vector<uint32_t>> lengths(fb->n_columns(), std::vector<uint32_t>(surv.count, 0));
  KORVEL_TRY(scatter_doc_lengths(in, blob, base, "fts merge", lengths));
  // Rows taken in earlier without documents get empty ones, so the carried lengths land
  // at their new numbers.
  fb->extend_docs_to(base);
  for (size_t c = 0; c < lengths.size(); ++c)
    if (carried(o, c, mode)) fb->append_doc_lengths(static_cast<uint32_t>(c), lengths[c]);
  return blob;
}

// Second half of the carry. remap is indexed by the input's full-text document id, and an empty
// entry drops that document's postings; a term left with no documents is never handed to the
// builder. The compatibility check is repeated because this method can be called without the first
// half.
Result<void, BuildError> SuperfileBuilder::carry_fts_postings_with_remap_scoped(
    const reader::SuperfileReader& reader, std::span<const std::optional<uint32_t>> remap, FtsCarryMode mode) {
  const auto& o = options();
  KORVEL_TRY(o.check_fts_carry_compat(recorded_fts_columns(reader)));
  auto* fb = fts_builder();
  if (!reader.fts() || !fb) return {};
  const auto& in = *reader.fts();

  // One term's postings are gathered, sorted by new number (an input's doc-map makes
  // them arrive in another order) and handed over together.
  struct Pending {
    std::string term;
    std::vector<std::pair<uint32_t, uint32_t>> postings;  // (new doc, tf)
    std::vector<size_t> starts;                           // into positions
    std::vector<uint32_t> positions;
  };
  // Scratch buffers kept outside the lambda so that their memory is reused from term to term.
  std::vector<size_t> perm;
  std::vector<std::pair<uint32_t, uint32_t>> sorted;
  std::vector<uint32_t> sorted_pos;
  auto flush = [&](uint32_t column, Pending& p) -> Result<void, BuildError> {
    if (p.postings.empty()) return {};
    perm.resize(p.postings.size());
    std::iota(perm.begin(), perm.end(), size_t{0});
    // Sorts indices instead of the postings, because starts and positions are still in arrival
    // order. Postings (7,2) and (3,1) with starts 0, 2 and positions 4, 9, 1 give perm 1, 0, then
    // sorted (3,1), (7,2) and sorted_pos 1, 4, 9.
    std::sort(perm.begin(), perm.end(), [&](size_t a, size_t b) { return p.postings[a].first < p.postings[b].first; });
    sorted.clear();
    sorted_pos.clear();
    for (size_t k : perm) {
      // After sorting, two input documents mapped to the same new number are neighbours, so
      // comparing with the last entry finds every duplicate.
      if (!sorted.empty() && sorted.back().first == p.postings[k].first)
        return unexpected(BuildError::invariant("carried documents have distinct new numbers"));
      sorted.push_back(p.postings[k]);
      const size_t from = p.starts[k];
      // A posting's positions end where those of the next arrival begin; the last arrival's run to
      // the end of the buffer.
      const size_t to = k + 1 < p.starts.size() ? p.starts[k + 1] : p.positions.size();
      sorted_pos.insert(sorted_pos.end(), p.positions.begin() + static_cast<ptrdiff_t>(from),
                        p.positions.begin() + static_cast<ptrdiff_t>(to));
    }
    KORVEL_TRY(fb->add_carried_postings(column, p.term, sorted, sorted_pos));
    p.postings.clear();
    p.starts.clear();
    p.positions.clear();
    return {};
  };

  for (uint32_t c = 0; c < static_cast<uint32_t>(o.fts_columns.size()); ++c) {
    if (!carried(o, c, mode)) continue;
    Pending p;
    std::optional<BuildError> build_failure;
    auto walk = fts::reader::for_each_term_posting(
        in, c,
        [&](std::string_view term, uint32_t d, uint32_t tf, std::span<const uint32_t> ps) -> Result<void, FtsError> {
          // A damaged input naming a document past its count contributes nothing.
          if (d >= remap.size() || !remap[d]) return {};
          // Holds at a change of term and for the first posting kept, so UTF-8 is checked once per
          // run of a term instead of per posting. Gathering relies on the walk giving a term's
          // postings one after another.
          if (term != p.term || p.postings.empty()) {
            if (!utils::valid_utf8(term)) return unexpected(FtsError::malformed("non-utf8 term in FTS merge input"));
            if (term != p.term) {
              if (auto r = flush(c, p); !r) {
                // The callback can return only an FtsError, so the real build error is parked
                // outside and the returned one merely stops the walk.
                build_failure = std::move(r).error();
                return unexpected(FtsError::invariant("carry stopped"));
              }
              p.term.assign(term);
            }
          }
          p.postings.emplace_back(*remap[d], tf);
          p.starts.push_back(p.positions.size());
          p.positions.insert(p.positions.end(), ps.begin(), ps.end());
          return {};
        });
    // Must come before the test of walk, which has failed too in this case and would report the
    // build error as a failed posting walk.
    if (build_failure) return unexpected(std::move(*build_failure));
    if (!walk)
      return unexpected(
          BuildError::io_other(fmt::format("fts merge column {}: posting walk failed: {}", c, walk.error().to_string())));
    // The last term has no successor to trigger its flush.
    KORVEL_TRY(flush(c, p));
  }
  return {};
}

Result<void, BuildError> SuperfileBuilder::carry_fts_from_reader_scoped(const reader::SuperfileReader& reader,
                                                                        const std::shared_ptr<const ::Roaring>& deleted,
                                                                        FtsCarryMode mode) {
  // Lengths go first, since that step fixes the new numbers the postings are written under.
  KORVEL_TRY_ASSIGN(std::optional<Remap> remap, carry_fts_doc_lengths(reader, deleted, mode));
  if (remap) KORVEL_TRY(carry_fts_postings_with_remap_scoped(reader, *remap, mode));
  return {};
}

// Takes in a whole input with no rows deleted: columns without stored text keep their index data,
// as the carry mode selects, and the record batch then goes through indexing. The carry runs first
// and so numbers its documents from the count before the batch is indexed.
Result<void, BuildError> SuperfileBuilder::reanalyze_fts_from_reader(const reader::SuperfileReader& reader) {
  KORVEL_TRY(carry_fts_from_reader_scoped(reader, nullptr, FtsCarryMode::CarryIndexOnly));
  auto batch = reader.get_record_batch(nullptr);
  // A failed read and a batch with more rows than 32 bits can count end in the same error.
  if (!batch || (*batch)->num_rows() > static_cast<int64_t>(std::numeric_limits<uint32_t>::max()))
    return unexpected(BuildError::batch_read_error());
  return index_fts_batch(**batch);
}

}  // namespace korvel::superfile::builder
