#include "supertable/query/fts/plan_cache.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <mutex>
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

struct SnapshotPlans {
  std::weak_ptr<const manifest::ManifestSnapshot> snapshot;
  const manifest::ManifestSnapshot* address = nullptr;
  std::unordered_map<std::string, PlanPtr> plans;
};

struct Cache {
  std::mutex mu;
  std::vector<SnapshotPlans> recent;  // most recently added last
};

Cache& cache() {
  static Cache* c = new Cache;  // never destroyed: queries may run during exit
  return *c;
}

// The entry of a live snapshot at this address; stale entries (their snapshot gone) are
// dropped on the way, since the address may be reused by a new snapshot.
SnapshotPlans* entry_of(Cache& c, const manifest::SnapshotPtr& snapshot) {
  std::erase_if(c.recent, [](const SnapshotPlans& s) { return s.snapshot.expired(); });
  for (auto& s : c.recent)
    if (s.address == snapshot.get()) return &s;
  return nullptr;
}

}  // namespace

std::string PlanKey::encode() const {
  const ClauseLists& c = *clauses;
  std::string out(kDigits + 1 + column.size() + 2 + terms_bound(c.must_terms) + terms_bound(c.should_terms) +
                      terms_bound(c.must_not_terms) + phrases_bound(c.must_phrases) + phrases_bound(c.should_phrases) +
                      phrases_bound(c.must_not_phrases),
                  '\0');
  KeyWriter w{out.data()};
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

PlanPtr find_plan(const manifest::SnapshotPtr& snapshot, const std::string& key) {
  if (!snapshot) return nullptr;
  auto& c = cache();
  std::lock_guard l(c.mu);
  SnapshotPlans* s = entry_of(c, snapshot);
  if (!s) return nullptr;
  auto it = s->plans.find(key);
  return it == s->plans.end() ? nullptr : it->second;
}

void keep_plan(const manifest::SnapshotPtr& snapshot, const std::string& key, PlanPtr plan) {
  if (!snapshot || !plan) return;
  auto& c = cache();
  std::lock_guard l(c.mu);
  SnapshotPlans* s = entry_of(c, snapshot);
  if (!s) {
    if (c.recent.size() >= kPlanSnapshots) c.recent.erase(c.recent.begin());
    s = &c.recent.emplace_back(SnapshotPlans{snapshot, snapshot.get(), {}});
  }
  if (s->plans.size() >= kPlansPerSnapshot) s->plans.clear();
  s->plans.insert_or_assign(key, std::move(plan));
}

}  // namespace korvel::supertable::query::fts
