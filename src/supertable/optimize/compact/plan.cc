/*
 * Chooses which superfiles to merge, working from entry metadata alone. build_candidates reduces
 * each listed entry to sizes, deleted rows, seal state and a must_rewrite flag, which
 * unconverted_columns decides from the stored column types. select then groups those by partition
 * key, sorts each group and packs it greedily into jobs bounded by live and input bytes. The two
 * share no state, so select depends only on its arguments.
 */
#include "supertable/optimize/compact/plan.h"

#include <arrow/type.h>

#include <algorithm>
#include <limits>
#include <set>
#include <string_view>

#include "supertable/schema/physical.h"
#include "utils/int128.h"

namespace korvel::supertable::optimize::compact::plan {

namespace {

// From 2^44 MiB up the product would reach 2^64, so the result sticks at the largest value.
uint64_t mib_to_bytes(uint64_t mib) {
  if (mib >= (uint64_t{1} << 44)) return std::numeric_limits<uint64_t>::max();
  return mib * 1048576;
}

// 1000 bytes with 3 of 10 rows deleted count as 700. Deleted rows are clamped to rows, and the
// 128-bit product can't overflow.
uint64_t live_bytes_of(const SuperfileStats& c) {
  if (c.rows == 0) return 0;
  const uint64_t live = c.rows - std::min(c.deleted_rows, c.rows);
  return static_cast<uint64_t>(UInt128(c.size_bytes) * live / c.rows);
}

// Vector lists match on length alone; their element field is not compared.
bool same_type(const arrow::DataType& stored, const arrow::DataType& current, schema::PhysicalKind kind) {
  if (kind == schema::PhysicalKind::Vector && stored.id() == arrow::Type::FIXED_SIZE_LIST &&
      current.id() == arrow::Type::FIXED_SIZE_LIST)
    return static_cast<const arrow::FixedSizeListType&>(stored).list_size() ==
           static_cast<const arrow::FixedSizeListType&>(current).list_size();
  return stored.Equals(current);
}

// True when a precedes b: more deleted first, then smaller, then lower id.
bool before(const SuperfileStats* a, const SuperfileStats* b) {
  // Deleted shares are compared by cross-multiplying, without rounding: 1 of 4 against 1 of 10
  // gives 10 > 4, so the first precedes.
  const UInt128 l = UInt128(a->deleted_rows) * std::max<uint64_t>(b->rows, 1);
  const UInt128 r = UInt128(b->deleted_rows) * std::max<uint64_t>(a->rows, 1);
  if (l != r) return l > r;
  if (a->size_bytes != b->size_bytes) return a->size_bytes < b->size_bytes;
  return a->superfile_id.value.bytes < b->superfile_id.value.bytes;
}

struct PendingJob {
  std::vector<manifest::SuperfileId> ids;
  uint64_t live_bytes = 0;
  uint64_t input_bytes = 0;
  bool must_rewrite = false;

