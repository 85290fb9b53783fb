#include "supertable/query/vector/resident_serving.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

#include "config/config.h"
#include "runtime_bridge.h"
#include "superfile/vector/hnsw.h"
#include "supertable/query/vector/cell_selection.h"
#include "utils/log.h"
#include "utils/int128.h"

namespace korvel::supertable::query::vector {

namespace {

namespace sv = superfile::vector;
using slow_vector_state::ResidentVectorIndex;
using slow_vector_state::SlowVectorStateError;
using Slot = options::ResidentIndexSlot;
using Clock = std::chrono::steady_clock;

constexpr std::chrono::milliseconds kFirstBackoff{1000};
constexpr std::chrono::milliseconds kMaxBackoff{300000};

uint8_t plane_code(config::VectorHnswPlane p) {
  switch (p) {
    case config::VectorHnswPlane::Sq16: return 0;
    case config::VectorHnswPlane::Sq8: return 1;
    case config::VectorHnswPlane::Sq4: return 2;
    case config::VectorHnswPlane::Sq4Residual: return 3;
  }
  return 1;
}

// Under the slot lock: the held index when it is the blob's, else none.
std::shared_ptr<const ResidentVectorIndex> held(const Slot& s, const std::string& uri) {
  auto idx = std::static_pointer_cast<const ResidentVectorIndex>(s.index);
  return idx && idx->uri == uri ? idx : nullptr;
}

// Under the slot lock: whether the blob is known broken, or its storage failed too
// recently to try again.
bool refused(const Slot& s, const std::string& uri) {
  auto it = s.failures.find(uri);
  if (it == s.failures.end()) return false;
  return it->second.permanent || Clock::now() < it->second.retry_at;
}

void remember_failure(Slot& s, const std::string& uri, const SlowVectorStateError& e) {
  auto& f = s.failures[uri];
  if (e.kind() != SlowVectorStateError::Kind::Storage) {
    f.permanent = true;  // the same bytes would fail the same way
    return;
  }
  f.backoff = f.backoff.count() == 0 ? kFirstBackoff : std::min(f.backoff * 2, kMaxBackoff);
  f.retry_at = Clock::now() + f.backoff;
}

Hits to_hits(const std::vector<std::pair<uint32_t, float>>& found, const std::vector<UInt128>& ids, bool cosine) {
  Hits out;
  out.reserve(found.size());
  for (auto [node, score] : found) {
    if (node >= ids.size()) continue;
    SuperfileHit h;
    h.stable_id = static_cast<StableId>(ids[node]);
    h.local_doc_id = 0;
    // The resident scorers give the negated inner product under cosine.
    h.score = cosine ? score + 1.0f : score;
    out.push_back(h);
  }
  return out;
}

// Failures are remembered per reference: the same key under another digest is another
// blob as far as the check is concerned.
std::string failure_key(const manifest::list::RoutingRef& ref) {
  return ref.uri + '\0' + std::string(ref.content_hash.bytes.begin(), ref.content_hash.bytes.end());
}

Metric built_metric(const sv::HnswIndex& g) { return g.rerank.ruler() ? g.rerank.metric() : Metric::Cosine; }

using Outcome = IndexOutcome<Hits>;

// Walk scratch (a stamp per graph node and the walk's heaps), lent to one walk at a time.
// Walks run on their callers' threads, where a scratch per thread would stay with every
// application thread that ever searched; the shelf keeps only as many as walks ran at
// once, which the reader pools' slots bound. Owned by the process; a scratch holds
// nothing a later walk reads (each walk starts a stamp of its own), so nothing
// invalidates it.
class ScratchShelf {
 public:
  struct Lease {
    ScratchShelf* shelf;
    std::unique_ptr<sv::SearchScratch> scratch;
    Lease(ScratchShelf& s) : shelf(&s), scratch(s.take()) {}
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease() { shelf->put(std::move(scratch)); }
  };

