// CandidatePlan: which rows of a superfile can satisfy a query's filters, in terms the
// full-text index answers. Leaves name a full-text column (by its table name and field
// id, so superfiles written under an older name still resolve) and index terms; AND and
// OR combine them. A plan always admits a superset of the matching rows: whatever the
// index cannot express is `Unconstrained`, which removes no row.
//
// Built per query from engine-neutral filters (`lower`), it yields prune leaves for
// superfile selection (one conjunction per OR branch) and the term lookups to prefetch;
// `candidate_eval.h` estimates and evaluates it per superfile. Plans are immutable values;
// everything here is pure and never fails.
#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "supertable/query/filter/filter_columns.h"
#include "supertable/query/filter/filter_expr.h"
#include "supertable/query/filter/like.h"
#include "supertable/query/prune.h"

namespace korvel::supertable::query::filter {

struct CandidatePlan;

// Rows whose column holds every term (at least one term).
struct AllTerms {
  std::string column;
  std::optional<uint32_t> field_id;
  std::vector<std::string> terms;
  bool operator==(const AllTerms&) const = default;
};
// Rows whose column holds one of the terms; none when there is no term.
struct AnyTerm {
  std::string column;
  std::optional<uint32_t> field_id;
  std::vector<std::string> terms;
  bool operator==(const AnyTerm&) const = default;
};
// Rows that can match a LIKE pattern; expanded per superfile into the two kinds above.
struct LikeLeaf {
  std::string column;
  std::optional<uint32_t> field_id;
  std::vector<LikeToken> tokens;  // at least one
  bool case_insensitive = false;
  bool operator==(const LikeLeaf&) const = default;
};
struct AndNode {
  std::vector<CandidatePlan> children;  // at least two; none is And or Unconstrained
  bool operator==(const AndNode&) const;
};
struct OrNode {
  std::vector<CandidatePlan> children;  // at least two; none is Or or Unconstrained
  bool operator==(const OrNode&) const;
};
struct Unconstrained {
  bool operator==(const Unconstrained&) const = default;
};

struct CandidatePlan {
  std::variant<AllTerms, AnyTerm, LikeLeaf, AndNode, OrNode, Unconstrained> node = Unconstrained{};

  bool is_unconstrained() const { return std::holds_alternative<Unconstrained>(node); }
  bool operator==(const CandidatePlan&) const = default;

  // Per column, the sorted unique terms that AllTerms and AnyTerm leaves look up.
  std::map<std::string, std::vector<std::string>> term_requests() const;
  // Appends necessary conditions of the plan; true when they describe it (an OR has none).
  bool append_prune_leaves(std::vector<prune::PruneLeaf>& out) const;
  // Appends the plan's OR branches as conjunctions of prune leaves; false when some
  // branch cannot be described (every superfile must then survive).
  bool collect_survival_or_branch(std::vector<std::vector<prune::PruneLeaf>>& branches) const;
};

inline bool AndNode::operator==(const AndNode& o) const { return children == o.children; }
inline bool OrNode::operator==(const OrNode& o) const { return children == o.children; }

// The plan of one filter.
CandidatePlan lower(const FilterExpr& filter, const FilterColumns& columns);
// AllTerms of the literal's tokens on a full-text column; Unconstrained otherwise.
CandidatePlan terms_all(const std::string& column, const FilterExpr& literal, const FilterColumns& columns);
// Flattening combinations: an empty result is Unconstrained, a single child stands alone.
CandidatePlan and_combine(std::vector<CandidatePlan> plans);
CandidatePlan or_combine(std::vector<CandidatePlan> plans);
// The leaf of a LIKE expression (Unconstrained when the pattern gives no usable token).
CandidatePlan like_leaf(const FilterExpr& expr, const FilterColumns& columns);
// The plan of a whole filter list (a conjunction); Unconstrained without full-text columns.
CandidatePlan candidate_plan_for_filters(const std::vector<ExprPtr>& filters, const FilterColumns& columns);
// Prune leaves of the LIKE predicates of a filter's top-level conjunction.
void collect_like_leaves(const FilterExpr& filter, const FilterColumns& columns, std::vector<prune::PruneLeaf>& out);

}  // namespace korvel::supertable::query::filter
