#include "supertable/query/fts/plan_cache.h"

#include <algorithm>
#include <mutex>
#include <vector>

namespace korvel::supertable::query::fts {

namespace {

// Length-prefixed, so that no term's bytes can run into the next field.
void put(std::string& out, std::string_view s) {
  out += std::to_string(s.size());
  out += ':';
  out += s;
}

void put_terms(std::string& out, char tag, const std::vector<std::string>& terms) {
  out += tag;
  out += std::to_string(terms.size());
  for (const auto& t : terms) put(out, t);
}

void put_phrases(std::string& out, char tag, const std::vector<Phrase>& phrases) {
  out += tag;
  out += std::to_string(phrases.size());
  for (const auto& p : phrases) {
    put_terms(out, 'p', p.terms);
    for (uint32_t o : p.offsets) {
      out += std::to_string(o);
      out += ',';
    }
  }
}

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
  std::string out;
  put(out, column);
  out += or_mode ? 'o' : 'a';
  out += custom_bm25 ? 'c' : 'd';
  put_terms(out, 'm', clauses->must_terms);
  put_terms(out, 's', clauses->should_terms);
  put_terms(out, 'n', clauses->must_not_terms);
  put_phrases(out, 'M', clauses->must_phrases);
  put_phrases(out, 'S', clauses->should_phrases);
  put_phrases(out, 'N', clauses->must_not_phrases);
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