  void start(const SuperfileStats& c) {
    ids = {c.superfile_id};
    live_bytes = live_bytes_of(c);
    input_bytes = c.size_bytes;
    must_rewrite = c.must_rewrite;
  }
  void add(const SuperfileStats& c) {
    ids.push_back(c.superfile_id);
    live_bytes += live_bytes_of(c);
    input_bytes += c.size_bytes;
    must_rewrite = must_rewrite || c.must_rewrite;
  }
  // Appends the job when it pays off, then clears it.
  void emit(std::string_view key, uint64_t fill, uint64_t floor, std::vector<CompactionJob>& out) {
    // A lone superfile pays only when it must be rewritten; two or more also pay by count or by
    // live bytes.
    const size_t n = ids.size();
    const bool pays = n == 1 ? must_rewrite : n >= 2 && (n >= floor || live_bytes >= fill || must_rewrite);
    if (pays) out.push_back(CompactionJob{std::string(key), std::move(ids), live_bytes});
    *this = PendingJob{};
  }
};

}  // namespace

std::vector<uint32_t> unconverted_columns(const manifest::SuperfileEntry& entry, const schema::TableSchema& schema,
                                          const std::string& id_column) {
  std::vector<uint32_t> out;
  // Without recorded types, a column counts as unconverted while the schema marks it as
  // converting.
  if (!entry.physical_schema) {
    for (const auto& f : schema.fields)
      if (f.converting_from) out.push_back(f.id.value);
    return out;
  }
  const auto map = schema::FileSchemaMap::make(schema, id_column, *entry.physical_schema);
  for (const auto& r : map.columns) {
    if (!r.physical || !r.physical->data_type || !r.data_type) continue;
    if (r.physical->kind == schema::PhysicalKind::FtsIndexOnly) continue;  // nothing stored
    if (!same_type(*r.physical->data_type, *r.data_type, r.physical->kind)) out.push_back(r.id.value);
  }
  return out;
}

std::vector<SuperfileStats> build_candidates(const CandidateInputs& in) {
  std::vector<SuperfileStats> out;
  std::set<manifest::SuperfileId> seen;
  for (const auto& e : *in.entries) {
    // A superfile listed twice counts once, by its first entry.
    if (!seen.insert(e->superfile_id).second) continue;
    SuperfileStats c;
    c.partition_key = e->partition_key;
    c.superfile_id = e->superfile_id;
    c.size_bytes = e->subsection_offsets ? e->subsection_offsets->total_size : 0;
    c.rows = e->n_docs;
    c.birth_version = e->birth_version;
    c.id_min = e->id_min;
    if (in.tombstones) {
      auto it = in.tombstones->find(e->superfile_id);
      if (it != in.tombstones->end()) {
        if (it->second.deleted) c.deleted_rows = it->second.deleted->cardinality();
        if (it->second.seal) {
          // A seal stamped ahead of this clock gets age zero and counts as live; at exactly the
          // timeout it is stale.
          const auto age = std::max(in.now - it->second.seal->sealed_at, wal::SealClock::duration::zero());
          c.live_seal = age < in.stale_seal_timeout;
          if (c.live_seal) c.seal_stale_at = it->second.seal->sealed_at + in.stale_seal_timeout;
        }
      }
    }
    c.must_rewrite = in.schema && !unconverted_columns(*e, *in.schema, in.id_column).empty();
    out.push_back(std::move(c));
  }
  return out;
}

std::vector<CompactionJob> select(const std::vector<SuperfileStats>& candidates, const CompactionSettings& settings) {
  const uint64_t target = mib_to_bytes(settings.target_superfile_size_mb);
  const uint64_t fill =
      static_cast<uint64_t>(UInt128(target) * std::min<uint64_t>(settings.min_fill_percent, 100) / 100);
  const uint64_t floor = std::max<uint64_t>(settings.min_superfiles_for_merge, 2);
  const uint64_t cap = mib_to_bytes(settings.max_memory_mb);

  // The views point into candidates, which outlives them; the ordered keys make the order of jobs
  // repeatable.
  std::map<std::string_view, std::vector<const SuperfileStats*>> groups;
  for (const auto& c : candidates) groups[c.partition_key].push_back(&c);

  std::vector<CompactionJob> jobs;
  for (auto& [key, members] : groups) {
    std::vector<const SuperfileStats*> kept;
    // A live seal bars a superfile even when it must be rewritten. Without one, reaching the
    // target size bars it unless it must be rewritten.
    for (const auto* c : members)
      if (!c->live_seal && (c->size_bytes < target || c->must_rewrite)) kept.push_back(c);
    if (kept.size() >= 2) std::stable_sort(kept.begin(), kept.end(), before);
    PendingJob pending;
    for (const auto* c : kept) {
      // With a target of 100, live sizes 60, 30 and 20 pack as 60 + 30; adding 20 would give 110,
      // so it starts the next job.
      const bool over_target = UInt128(pending.live_bytes) + live_bytes_of(*c) > target;
      const bool over_cap = UInt128(pending.input_bytes) + c->size_bytes > cap;
      // An empty job accepts any candidate, even one above both limits.
      if (!pending.ids.empty() && (over_target || over_cap)) {
        pending.emit(key, fill, floor, jobs);
        pending.start(*c);
      } else if (pending.ids.empty()) {
        pending.start(*c);
      } else {
        pending.add(*c);
      }
    }
    pending.emit(key, fill, floor, jobs);
  }
  return jobs;
}

}  // namespace korvel::supertable::optimize::compact::plan