 private:
  std::unique_ptr<sv::SearchScratch> take() {
    std::lock_guard l(mu_);
    if (free_.empty()) return std::make_unique<sv::SearchScratch>();
    auto s = std::move(free_.back());
    free_.pop_back();
    return s;
  }
  void put(std::unique_ptr<sv::SearchScratch> s) {
    std::lock_guard l(mu_);
    free_.push_back(std::move(s));
  }
  std::mutex mu_;
  std::vector<std::unique_ptr<sv::SearchScratch>> free_;
};

ScratchShelf& walk_scratch_shelf() {
  static auto* shelf = new ScratchShelf();  // lives for the process, like the pools
  return *shelf;
}

}  // namespace

std::shared_ptr<const ResidentVectorIndex> resident_vector_index(const table::SupertableReader& reader) {
  const auto& snap = *reader.snapshot();
  const auto& options = snap.superfile_list().options;
  if (!options || !options->resident_index) return nullptr;
  Slot& slot = *options->resident_index;
  const auto& m = snap.manifest();
  if (!m || !m->slow_vector_state_graphs) {
    std::lock_guard l(slot.slot);
    slot.index.reset();  // a withdrawn index frees its memory
    return nullptr;
  }
  const auto ref = *m->slow_vector_state_graphs;
  if (!options->storage) return nullptr;
  {
    std::lock_guard l(slot.slot);
    if (auto idx = held(slot, ref.uri)) return idx;
    if (refused(slot, failure_key(ref))) return nullptr;
  }
  std::lock_guard hydrating(slot.hydrate);
  {
    std::lock_guard l(slot.slot);
    if (auto idx = held(slot, ref.uri)) return idx;
    if (refused(slot, failure_key(ref))) return nullptr;
  }
  auto got = slow_vector_state::hydrate_resident_index(*options->storage, ref,
                                                       plane_code(options->vector_settings.hnsw_plane));
  std::lock_guard l(slot.slot);
  if (!got) {
    log::warn("korvel::supertable::query::vector",
              fmt::format("hnsw graph sections {} unavailable ({}); falling back to the ivf scan", ref.uri,
                          got.error().to_string()));
    remember_failure(slot, failure_key(ref), got.error());
    return nullptr;
  }
  slot.failures.erase(failure_key(ref));
  slot.index = *got;
  return *got;
}

uint64_t hnsw_search_width(std::optional<uint64_t> probe, uint64_t configured,
                           std::span<const std::pair<uint32_t, uint32_t>> ef_by_k, uint64_t default_ef, size_t k,
                           uint64_t w) {
  uint64_t ef = default_ef;
  if (probe && *probe != 0) {
    ef = *probe;
  } else if (configured != 0) {
    ef = configured;
  } else if (!ef_by_k.empty()) {
    ef = ef_by_k.back().second;
    for (auto [ki, efi] : ef_by_k)
      if (ki >= k) {
        ef = efi;
        break;
      }
  }
  return std::max(ef, w);
}

Result<Outcome, QueryError> hnsw_search(const table::SupertableReader& reader, std::string_view column,
                                        std::span<const float> query, size_t k, std::optional<uint64_t> probe) {
  if (k == 0) return Outcome::ready({});
  auto idx = resident_vector_index(reader);
  if (!idx) return Outcome::unavailable(IndexUnavailable::no_resident_index());
  const auto* g = idx->index ? std::get_if<sv::HnswIndex>(&*idx->index) : nullptr;
  if (!g) return Outcome::unavailable(IndexUnavailable::wrong_kind("hnsw"));
  if (g->column != column) return Outcome::unavailable(IndexUnavailable::wrong_column(g->column, std::string(column)));
  if (g->dim != query.size()) return Outcome::unavailable(IndexUnavailable::dim_mismatch(g->dim, query.size()));
  if (g->ids.empty()) return Outcome::unavailable(IndexUnavailable::empty_index());
  const Metric built = built_metric(*g);
  const auto configs = reader.snapshot()->vector_configs();
  if (auto declared = column_metric(configs, column); declared && *declared != built)
    return Outcome::unavailable(IndexUnavailable::metric_mismatch(std::string(column), built, *declared));

  const auto& settings = options::vector_settings_of(reader.snapshot()->superfile_list().options.get());
  const uint64_t w = replica_fetch_width(k, settings.drain_replica_target_factor);
  const uint64_t ef = hnsw_search_width(probe, settings.hnsw_ef_search, g->ef_by_k, g->ef, k, w);
  const uint64_t refine = settings.hnsw_refine_k;
  std::vector<float> q(query.begin(), query.end());
  auto* pool = reader.snapshot()->superfile_list().options->reader_pool;
  // A walk takes well under a millisecond: it runs on the caller's thread within the
  // pool's bound, where a hand-off to a pool thread and back costs two wake-ups and
  // moves the query to a core whose caches hold none of it.
  auto job = runtime_bridge::run_in_pool(pool, "hnsw serving walk: reader pool dropped result",
                                         [idx, g, q = std::move(q), w, ef, refine, built]() -> sv::VResult<Hits> {
    std::vector<std::pair<uint32_t, float>> found;
    ScratchShelf::Lease lease(walk_scratch_shelf());
    if (built == Metric::Cosine && g->sq4) {
      KORVEL_TRY_ASSIGN(found, g->search_walk_refine(*g->sq4, q, w, ef, refine, lease.scratch.get()));
    } else if (built == Metric::Cosine && !g->sq8_plane.empty()) {
      KORVEL_TRY_ASSIGN(found, g->search_sq8_refine(q, w, ef, refine, lease.scratch.get()));
    } else {
      found = g->graph.search_scratch(g->rerank, q, w, ef, *lease.scratch);
    }
    return to_hits(found, g->ids, built == Metric::Cosine);
  });
  if (!job) return unexpected(QueryError::internal(job.error().to_string()));
  if (!*job) return unexpected(QueryError::internal("hnsw serving walk: " + job->error().to_string()));
  std::vector<Hits> lists;
  lists.push_back(std::move(**job));
  return Outcome::ready(top_k_ascending(std::move(lists), k));
}

Result<Outcome, QueryError> flat_search(const table::SupertableReader& reader, std::string_view column,
                                        std::span<const float> query, size_t k) {
  if (k == 0) return Outcome::ready({});
  auto idx = resident_vector_index(reader);
  if (!idx) return Outcome::unavailable(IndexUnavailable::no_resident_index());
  const auto* f = idx->index ? std::get_if<sv::Sq4FlatIndex>(&*idx->index) : nullptr;
  if (!f) return Outcome::unavailable(IndexUnavailable::wrong_kind("flat"));
  if (f->column() != column)
    return Outcome::unavailable(IndexUnavailable::wrong_column(f->column(), std::string(column)));
  if (f->dim() != query.size()) return Outcome::unavailable(IndexUnavailable::dim_mismatch(f->dim(), query.size()));
  if (f->n() == 0) return Outcome::unavailable(IndexUnavailable::empty_index());
  if (auto why = metric_supported(*reader.snapshot(), column)) return Outcome::unavailable(std::move(*why));

  const auto& settings = options::vector_settings_of(reader.snapshot()->superfile_list().options.get());
  const uint64_t w = replica_fetch_width(k, settings.drain_replica_target_factor);
  std::vector<float> q(query.begin(), query.end());
  auto* pool = reader.snapshot()->superfile_list().options->reader_pool;
  auto job = runtime_bridge::run_on_pool(pool, "flat serving scan: reader pool dropped result",
                                         [idx, f, q = std::move(q), w]() -> sv::VResult<Hits> {
    KORVEL_TRY_ASSIGN(auto found, f->search(q, w));
    return to_hits(found, f->ids(), true);
  });
  if (!job) return unexpected(QueryError::internal(job.error().to_string()));
  if (!*job) return unexpected(QueryError::internal("flat serving scan: " + job->error().to_string()));
  std::vector<Hits> lists;
  lists.push_back(std::move(**job));
  return Outcome::ready(top_k_ascending(std::move(lists), k));
}

}  // namespace korvel::supertable::query::vector
