/*
 * Drives one opened reader through the dictionary and postings walks, ranked queries, unranked
 * cursors and dictionary expansion. The first walk gathers terms from the region itself, and the
 * later steps query with them, so lookups can hit postings the input really holds. Results and
 * errors are both dropped, and a step that fails does not stop the ones after it.
 */
#include "superfile/fts/reader/fuzz_entry.h"

#include "superfile/fts/reader/dict_expansion.h"
#include "superfile/fts/reader/doc_freqs.h"
#include "superfile/fts/reader/match.h"
#include "superfile/fts/reader/postings_walk.h"
#include "superfile/fts/reader/row_bitset.h"
#include "superfile/fts/reader/search.h"

namespace korvel::superfile::fts::reader::fuzz {

namespace {
// One positional column "body" with the standard analyzer.
const std::string& columns_json() {
  // Built on the first call and reused by later ones, so repeated runs do not serialize the
  // configuration again.
  static const std::string json = [] {
    FtsColumnConfig c;
    c.name = "body";
    c.positions = true;
    c.k1 = 1.2f;
    c.b = 0.75f;
    return FtsColumnConfig::to_json({c});
  }();
  return json;
}
}  // namespace

void region_open_and_search(const uint8_t* data, size_t size) {
  auto src = lazy_source::Source::resident(utils::Bytes::copy_of(std::span<const uint8_t>(data, size)));
  auto r = FtsReader::open_with_source(src, columns_json(), false);
  if (!r) return;
  const FtsReader& reader = *r;
  // Terms seen in the dictionary drive the queries.
  std::vector<std::string> terms;
  (void)for_each_term_doc(
      reader, 0,
      [&](std::string_view t) -> Result<bool, FtsError> {
        if (terms.size() < 6) terms.emplace_back(t);
        return true;
      },
      [](uint32_t) -> Result<void, FtsError> { return {}; });
  (void)for_each_term_posting(reader, 0, [](auto, auto, auto, auto) -> Result<void, FtsError> { return {}; });
  // Keeps front() and back() below valid when the dictionary is empty or its walk failed before
  // yielding a term.
  if (terms.empty()) terms.push_back("a");
  // With k = 1 a single hit fills the heap and raises the bar for pruning; k = 10 leaves it at the
  // floor for longer.
  for (uint64_t k : {uint64_t{1}, uint64_t{10}}) {
    ClauseInputs or_q, and_q, phrase_q;
    or_q.column = and_q.column = phrase_q.column = "body";
    or_q.k = and_q.k = phrase_q.k = k;
    or_q.should_terms = terms;
    // With a single term, front and back are the same, so the conjunction and the phrase both
    // repeat it.
    and_q.must_terms = {terms.front(), terms.back()};
    query::Phrase ph;
    ph.push(terms.front(), 0);
    ph.push(terms.back(), 1);
    phrase_q.must_phrases = {ph};
    for (const auto* in : {&or_q, &and_q, &phrase_q}) {
      auto p = prepare_clauses(reader, *in);
      if (p) (void)run_prepared_in_blob_ids(reader, std::move(*p));
    }
  }
  CursorBuildInputs unscored;
  unscored.mode = CursorMode::Unscored;
  // Cursors advance as they are read and both intersections take them by move, so each call builds
  // its own set.
  if (auto cs = build_term_cursors(reader, 0, terms, unscored)) (void)count_and_intersect(std::move(*cs));
  if (auto cs = build_term_cursors(reader, 0, terms, unscored)) (void)collect_and_intersect(std::move(*cs));
  if (auto cs = build_term_cursors(reader, 0, terms, unscored)) (void)or_count_unranked(*cs);
  (void)term_dfs(reader, "body", terms);
  if (auto dict = reader.dict_bytes()) {
    (void)walk_dictionary(*dict, "body", {OwnedPattern{PatternKind::Contains, "a"}, OwnedPattern{PatternKind::Prefix, ""}},
                          {2, 1}, true, 64, true, false, std::nullopt);
  }
}

}  // namespace korvel::superfile::fts::reader::fuzz
