#include "supertable/query/vector/global_search.h"

#include <algorithm>
#include <fmt/format.h>
#include <limits>
#include <utility>

#include "runtime_bridge.h"
#include "runtime_metrics/op_stats.h"
#include "supertable/manifest/manifest_load_error.h"
#include "supertable/query/fanout/fanout_context.h"
#include "supertable/table/supertable.h"
#include "utils/int128.h"

namespace korvel::supertable::query::vector {

namespace {

using IdList = std::vector<StableId>;

bool is_deleted(const IdList& deleted, StableId id) {
  return std::binary_search(deleted.begin(), deleted.end(), id);
}

// The merged hits of both arms; every one must carry its stable id to be checked
// against the deleted-id list.
Result<Hits, QueryError> merge_arms(Hits hidden, Hits user, size_t width) {
  std::vector<Hits> lists;
  lists.push_back(std::move(hidden));
  lists.push_back(std::move(user));
  Hits merged = top_k_ascending(std::move(lists), width);
  for (const auto& h : merged) {
    if (!h.stable_id)
      return unexpected(QueryError::internal(
          fmt::format("hit SuperfileUri({})/{} missing stable _id before combined delete filtering",
                      h.superfile_id.to_string(), h.local_doc_id)));
  }
  return merged;
}

size_t live_count(const Hits& hits, const IdList& deleted) {
  return static_cast<size_t>(
      std::count_if(hits.begin(), hits.end(), [&](const SuperfileHit& h) { return !is_deleted(deleted, *h.stable_id); }));
}

// The next width, or none when widening cannot help.
std::optional<size_t> next_width(size_t width, size_t cap) {
  if (width >= cap) return std::nullopt;
  size_t doubled = width > std::numeric_limits<size_t>::max() / 2 ? cap : std::min(cap, width * 2);
  if (doubled == width) return std::nullopt;
  return doubled;
}

Result<Hits, QueryError> user_only(const table::SupertableReader& reader, std::string_view column,
                                   std::span<const float> query, size_t k, const VectorSearchTuning& tuning) {
  if (auto failed = reader.handle()->hidden_index_error())
    return unexpected(QueryError::internal("hidden vector index present but failed to open: " + *failed));
  auto all = reader.snapshot()->get_all_superfiles_loaded();
  if (!all) return unexpected(manifest::to_query_error(all.error()));
  return fanout_vector_clusters(reader, *all, column, query, k, tuning);
}

}  // namespace

manifest::EntryList undrained_superfiles(const manifest::EntryList& all,
                                         const manifest::list::DrainedVersionRanges& drained) {
  manifest::EntryList out;
  for (const auto& e : all) {
    const bool in_range = std::any_of(drained.intervals().begin(), drained.intervals().end(), [&](const auto& iv) {
      return iv.first <= e->birth_version && e->birth_version <= iv.second;
    });
    if (!in_range) out.push_back(e);
  }
  return out;
}

Result<Hits, QueryError> fanout_vector_clusters(const table::SupertableReader& reader,
                                                const manifest::EntryList& superfiles, std::string_view column,
                                                std::span<const float> query, size_t k,
                                                const VectorSearchTuning& tuning) {
  if (superfiles.empty()) return Hits{};
  return vector_fanout_over_superfiles(reader, tuning, superfiles, column, query, k, nullptr);
}

Result<Hits, QueryError> vector_search_global_index(const table::SupertableReader& reader, std::string_view column,
                                                    std::span<const float> query, size_t k,
                                                    const VectorSearchTuning& tuning) {
  KORVEL_TRY(vector_column_config(*reader.snapshot(), column, query.size()));
  if (k == 0) return Hits{};
  const auto& hidden_table = reader.handle()->hidden_index();
  if (!hidden_table) return user_only(reader, column, query, k, tuning);

  const table::SupertableReader hidden = hidden_table->pinned_reader();
  const auto drained = hidden.snapshot()->get_drained_ranges();
  auto cells = hidden.snapshot()->get_all_superfiles_loaded();
  if (!cells) return unexpected(manifest::to_query_error(cells.error()));

  // The hidden arm runs while the deleted ids and the undrained list are read; the
  // deleted ids come from a fresh look at the hidden table (a failed pointer check only
  // means the search goes on with what it has).
  const std::string column_text(column);
  const std::vector<float> query_copy(query.begin(), query.end());
  // The spawned arm counts into the caller's operation statistics, as the other does.
  auto arm = [&, stats = runtime_metrics::op_stats::current()](const table::SupertableReader& r,
                                                               const manifest::EntryList& files, size_t width) {
    return runtime_bridge::spawn([r, files, width, stats, &column_text, &query_copy, &tuning] {
      runtime_metrics::op_stats::ScopeGuard restore(
          std::exchange(runtime_metrics::op_stats::detail::current_slot(), stats));
      return fanout_vector_clusters(r, files, column_text, query_copy, width, tuning);
    });
  };
  // Only a due pointer check can take long enough to be worth overlapping: the deleted
  // ids and the superfile list are otherwise held per snapshot, and handing the arm to
  // another thread would cost more than it saves.
  using ArmHandle = decltype(arm(hidden, *cells, k));
  std::optional<ArmHandle> hidden_arm;
  Result<Hits, QueryError> hidden_hits = Hits{};
  if (hidden_table->inner()->pointer_refresh_due()) {
    hidden_arm.emplace(arm(hidden, *cells, k));
    (void)hidden_table->inner()->refresh();
  } else {
    hidden_hits = fanout_vector_clusters(hidden, *cells, column_text, query_copy, k, tuning);
  }
  auto deleted_r = hidden_table->pinned_reader().hidden_deleted_ids();
  auto all_user = reader.snapshot()->get_all_superfiles_loaded();
  if (hidden_arm) hidden_hits = fanout::spawn_unit(std::move(*hidden_arm));
  if (!hidden_hits) return unexpected(std::move(hidden_hits).error());
  if (!deleted_r) return unexpected(QueryError::internal(deleted_r.error().to_string()));
  if (!all_user) return unexpected(manifest::to_query_error(all_user.error()));
  const auto deleted = *deleted_r;
  const auto user_files = undrained_superfiles(*all_user, drained);

  KORVEL_TRY_ASSIGN(auto user_hits, fanout_vector_clusters(reader, user_files, column, query, k, tuning));
  const size_t cap = k > std::numeric_limits<size_t>::max() - deleted->size() ? std::numeric_limits<size_t>::max()
                                                                             : k + deleted->size();
  size_t width = k;
  for (;;) {
    KORVEL_TRY_ASSIGN(auto merged, merge_arms(*hidden_hits, user_hits, width));
    std::optional<size_t> wider;
    if (!deleted->empty() && live_count(merged, *deleted) < k) wider = next_width(width, cap);
    if (!wider) {
      std::erase_if(merged, [&](const SuperfileHit& h) { return is_deleted(*deleted, *h.stable_id); });
      if (merged.size() > k) merged.resize(k);
      return merged;
    }
    width = *wider;
    // Both arms again at the new width, side by side; the hidden arm's failure wins.
    auto hidden_again = arm(hidden, *cells, width);
    auto u = fanout_vector_clusters(reader, user_files, column, query, width, tuning);
    auto h = fanout::spawn_unit(std::move(hidden_again));
    if (!h) return unexpected(std::move(h).error());
    if (!u) return unexpected(std::move(u).error());
    hidden_hits = std::move(h);
    user_hits = std::move(*u);
  }
}

}  // namespace korvel::supertable::query::vector
