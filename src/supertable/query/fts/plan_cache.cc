#include "supertable/query/fts/plan_cache.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <vector>

namespace korvel::supertable::query::fts {

namespace {

// The key is written on every call: into one buffer sized by an upper bound of its
// length, with no string per number and no growth on the way.
constexpr size_t kDigits = 20;  // of any size_t

size_t terms_bound(const std::vector<std::string>& terms) {
  size_t n = 1 + kDigits;
  for (const auto& t : terms) n += kDigits + 1 + t.size();
  return n;
}

size_t phrases_bound(const std::vector<Phrase>& phrases) {
  size_t n = 1 + kDigits;
  for (const auto& p : phrases) n += terms_bound(p.terms) + (kDigits + 1) * p.offsets.size();
  return n;
}

struct KeyWriter {
  char* at;
  void byte(char c) { *at++ = c; }
  void number(size_t n) { at = std::to_chars(at, at + kDigits, n).ptr; }
  // Length-prefixed, so that no term's bytes can run into the next field.
  void text(std::string_view s) {
    number(s.size());
    byte(':');
    std::memcpy(at, s.data(), s.size());
    at += s.size();
  }
  void terms(char tag, const std::vector<std::string>& terms) {
    byte(tag);
    number(terms.size());
    for (const auto& t : terms) text(t);
  }
  void phrases(char tag, const std::vector<Phrase>& phrases) {
    byte(tag);
    number(phrases.size());
    for (const auto& p : phrases) {
      terms('p', p.terms);
      for (uint32_t o : p.offsets) {
        number(o);
        byte(',');
      }
    }
  }
};

// Tells BM25 plans apart from any other kind of plan the handle keeps.
constexpr char kBm25Tag = 'B';

}  // namespace

std::string PlanKey::encode() const {
  const ClauseLists& c = *clauses;
  std::string out(1 + kDigits + 1 + column.size() + 2 + terms_bound(c.must_terms) + terms_bound(c.should_terms) +
                      terms_bound(c.must_not_terms) + phrases_bound(c.must_phrases) + phrases_bound(c.should_phrases) +
                      phrases_bound(c.must_not_phrases),
                  '\0');
  KeyWriter w{out.data()};
  w.byte(kBm25Tag);
  w.text(column);
  w.byte(or_mode ? 'o' : 'a');
  w.byte(custom_bm25 ? 'c' : 'd');
  w.terms('m', c.must_terms);
  w.terms('s', c.should_terms);
  w.terms('n', c.must_not_terms);
  w.phrases('M', c.must_phrases);
  w.phrases('S', c.should_phrases);
  w.phrases('N', c.must_not_phrases);
  out.resize(static_cast<size_t>(w.at - out.data()));
  return out;
}

PlanPtr find_plan(const table::SupertableReader& reader, const std::string& key) {
  if (!reader.handle()) return nullptr;
  // Only this file keeps plans under the BM25 tag, and each is a Bm25Plan.
  return std::static_pointer_cast<const Bm25Plan>(reader.handle()->plan_cache().find(reader.snapshot(), key));
}

void keep_plan(const table::SupertableReader& reader, const std::string& key, PlanPtr plan) {
  if (reader.handle()) reader.handle()->plan_cache().keep(reader.snapshot(), key, std::move(plan));
}

std::shared_ptr<superfile::fts::reader::LayoutBudget> layout_budget(const table::SupertableReader& reader) {
  return reader.handle() ? reader.handle()->plan_cache().layouts() : nullptr;
}

}  // namespace korvel::supertable::query::fts
