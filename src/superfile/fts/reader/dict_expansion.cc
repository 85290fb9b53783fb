/*
 * Turns literals and classified patterns into dictionary terms or entries by walking sorted keys
 * made of a column prefix followed by the term. A literal to be matched as a prefix gets its own
 * key-range walk, while the remaining scanned patterns share one pass over the column, in which
 * each term is folded, matched and offered to the patterns still below their cap. Visitors can
 * only say continue or stop, so they leave failures in captured variables that are checked once
 * the walk returns. Budget is taken in steps as items accumulate, and its holder travels with the
 * result. The pooled entry points get the dictionary bytes first and hand only the parse and walk
 * to the job.
 */
#include "superfile/fts/reader/dict_expansion.h"

#include <fmt/format.h>

#include <functional>

#include "runtime_bridge.h"
#include "utils/utf8.h"

namespace korvel::superfile::fts::reader {

namespace {
using Visit = utils::terms::TermBlocks::Visit;

FtsError dict_error(const utils::IoError& e) {
  return FtsError::malformed(fmt::format("term dictionary parse failed: {}", e.message));
}

bool ends_with(std::string_view s, std::string_view t) {
  return s.size() >= t.size() && s.substr(s.size() - t.size()) == t;
}

// A term of exactly 255 characters (and so at least 255 bytes) may be a cut piece.
bool may_be_cut_piece(std::string_view stored) {
  // The byte length is a cheap first test that spares most terms the character count. A stored
  // term that is not valid UTF-8 has no count and so compares unequal.
  return stored.size() > kCutChars - 1 && utils::utf8_chars(stored) == kCutChars;
}

// U+0307 COMBINING DOT ABOVE: the lower case of a dotted capital I is i followed by it.
constexpr std::string_view kDotAbove = "\xCC\x87";

// Removes each U+0307 and keeps all other bytes: for i, CC 87, x the first find gives 1, "i" is
// appended, the search resumes at 3, and the tail "x" completes "ix".
std::string without_dot_above(std::string_view folded) {
  std::string out;
  out.reserve(folded.size());
  for (size_t at = 0; at < folded.size();) {
    const size_t next = folded.find(kDotAbove, at);
    out.append(folded.substr(at, next == std::string_view::npos ? std::string_view::npos : next - at));
    if (next == std::string_view::npos) break;
    at = next + kDotAbove.size();
  }
  return out;
}

// Two results are nested here: the outer one fails when the pool did not complete the job, the
// inner one is the job's own. Jobs passed in capture their caller's locals by reference, so the
// caller's frame must outlive the run.
template <class T>
Result<T, FtsError> on_pool(runtime_bridge::CpuPool* pool, const char* label, std::function<Result<T, FtsError>()> job) {
  auto r = runtime_bridge::run_on_pool(pool, label, std::move(job));
  if (!r) return unexpected(FtsError::task_dropped(label));
  return std::move(*r);
}
}  // namespace

bool TermPattern::matches(std::string_view t) const {
  switch (kind) {
    case PatternKind::Exact:
      return t == literal;
    case PatternKind::Prefix:
      // substr clamps, so a term shorter than the literal compares unequal rather than failing.
      return t.substr(0, literal.size()) == literal;
    case PatternKind::Suffix:
      return ends_with(t, literal);
    case PatternKind::Contains:
      return t.find(literal) != std::string_view::npos;
  }
  return false;
}

bool TermPattern::crosses_cut(std::string_view stored, std::string_view folded) const {
  if (kind == PatternKind::Exact || kind == PatternKind::Prefix) return false;
  if (!may_be_cut_piece(stored)) return false;
  // Proper prefixes of the literal at character boundaries: the first character, the
  // first two, ..., all but the last.
  for (size_t at = 1; at < literal.size(); ++at) {
    // Cutting only at character starts keeps half a character from counting as a partial match.
    // For the literal C3 A9 61, position 1 is skipped and position 2 tests C3 A9. A one-character
    // literal has no proper prefix and never crosses.
    if ((static_cast<unsigned char>(literal[at]) & 0xC0) == 0x80) continue;  // inside a character
    if (ends_with(folded, literal.substr(0, at))) return true;
  }
  return false;
}

// The cap is tested before storing, so over_cap means that one more item was offered than fits:
// with cap 2, two items leave it false and the third sets it. Term mode does not record
// `uncertain`; only value mode keeps the two kinds apart.
bool Collected::admit(std::string_view term, const DictEntry& value, bool uncertain, bool value_mode, size_t cap) {
  if (size() >= cap) {
    over_cap = true;
    return false;
  }
  if (value_mode) (uncertain ? recheck_values : sure_values).push_back(value);
  else terms.emplace_back(term);
  return true;
}

// `admitted` is a running total, not an increment. The first item takes 65536 bytes, which cover
// 4096 items, and item 4097 takes the next step. The counters move only after a successful grow,
// so charged_ always equals what the destructor must give back.
Result<void, FtsError> charge_admitted(ValueCharge* charge, uint64_t admitted) {
  if (!charge || !charge->budget_) return {};
  while (charge->covered_ < admitted) {
    auto r = charge->budget_->try_grow(kChargeStepBytes);
    if (!r) return unexpected(FtsError::over_budget(fmt::format("exact ILIKE {}, {}", "term values", r.error().to_string())));
    charge->charged_ += kChargeStepBytes;
    charge->covered_ += kChargeStepItems;
  }
  return {};
}

// Only these two characters are replaced, since they are the non-ASCII ones that case-insensitive
// matching equates with ASCII s and k. Other letters, capitals included, pass through unchanged.
// The result can be shorter than the term, so byte offsets do not carry over.
std::string fold_term(std::string_view term) {
  // U+017F is C5 BF, U+212A is E2 84 AA.
  if (term.find("\xC5\xBF") == std::string_view::npos && term.find("\xE2\x84\xAA") == std::string_view::npos)
    return std::string(term);
  std::string out;
  out.reserve(term.size());
  for (size_t i = 0; i < term.size();) {
    if (term.compare(i, 2, "\xC5\xBF") == 0) {
      out += 's';
      i += 2;
    } else if (term.compare(i, 3, "\xE2\x84\xAA") == 0) {
      out += 'k';
      i += 3;
    } else {
      out += term[i++];
    }
  }
  return out;
}

Result<std::vector<std::string>, FtsError> collect_terms_with_prefix(const Bytes& dict_bytes, std::string_view column,
                                                                     std::string_view prefix) {
  KORVEL_TRY_ASSIGN(auto dict, FtsReader::open_dict(dict_bytes));
  const std::string key = utils::terms::make_key(column, prefix);
  // A key is the column name, one separator byte, then the term: for a column named "body" the
  // term starts at byte 5.
  const size_t cut = column.size() + 1;
  std::vector<std::string> out;
  auto r = dict.for_each_prefix(key, [&](std::string_view k, const DictEntry&) {
    out.emplace_back(k.substr(cut));
    return Visit::Continue;
  });
  if (!r) return unexpected(dict_error(r.error()));
  return out;
}

Result<WalkResult, FtsError> walk_dictionary(const Bytes& dict_bytes, std::string_view column,
                                             const std::vector<OwnedPattern>& patterns,
                                             const std::vector<uint8_t>& modes, bool insensitive, size_t cap,
                                             bool scan, bool value_mode, std::optional<ValueCharge> charge) {
  // Every failure returns before `charge` is handed back, which releases it.
  KORVEL_TRY_ASSIGN(auto dict, FtsReader::open_dict(dict_bytes));
  WalkResult out;
  out.collected.resize(patterns.size());
  // Counts admissions over all patterns together, because they share one charge; a term admitted
  // for two patterns counts twice.
  uint64_t admitted = 0;
  bool bad_key = false;
  std::optional<FtsError> failed;
  ValueCharge* ch = charge ? &*charge : nullptr;
  const std::string col_prefix = utils::terms::make_key(column, "");
  const size_t cut = col_prefix.size();

  // A pattern without a mode keeps an empty result, as does a scan pattern when `scan` is false.
  const size_t n = std::min(patterns.size(), modes.size());
  for (size_t j = 0; j < n && !failed && !bad_key; ++j) {
    if (modes[j] != kWalkPrefix) continue;
    const std::string key = utils::terms::make_key(column, patterns[j].literal);
    // This walk goes by the literal's bytes alone: neither the pattern's kind nor `insensitive` is
    // consulted, and nothing it admits is uncertain. Reaching the cap ends this pattern's walk
    // only, and the next pattern still runs.
    auto r = dict.for_each_prefix(key, [&](std::string_view k, const DictEntry& v) {
      const std::string_view term = k.substr(cut);
      if (!utils::valid_utf8(term)) {
        bad_key = true;
        return Visit::Stop;
      }
      if (!out.collected[j].admit(term, v, false, value_mode, cap)) return Visit::Stop;
      ++admitted;
      if (auto c = charge_admitted(ch, admitted); !c) {
        failed = std::move(c.error());
        return Visit::Stop;
      }
      return Visit::Continue;
    });
    if (!r && !failed && !bad_key) failed = dict_error(r.error());
  }

  std::vector<size_t> listed;
  if (scan)
    for (size_t j = 0; j < n; ++j)
      if (modes[j] == kWalkScan) listed.push_back(j);
  if (!listed.empty() && !failed && !bad_key) {
    auto r = dict.for_each_prefix(col_prefix, [&](std::string_view k, const DictEntry& v) {
      const std::string_view term = k.substr(cut);
      // One call both validates the term and yields the character count that the cut test below
      // needs.
      const auto chars = utils::utf8_chars(term);
      if (!chars) {
        bad_key = true;
        return Visit::Stop;
      }
      const std::string folded = insensitive ? fold_term(term) : std::string();
      const std::string_view f = insensitive ? std::string_view(folded) : term;
      const bool has_dot_above = term.find(kDotAbove) != std::string_view::npos;
      // `i` advances only past a pattern that stays listed. Erasing a full one moves its successor
      // into the same slot, so the `continue` must skip the increment or that successor would miss
      // this term.
      for (size_t i = 0; i < listed.size();) {
        const size_t j = listed[i];
        const TermPattern p = patterns[j].view();
        bool offer = false, uncertain = false;
        // A literal ending in i can match just the i of an i plus U+0307 pair. Such a match is
        // uncertain if the term holds that mark, or if it is 255 characters long and the mark may
        // open the next piece.
        if (p.matches(f)) {
          offer = true;
          uncertain = insensitive && !p.literal.empty() && p.literal.back() == 'i' &&
                      (has_dot_above ||
                       (term.size() >= kCutChars && *chars == kCutChars));
        } else if (p.crosses_cut(term, f)) {
          offer = uncertain = true;
        } else if (insensitive && has_dot_above) {
          // The text may have held a dotted capital I, which an engine lowering one
          // character at a time reads as a plain i: only the text decides.
          const std::string undotted = without_dot_above(f);
          // The literal "ix" misses i, U+0307, x but matches once the mark is removed. The cut
          // test still receives the original term, because its length is counted in stored
          // characters.
          offer = uncertain = p.matches(undotted) || p.crosses_cut(term, undotted);
        }
        if (offer) {
          if (!out.collected[j].admit(term, v, uncertain, value_mode, cap)) {
            listed.erase(listed.begin() + static_cast<ptrdiff_t>(i));
            continue;
          }
          ++admitted;
        }
        ++i;
      }
      // Charged once per visited term, after all patterns have seen it, so the items of one term
      // may briefly precede their cover.
      if (auto c = charge_admitted(ch, admitted); !c) {
        failed = std::move(c.error());
        return Visit::Stop;
      }
      // Once every listed pattern is full, the rest of the column cannot change the result.
      return listed.empty() ? Visit::Stop : Visit::Continue;
    });
    if (!r && !failed && !bad_key) failed = dict_error(r.error());
  }
  if (bad_key) return unexpected(FtsError::malformed("fts dictionary key is not UTF-8"));
  if (failed) return unexpected(std::move(*failed));
  // The charge moves out only on success. Whoever keeps the collected values must keep it too,
  // since destroying it returns the bytes to the budget.
  out.charge = std::move(charge);
  return out;
}

Result<std::vector<std::string>, FtsError> iter_terms_with_prefix(const FtsReader& reader, std::string_view column,
                                                                  std::string_view prefix) {
  if (!reader.column_ids.contains(std::string(column))) return std::vector<std::string>{};
  KORVEL_TRY_ASSIGN(Bytes dict, reader.dict_bytes());
  return collect_terms_with_prefix(dict, column, prefix);
}

Result<std::vector<std::string>, FtsError> terms_with_prefix(const FtsReader& reader, std::string_view column,
                                                             std::string_view prefix, runtime_bridge::CpuPool* pool) {
  if (!reader.column_ids.contains(std::string(column))) return std::vector<std::string>{};
  KORVEL_TRY_ASSIGN(Bytes dict, reader.dict_bytes());
  return on_pool<std::vector<std::string>>(pool, "prefix expansion",
                                           [&] { return collect_terms_with_prefix(dict, column, prefix); });
}

Result<PrefixExpansion, FtsError> expand_prefix(const FtsReader& reader, std::string_view column,
                                                std::string_view prefix, size_t keep_terms,
                                                const std::shared_ptr<memory::ConnectionMemoryBudget>& budget,
                                                runtime_bridge::CpuPool* pool) {
  if (!reader.column_ids.contains(std::string(column))) return PrefixExpansion{};
  KORVEL_TRY_ASSIGN(Bytes dict_bytes, reader.dict_bytes());
  return on_pool<PrefixExpansion>(pool, "prefix expansion", [&]() -> Result<PrefixExpansion, FtsError> {
    KORVEL_TRY_ASSIGN(auto dict, FtsReader::open_dict(dict_bytes));
    const std::string key = utils::terms::make_key(column, prefix);
    const size_t cut = column.size() + 1;
    PrefixExpansion out;
    std::optional<FtsError> refused;
    auto r = dict.for_each_prefix(key, [&](std::string_view k, const DictEntry& v) {
      // Tested before the push, so room is reserved ahead of values 1, 4097, 8193 and so on: 5000
      // values hold two reservations.
      if (budget && out.values.size() % kChargeStepItems == 0) {
        auto held = budget->try_reserve(kChargeStepItems * sizeof(DictEntry));
        if (!held) {
          refused = FtsError::over_budget(fmt::format("prefix search {}, {}", "term values", held.error().to_string()));
          return Visit::Stop;
        }
        out.holds.push_back(std::move(*held));
      }
      // With keep_terms 2, the third value drops both stored terms. Swapping with a fresh vector
      // frees the capacity, which clear() would keep. The value count only grows, so no term is
      // added afterwards.
      out.values.push_back(v);
      // Terms of a short expansion stay within one step of the values' charge.
      if (out.values.size() <= keep_terms) out.terms.emplace_back(k.substr(cut));
      else if (!out.terms.empty()) std::vector<std::string>().swap(out.terms);
      return Visit::Continue;
    });
    if (!r) return unexpected(dict_error(r.error()));
    // Stopping on a refusal need not make the walk itself fail, so it is checked separately.
    // Returning here drops `out` and with it the reservations already made.
    if (refused) return unexpected(std::move(*refused));
    return out;
  });
}

Result<std::vector<Collected>, FtsError> expand_terms(const Bytes& dict_bytes, const FtsReader& reader,
                                                      uint32_t column_id, const std::vector<OwnedPattern>& patterns,
                                                      const std::vector<uint8_t>& modes, bool insensitive, bool scan,
                                                      size_t cap, runtime_bridge::CpuPool* pool) {
  if (column_id >= reader.columns.size()) return unexpected(FtsError::invariant("column id below the column count"));
  const std::string& column = reader.columns[column_id].name;
  return on_pool<std::vector<Collected>>(pool, "like expansion", [&]() -> Result<std::vector<Collected>, FtsError> {
    // Runs in term mode with no charge, so the cap is the only limit on what each pattern
    // collects.
    KORVEL_TRY_ASSIGN(auto w, walk_dictionary(dict_bytes, column, patterns, modes, insensitive, cap, scan, false,
                                              std::nullopt));
    return std::move(w.collected);
  });
}

}  // namespace korvel::superfile::fts::reader
