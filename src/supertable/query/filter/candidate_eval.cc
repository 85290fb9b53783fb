/*
 * Plans are trees, and expand, estimate and evaluate each walk them recursively, adding up the
 * read statistics of the parts they visit. LIKE leaves go through expand_like, which replaces them
 * with term sets from this superfile's dictionary; estimate and evaluate then recurse into that
 * result. Two states must stay distinct throughout: an unconstrained plan, or absent rows, admits
 * every row, while an empty term set or bitmap admits none. Whenever a pattern cannot be resolved,
 * the code falls back to the first, so candidates are never lost.
 */
#include "supertable/query/filter/candidate_eval.h"

#include <algorithm>
#include <limits>

#include "superfile/fts/reader/cursor_build.h"
#include "superfile/fts/reader/dict_expansion.h"
#include "superfile/fts/reader/fts_reader.h"

namespace korvel::supertable::query::filter {

namespace fr = superfile::fts::reader;

namespace {

// Subtracting before comparing keeps the test from wrapping: adding 2 to the maximum minus 1
// yields the maximum instead of 0.
uint64_t saturating_add(uint64_t a, uint64_t b) {
  return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max() : a + b;
}

template <class Leaf>
std::string alias_of(const SuperfileReader& reader, const Leaf& leaf) {
  return reader.column_alias(leaf.field_id, leaf.column);
}

// An open side means the token may continue there: "ing" open at the start is a suffix pattern,
// open at both ends a substring pattern.
fr::PatternKind kind_of(const LikeToken& t) {
  if (t.open_start) return t.open_end ? fr::PatternKind::Contains : fr::PatternKind::Suffix;
  return t.open_end ? fr::PatternKind::Prefix : fr::PatternKind::Exact;
}

// How a pattern is walked. Under ILIKE an "s" may stand for a letter the analyzer keeps
// as it is (long s), which only a folding scan of the whole column finds.
uint8_t walk_of(const LikeToken& t, bool case_insensitive) {
  // Case-insensitive "data" closed at both ends needs no walk and "data" open at the end needs a
  // prefix walk, but "test" is scanned in either form because of its "s".
  const fr::PatternKind k = kind_of(t);
  if (k == fr::PatternKind::Suffix || k == fr::PatternKind::Contains) return fr::kWalkScan;
  if (case_insensitive && t.text.find('s') != std::string::npos) return fr::kWalkScan;
  return k == fr::PatternKind::Prefix ? fr::kWalkPrefix : fr::kWalkNone;
}

// Memos are keyed by the table's column name, not by the alias under which the superfile stores
// the column.
const fr::FetchedTermMemo* memo_for(const TermMemos* memos, const std::string& column) {
  if (!memos) return nullptr;
  auto it = memos->find(column);
  return it == memos->end() ? nullptr : it->second.get();
}

template <class Leaf>
Result<Evaluated, ReadError> match_terms(const Leaf& leaf, const SuperfileReader& reader, const TermMemos* memos,
                                         bool match_any) {
  Evaluated out;
  // The bitmap is created before the empty check, so a leaf without terms, such as a pattern that
  // expanded to nothing, yields no rows instead of "every row".
  out.rows.emplace();
  if (leaf.terms.empty()) return out;
  auto r = reader.token_match_prefetched(alias_of(reader, leaf), leaf.terms, memo_for(memos, leaf.column), match_any);
  if (!r) return unexpected(std::move(r.error()));
  out.rows->addMany(r->first.size(), r->first.data());
  out.stats = r->second;
  return out;
}

// A leaf's document frequencies: from its column's memo when that holds every term (an
// absent term counts 0), else from the superfile's dictionary.
template <class Leaf>
Result<std::pair<std::vector<uint64_t>, FtsCallStats>, ReadError> leaf_dfs(const Leaf& leaf,
                                                                          const SuperfileReader& reader,
                                                                          const TermMemos* memos) {
  // A memo that lacks even one term is passed over entirely, so the frequencies all come from one
  // source. Frequencies from the memo add nothing to the statistics.
  if (const auto* memo = memo_for(memos, leaf.column); memo && memo->covers(leaf.terms)) {
    std::pair<std::vector<uint64_t>, FtsCallStats> out;
    for (const auto& term : leaf.terms) out.first.push_back(memo->df(term));
    return out;
  }
  return reader.term_dfs(alias_of(reader, leaf), leaf.terms);
}

}  // namespace

void add_stats(FtsCallStats& a, const FtsCallStats& b) {
  a.fts_postings_bytes += b.fts_postings_bytes;
  a.planned_read_ranges += b.planned_read_ranges;
  a.kernel_cpu_ns += b.kernel_cpu_ns;
}

Result<Expanded, ReadError> expand_like(const LikeLeaf& leaf, const SuperfileReader& reader, bool allow_full_walk,
                                        runtime_bridge::CpuPool* pool) {
  const auto& fts = reader.fts();
  if (!fts) return unexpected(ReadError::missing_kv("krv.fts.offset"));
  auto column_id = fts->resolve_column_id(alias_of(reader, leaf));
  if (!column_id) return unexpected(ReadError::from_fts(std::move(column_id.error())));
  std::vector<fr::OwnedPattern> patterns;
  std::vector<uint8_t> walks;
  for (const auto& t : leaf.tokens) {
    patterns.push_back(fr::OwnedPattern{kind_of(t), t.text});
    walks.push_back(walk_of(t, leaf.case_insensitive));
  }
  // The dictionary is read only if some pattern will walk it. A lone suffix pattern with full
  // walks disallowed costs no read and ends up unconstrained below.
  const bool needed = std::any_of(walks.begin(), walks.end(), [&](uint8_t w) {
    return w == fr::kWalkPrefix || (allow_full_walk && w != fr::kWalkNone);
  });
  Expanded out;
  // Kept parallel to `patterns`: entry i holds the terms found for token i.
  std::vector<fr::Collected> collected(patterns.size());
  if (needed) {
    auto dict = fts->dict_bytes();
    if (!dict) return unexpected(ReadError::from_fts(std::move(dict.error())));
    out.stats.planned_read_ranges += 1;
    auto walked = fr::expand_terms(*dict, *fts, *column_id, patterns, walks, leaf.case_insensitive, allow_full_walk,
                                   kLikeExpansionCap, pool);
    if (!walked) return unexpected(ReadError::from_fts(std::move(walked.error())));
    collected = std::move(*walked);
  }
  std::vector<CandidatePlan> nodes;
  for (size_t i = 0; i < patterns.size(); ++i) {
    if (walks[i] == fr::kWalkNone) {
      // A closed token is its own single term, so no dictionary lookup is made; if the superfile
      // lacks it, matching simply finds no rows.
      nodes.push_back(CandidatePlan{AnyTerm{leaf.column, leaf.field_id, {leaf.tokens[i].text}}});
    } else if ((walks[i] == fr::kWalkPrefix || allow_full_walk) && i < collected.size() && !collected[i].over_cap) {
      // An empty set is kept: no term of this superfile can match.
      nodes.push_back(CandidatePlan{AnyTerm{leaf.column, leaf.field_id, std::move(collected[i].terms)}});
    } else {
      // Too many terms, or a walk that was not allowed: the token stops restricting. With tokens
      // "red" (closed) and "bl" (prefix, over the cap), and_combine drops the second and the plan
      // is just the term "red".
      nodes.push_back(CandidatePlan{});
    }
  }
  out.plan = and_combine(std::move(nodes));
  return out;
}

// Leaves other than LIKE are copied as they are. Inner nodes are rebuilt through the combine
// functions, so an OR with a child that became unconstrained is itself unconstrained. An empty
// policy function disallows full walks on every column.
Result<Expanded, ReadError> expand(const CandidatePlan& plan, const SuperfileReader& reader,
                                   const FullWalkPolicy& allow_full_walk, runtime_bridge::CpuPool* pool) {
  if (const auto* l = std::get_if<LikeLeaf>(&plan.node))
    return expand_like(*l, reader, allow_full_walk && allow_full_walk(l->column), pool);
  const auto* a = std::get_if<AndNode>(&plan.node);
  const auto* o = std::get_if<OrNode>(&plan.node);
  if (!a && !o) return Expanded{plan, {}};
  Expanded out;
  std::vector<CandidatePlan> children;
  for (const auto& c : a ? a->children : o->children) {
    KORVEL_TRY_ASSIGN(Expanded e, expand(c, reader, allow_full_walk, pool));
    add_stats(out.stats, e.stats);
    children.push_back(std::move(e.plan));
  }
  out.plan = a ? and_combine(std::move(children)) : or_combine(std::move(children));
  return out;
}

// With 1000 documents and frequencies 40 and 300, AllTerms gives 40, since no row can match
// without the rarest term, and AnyTerm gives 340. Frequencies 700 and 600 sum to 1300 and are
// capped at 1000.
Result<Estimated, ReadError> estimate(const CandidatePlan& plan, const SuperfileReader& reader,
                                      runtime_bridge::CpuPool* pool, const TermMemos* memos) {
  const uint64_t n = reader.n_docs();
  Estimated out{n, {}};
  if (const auto* t = std::get_if<AllTerms>(&plan.node)) {
    if (t->terms.empty()) return out;
    KORVEL_TRY_ASSIGN(auto dfs, leaf_dfs(*t, reader, memos));
    out.stats = dfs.second;
    if (!dfs.first.empty()) out.rows = std::min(n, *std::min_element(dfs.first.begin(), dfs.first.end()));
    return out;
  }
  if (const auto* t = std::get_if<AnyTerm>(&plan.node)) {
    out.rows = 0;
    if (t->terms.empty()) return out;
    KORVEL_TRY_ASSIGN(auto dfs, leaf_dfs(*t, reader, memos));
    out.stats = dfs.second;
    for (uint64_t df : dfs.first) out.rows = saturating_add(out.rows, df);
    out.rows = std::min(out.rows, n);
    return out;
  }
  if (const auto* l = std::get_if<LikeLeaf>(&plan.node)) {
    // Full walks are allowed here just as in evaluate, so the estimate describes the same
    // expansion that evaluation uses.
    KORVEL_TRY_ASSIGN(Expanded e, expand_like(*l, reader, true, pool));
    KORVEL_TRY_ASSIGN(Estimated inner, estimate(e.plan, reader, pool, memos));
    add_stats(inner.stats, e.stats);
    return inner;
  }
  const auto* a = std::get_if<AndNode>(&plan.node);
  const auto* o = std::get_if<OrNode>(&plan.node);
  if (!a && !o) return out;
  // The start value is neutral for each operator: n for a running minimum, 0 for a running sum.
  uint64_t acc = a ? n : 0;
  for (const auto& c : a ? a->children : o->children) {
    KORVEL_TRY_ASSIGN(Estimated e, estimate(c, reader, pool, memos));
    add_stats(out.stats, e.stats);
    acc = a ? std::min(acc, e.rows) : saturating_add(acc, e.rows);
  }
  out.rows = std::min(acc, n);
  return out;
}

Result<Evaluated, ReadError> evaluate(const CandidatePlan& plan, const SuperfileReader& reader,
                                      const TermMemos* memos, runtime_bridge::CpuPool* pool) {
  if (const auto* t = std::get_if<AllTerms>(&plan.node)) return match_terms(*t, reader, memos, false);
  if (const auto* t = std::get_if<AnyTerm>(&plan.node)) return match_terms(*t, reader, memos, true);
  if (const auto* l = std::get_if<LikeLeaf>(&plan.node)) {
    KORVEL_TRY_ASSIGN(Expanded e, expand_like(*l, reader, true, pool));
    KORVEL_TRY_ASSIGN(Evaluated inner, evaluate(e.plan, reader, memos, pool));
    add_stats(inner.stats, e.stats);
    return inner;
  }
  Evaluated out;
  if (const auto* a = std::get_if<AndNode>(&plan.node)) {
    for (const auto& c : a->children) {
      KORVEL_TRY_ASSIGN(Evaluated e, evaluate(c, reader, memos, pool));
      add_stats(out.stats, e.stats);
      // A child without rows restricts nothing, so the intersection skips it. If every child is
      // like that, the result has no rows set either.
      if (!e.rows) continue;
      if (!out.rows) out.rows = std::move(e.rows);
      else *out.rows &= *e.rows;
      // Nothing can bring rows back into an intersection, so the remaining children are not read
      // and do not appear in the statistics.
      if (out.rows->isEmpty()) return out;
    }
    return out;
  }
  if (const auto* o = std::get_if<OrNode>(&plan.node)) {
    // An OR starts from the empty set, unlike AND, which starts from "unset".
    out.rows.emplace();
    for (const auto& c : o->children) {
      KORVEL_TRY_ASSIGN(Evaluated e, evaluate(c, reader, memos, pool));
      add_stats(out.stats, e.stats);
      if (!e.rows) {
        // One unrestricted branch admits every row, so the partial union is dropped and the later
        // branches are skipped.
        out.rows.reset();
        return out;
      }
      *out.rows |= *e.rows;
    }
    return out;
  }
  return out;
}

}  // namespace korvel::supertable::query::filter
