// Dictionary expansion of one superfile's full-text column: the terms that begin with a
// prefix, and the terms (or dictionary values) that match already-classified LIKE/ILIKE
// patterns (exact, prefix, suffix, contains), with a cap per pattern and, in value mode,
// a charge on the connection memory budget taken ahead of use in 64 KiB steps.
//
// The standard analyzer cuts words longer than 255 characters into pieces, so a term of
// exactly 255 characters may continue in the next piece: a suffix or contains match that
// could run across such a cut is admitted as uncertain (its rows must be rechecked
// against the stored text). Walks are synchronous; the reader-level entry points run the
// walk as one job on a CPU pool.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "memory/connection_memory_budget.h"
#include "superfile/fts/reader/fts_reader.h"

namespace korvel::runtime_bridge {
class CpuPool;
}

namespace korvel::superfile::fts::reader {

using utils::terms::DictEntry;

enum class PatternKind : uint8_t { Exact = 0, Prefix = 1, Suffix = 2, Contains = 3 };

// How one pattern is expanded.
enum WalkMode : uint8_t {
  kWalkNone = 0,
  kWalkPrefix = 1,  // admit every term beginning with the literal (a key-range walk)
  kWalkScan = 2,    // match by kind during one shared scan of the whole column
};

// A pattern over a literal it does not own.
struct TermPattern {
  PatternKind kind = PatternKind::Exact;
  std::string_view literal;

  // Whether the folded term matches by kind (bytewise).
  bool matches(std::string_view folded) const;
  // Whether a match could continue into the next piece of a word the analyzer cut after
  // `stored` (255 characters): a proper prefix of the literal ends the folded term.
  bool crosses_cut(std::string_view stored, std::string_view folded) const;
};

struct OwnedPattern {
  PatternKind kind = PatternKind::Exact;
  std::string literal;
  TermPattern view() const { return TermPattern{kind, literal}; }
};

// A hold on the connection memory budget for admitted dictionary values; gives its bytes
// back when destroyed.
class ValueCharge {
 public:
  explicit ValueCharge(std::shared_ptr<memory::ConnectionMemoryBudget> budget) : budget_(std::move(budget)) {}
  ValueCharge(ValueCharge&& o) noexcept
      : budget_(std::move(o.budget_)), charged_(std::exchange(o.charged_, 0)), covered_(std::exchange(o.covered_, 0)) {}
  ValueCharge& operator=(ValueCharge&& o) noexcept {
    if (this != &o) {
      if (budget_ && charged_) budget_->shrink(charged_);
      budget_ = std::move(o.budget_);
      charged_ = std::exchange(o.charged_, 0);
      covered_ = std::exchange(o.covered_, 0);
    }
    return *this;
  }
  ValueCharge(const ValueCharge&) = delete;
  ~ValueCharge() {
    if (budget_ && charged_) budget_->shrink(charged_);
  }
  uint64_t charged() const { return charged_; }
  uint64_t covered() const { return covered_; }

 private:
  friend Result<void, FtsError> charge_admitted(ValueCharge* charge, uint64_t admitted);
  std::shared_ptr<memory::ConnectionMemoryBudget> budget_;
  uint64_t charged_ = 0;  // bytes held on the budget
  uint64_t covered_ = 0;  // admitted items those bytes cover
};

inline constexpr uint64_t kChargeStepBytes = 65536;
inline constexpr uint64_t kChargeStepItems = 4096;
inline constexpr size_t kCutChars = 255;

// The result of one pattern: terms in term mode, values (sure / to recheck) in value mode.
struct Collected {
  std::vector<std::string> terms;
  std::vector<DictEntry> sure_values;
  std::vector<DictEntry> recheck_values;
  bool over_cap = false;

  size_t size() const { return terms.size() + sure_values.size() + recheck_values.size(); }
  // Takes the item unless `cap` items are held already (then sets over_cap and refuses).
  bool admit(std::string_view term, const DictEntry& value, bool uncertain, bool value_mode, size_t cap);
};

// Charges the budget until `admitted` items are covered; a refusal is OverBudget
// ("exact ILIKE term values, ..."). No charge: always holds.
Result<void, FtsError> charge_admitted(ValueCharge* charge, uint64_t admitted);

// The term with U+017F as "s" and U+212A as "k" (a copy only when it holds either).
std::string fold_term(std::string_view term);

// Terms of `column` (without the column prefix) beginning with `prefix`, in key order.
Result<std::vector<std::string>, FtsError> collect_terms_with_prefix(const Bytes& dict_bytes, std::string_view column,
                                                                     std::string_view prefix);

struct WalkResult {
  std::vector<Collected> collected;  // one per pattern, in pattern order
  std::optional<ValueCharge> charge;
};

// Expands every pattern by its walk mode. A term that is not UTF-8 fails the walk
// ("fts dictionary key is not UTF-8"); any failure drops (releases) the charge.
Result<WalkResult, FtsError> walk_dictionary(const Bytes& dict_bytes, std::string_view column,
                                             const std::vector<OwnedPattern>& patterns,
                                             const std::vector<uint8_t>& modes, bool insensitive, size_t cap,
                                             bool scan, bool value_mode, std::optional<ValueCharge> charge);

// Prefix listing through the reader (synchronous); an unindexed column gives nothing.
Result<std::vector<std::string>, FtsError> iter_terms_with_prefix(const FtsReader& reader, std::string_view column,
                                                                  std::string_view prefix);
// The same with the listing run as a "prefix expansion" job on `pool` (default pool when
// null); an unindexed column gives nothing without any read.
Result<std::vector<std::string>, FtsError> terms_with_prefix(const FtsReader& reader, std::string_view column,
                                                             std::string_view prefix, runtime_bridge::CpuPool* pool);

// A prefix's expansion for scoring: the dictionary value of every term of `column` that
// begins with `prefix`, in key order, and the terms themselves while there are at most
// `keep_terms` (a larger expansion is scored from its values alone). The values are
// reserved on `budget` (may be null) in steps as they are taken, a refusal being
// OverBudget ("prefix search term values, ..."); `holds` keeps them until the expansion is
// dropped. An unindexed column gives nothing without any read; the walk runs as a
// "prefix expansion" job on `pool` (default pool when null).
struct PrefixExpansion {
  std::vector<std::string> terms;  // empty once more than keep_terms matched
  std::vector<DictEntry> values;
  std::vector<memory::Reservation> holds;
};
Result<PrefixExpansion, FtsError> expand_prefix(const FtsReader& reader, std::string_view column,
                                                std::string_view prefix, size_t keep_terms,
                                                const std::shared_ptr<memory::ConnectionMemoryBudget>& budget,
                                                runtime_bridge::CpuPool* pool);

// Term-list expansion of LIKE patterns ("like expansion" job).
Result<std::vector<Collected>, FtsError> expand_terms(const Bytes& dict_bytes, const FtsReader& reader,
                                                      uint32_t column_id, const std::vector<OwnedPattern>& patterns,
                                                      const std::vector<uint8_t>& modes, bool insensitive, bool scan,
                                                      size_t cap, runtime_bridge::CpuPool* pool);

}  // namespace korvel::superfile::fts::reader
