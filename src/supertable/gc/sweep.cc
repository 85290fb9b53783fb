/*
 * Deletes unreferenced objects by taking the live set first, listing storage second and deleting
 * last. classify sorts each listed object into live, too new or candidate; candidates are then
 * checked again against a fresh live set if a commit landed in between. Refresh, live set and
 * listing errors end a table's sweep before its first deletion, while a failed deletion is only
 * counted. gc runs this for the table, then for its companion, and finally removes companion trees
 * that nothing references.
 */
#include "supertable/gc/sweep.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <unordered_map>
#include <unordered_set>

#include "storage/storage_provider.h"
#include "supertable/gc/absent_superfiles.h"
#include "supertable/gc/live_set.h"
#include "supertable/manifest/pointer_file.h"
#include "supertable/superseded/upload_registry.h"
#include "supertable/table/companion_options.h"
#include "supertable/table/supertable.h"
#include "supertable/writer/delete_objects.h"
#include "utils/log.h"
#include "supertable/gc/log_target.h"

namespace korvel::supertable::gc {

namespace {
constexpr std::string_view kListPrefix = "manifest";
constexpr std::string_view kDataPrefix = "data";
constexpr std::string_view kSuperfileSuffix = ".sf.parquet";
constexpr std::chrono::seconds kYoungSuperfileAge{900};

using Clock = std::chrono::system_clock;

struct Candidate {
  std::string key;
  uint64_t size = 0;
  Clock::time_point last_modified;
};

// The manifest id of a list document key ("manifest/manifest-000042.json").
std::optional<uint64_t> list_document_id(std::string_view key) {
  constexpr std::string_view head = "manifest/manifest-", tail = ".json";
  if (!key.starts_with(head) || !key.ends_with(tail)) return std::nullopt;
  // The subtraction cannot wrap: `head` contains no dot, so it cannot overlap `tail` and a key
  // that passes both tests is at least as long as the two together.
  const auto digits = key.substr(head.size(), key.size() - head.size() - tail.size());
  uint64_t id = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
  // The whole middle must be digits that fit 64 bits. Anything else, such as
  // "manifest/manifest-12a.json", counts as an ordinary object and gets the longer floor age.
  if (ec != std::errc() || end != digits.data() + digits.size() || digits.empty()) return std::nullopt;
  return id;
}

Result<void, GcError> refresh_to_committed(table::SupertableInner& table) {
  if (auto r = table.refresh(); !r) return unexpected(object_error(std::string(manifest::kPointerKey), r.error().to_string()));
  return {};
}

Clock::time_point minus_clamped(Clock::time_point now, std::chrono::nanoseconds d) {
  const auto since_epoch = now.time_since_epoch();
  // A saturated grace such as Grace::max() would otherwise reach before the epoch or overflow. At
  // the epoch itself, no object with a later timestamp is old enough to delete.
  if (d >= since_epoch) return Clock::time_point{};
  return now - std::chrono::duration_cast<Clock::duration>(d);
}

// One sweep's working state.
struct Sweep {
  table::SupertableInner& table;
  std::shared_ptr<storage::StorageProvider> storage;
  LiveSet live;
  Clock::time_point cutoff{};        // now - grace
  Clock::time_point floor_cutoff{};  // now - max(grace, floor)
  std::vector<Candidate> candidates{};
  uint64_t live_data_seen = 0;
  uint64_t young_superfiles_deleted = 0;
  uint64_t report_manifest_id = 0;
  GcReport report{};

  // Where one listed object goes.
  void classify(std::string_view prefix, std::string key, const storage::ObjectMeta& meta) {
    if (live.contains(key)) {
      ++report.objects_skipped_live;
      // Counted for absent_superfiles, which lists again only when this total falls short of the
      // live data keys.
      if (prefix == kDataPrefix) ++live_data_seen;
      return;
    }
    // Uploads of this process are not in any snapshot until their commit lands. If one lands after
    // the live set was taken and leaves the registry before this test, rescue_mid_sweep_commit
    // still finds its key in the newer set.
    if (superseded::UploadRegistry::instance().contains(*storage, key)) {
      ++report.objects_skipped_live;
      return;
    }
    // The floor applies unless the key proves to be a list document at or below the committed id.
    // With a grace of 0 such a document can go at once, while a part uploaded a minute ago stays.
    Clock::time_point limit = floor_cutoff;
    if (auto id = list_document_id(key)) {
      // A list document above the committed id belongs to a commit in flight.
      if (*id > live.manifest_id) {
        ++report.objects_skipped_too_new;
        return;
      }
      limit = cutoff;
    }
    // Strictly older: an object modified exactly at the limit is kept.
    if (meta.last_modified < limit) {
      candidates.push_back({std::move(key), meta.size, meta.last_modified});
    } else {
      ++report.objects_skipped_too_new;
    }
  }

  Result<void, GcError> list_all() {
    std::vector<std::string_view> prefixes{kListPrefix, "manifest-parts", "slow-vector-state/", "term-stats/",
                                           "term-index/"};
    // With gaps in the live set, a committed superfile would look like an orphan, so neither of
    // its prefixes is even listed.
    if (live.superfiles_complete) {
      prefixes.push_back("superfiles");
      prefixes.push_back(kDataPrefix);
    }
    for (auto prefix : prefixes) {
      auto listed = storage->list_with_prefix_metadata(prefix);
      if (!listed) return unexpected(GcError::storage(error::to_lower(listed.error())));
      for (auto& [key, meta] : *listed) classify(prefix, std::move(key), meta);
    }
    return {};
  }

  // Re-reads the pointer once; a commit that landed meanwhile may reference candidates.
  Result<void, GcError> rescue_mid_sweep_commit(AbsentSuperfiles& absent) {
    // With nothing to delete and nothing to report, a newer manifest could not change the outcome,
    // so the refresh is spared.
    if (candidates.empty() && absent.empty()) return {};
    KORVEL_TRY(refresh_to_committed(table));
    if (table.current()->version() == live.manifest_id) return {};
    LiveSet newer;
    // Taken in full rather than as a difference, so it also covers snapshots pinned since the
    // first one. An error here returns before anything is deleted.
    KORVEL_TRY_ASSIGN(newer, live_set(table));
    const auto before = candidates.size();
    std::erase_if(candidates, [&](const Candidate& c) { return newer.contains(c.key); });
    const uint64_t rescued = before - candidates.size();
    report.objects_skipped_live += rescued;
    // A key the newer manifest no longer references may have been removed properly, so its absence
    // is no longer worth an error.
    absent.keep_only(newer);
    if (rescued != 0)
      log::debug(kTarget, "gc: a commit landed mid-sweep; keeping objects it references",
                 {{"rescued", std::to_string(rescued)},
                  {"from_manifest", std::to_string(live.manifest_id)},
                  {"to_manifest", std::to_string(newer.manifest_id)}});
    // `live` stays the set that the listing was classified against; only the id shown in later log
    // lines moves on.
    report_manifest_id = newer.manifest_id;
    return {};
  }

  void delete_candidates() {
    const auto deletion_time = Clock::now();
    // The views and pointers refer into `candidates`, which must not change until delete_objects
    // has returned.
    std::unordered_map<std::string_view, const Candidate*> by_key;
    std::vector<std::string> keys;
    for (const auto& c : candidates) keys.push_back(c.key);
    for (const auto& c : candidates) by_key.emplace(c.key, &c);
    // The callback gets only the key and the outcome, so size and timestamp are looked up through
    // `by_key`. A failed object is left for a later sweep to find by listing.
    writer::delete_objects(table, keys, [&](const std::string& key, const Result<void, storage::StorageError>& r) {
      const Candidate& c = *by_key.at(key);
      if (!r) {
        log::warn(kTarget, "gc: failed to delete orphan object", {{"object", key}, {"error", r.error().to_string()}});
        ++report.delete_errors;
        return;
      }
      ++report.objects_deleted;
      report.bytes_freed += c.size;
      const auto age = c.last_modified < deletion_time
                           ? std::chrono::duration_cast<std::chrono::seconds>(deletion_time - c.last_modified)
                           : std::chrono::seconds{0};
      if (age < kYoungSuperfileAge && key.ends_with(kSuperfileSuffix)) {
        ++young_superfiles_deleted;
        log::info(kTarget, "gc: deleted a young superfile unreferenced by the committed manifest",
                  {{"object", key},
                   {"bytes", std::to_string(c.size)},
                   {"age_secs", std::to_string(age.count())},
                   {"manifest_id", std::to_string(report_manifest_id)}});
      }
    });
  }

  void log_summary() const {
    if (young_superfiles_deleted != 0 || report.delete_errors != 0) {
      log::info(kTarget, "gc sweep complete",
                {{"deleted", std::to_string(report.objects_deleted)},
                 {"young_superfiles_deleted", std::to_string(young_superfiles_deleted)},
                 {"bytes_freed", std::to_string(report.bytes_freed)},
                 {"delete_errors", std::to_string(report.delete_errors)},
                 {"manifest_id", std::to_string(report_manifest_id)}});
    } else {
      log::debug(kTarget, "gc sweep complete",
                 {{"deleted", std::to_string(report.objects_deleted)},
                  {"bytes_freed", std::to_string(report.bytes_freed)},
                  {"manifest_id", std::to_string(report_manifest_id)},
                  {"superfiles_complete", live.superfiles_complete ? "true" : "false"}});
    }
  }
};
}  // namespace

GcReport& GcReport::operator+=(const GcReport& o) {
  objects_deleted += o.objects_deleted;
  bytes_freed += o.bytes_freed;
  objects_skipped_live += o.objects_skipped_live;
  objects_skipped_too_new += o.objects_skipped_too_new;
  delete_errors += o.delete_errors;
  return *this;
}

Result<Grace, error::KorvelError> grace_from_seconds(double seconds) {
  // NaN needs its own test because `seconds < 0` is false for it, and converting it to an integer
  // count is undefined.
  if (std::isnan(seconds) || std::isinf(seconds) || seconds < 0)
    return unexpected(error::KorvelError::config(fmt::format("gc grace must be a finite number of seconds >= 0, got {}", seconds)));
  // The integer division gives 9223372036 whole seconds, the most that fits 64-bit nanoseconds.
  // Checking before the cast matters, since an oversized double has no defined integer value: 1e10
  // becomes Grace::max(), 0.5 becomes 500000000 ns.
  constexpr double kMaxSeconds = static_cast<double>(std::numeric_limits<int64_t>::max() / 1'000'000'000);
  if (seconds >= kMaxSeconds) return Grace::max();
  return std::chrono::duration_cast<Grace>(std::chrono::duration<double>(seconds));
}

std::chrono::seconds young_object_floor(const options::SupertableOptions& table) {
  // A sealed sidecar may be renewed for up to the seal timeout before its commit, and a
  // commit may take its whole attempt budget; a minute per attempt covers its uploads.
  const auto seal = std::chrono::duration_cast<std::chrono::seconds>(
      std::chrono::milliseconds(table.stale_seal_timeout_ms));
  // Zero attempts count as one. A seal timeout of 600000 ms with 10 attempts gives 600 + 600 =
  // 1200 s, which beats the 15 minutes; 60000 ms with 3 attempts gives 240 s, so 900 s applies.
  const auto budget = std::chrono::seconds(60) * std::max<uint32_t>(1, table.commit_attempts);
  return std::max<std::chrono::seconds>(std::chrono::minutes(15), seal + budget);
}

Result<GcReport, GcError> sweep_table(table::SupertableInner& table, Grace grace) {
  const auto& storage = table.options()->storage;
  if (!storage) return unexpected(GcError::no_storage());
  // The handle may hold an older snapshot; without this refresh, objects of commits made by other
  // processes would be missing from the live set.
  KORVEL_TRY(refresh_to_committed(table));
  LiveSet live;
  KORVEL_TRY_ASSIGN(live, live_set(table));
  // Read before the listing, so time spent listing does not age objects past the cutoffs.
  const auto now = Clock::now();
  Sweep sweep{table, storage, std::move(live)};
  sweep.cutoff = minus_clamped(now, grace);
  // The earlier time point is the stricter one. A grace of 0 with a 15 minute floor puts `cutoff`
  // at now and this one 15 minutes back; a grace of an hour makes both equal.
  sweep.floor_cutoff = std::min(sweep.cutoff, minus_clamped(now, young_object_floor(*table.options())));
  sweep.report_manifest_id = sweep.live.manifest_id;
  KORVEL_TRY(sweep.list_all());

  AbsentSuperfiles absent;
  // When the data prefix was skipped, `live_data_seen` is 0 and would make every live superfile
  // look missing.
  if (sweep.live.superfiles_complete) {
    KORVEL_TRY_ASSIGN(absent, absent_superfiles(*storage, sweep.live, sweep.live_data_seen));
  }
  // Must come before both report and delete_candidates, as it takes entries out of the lists they
  // work on.
  KORVEL_TRY(sweep.rescue_mid_sweep_commit(absent));
  absent.report(sweep.report_manifest_id);
  sweep.delete_candidates();
  sweep.log_summary();
  return sweep.report;
}

namespace {
// Companion trees no manifest names (left by a creation that lost its race, or a crash
// between creating the companion and the table) go whole once every object in them is
// past the floor and the grace; a younger object may belong to a creation under way.
Result<GcReport, GcError> sweep_orphan_companions(const table::SupertableInner& table, Grace grace) {
  GcReport report;
  const auto& storage = table.options()->storage;
  const auto snapshot = table.current();
  std::optional<std::string> referenced;
  // The manifest's own prefix wins; the superfile list is asked only when the manifest is absent
  // or names none. A prefix overlooked here would put the companion in use among the unreferenced
  // ones.
  if (const auto& m = snapshot->manifest(); m && m->vector_index_storage_prefix) referenced = m->vector_index_storage_prefix;
  else referenced = snapshot->superfile_list().vector_index_storage_prefix;
  auto prefixes = table::unreferenced_companion_prefixes(*storage, referenced);
  if (!prefixes) return unexpected(GcError::storage(error::to_lower(prefixes.error())));
  const auto now = Clock::now();
  const auto cutoff = std::min(minus_clamped(now, grace), minus_clamped(now, young_object_floor(*table.options())));
  for (const auto& prefix : *prefixes) {
    // The slash keeps out a sibling tree whose name merely begins with the same characters.
    auto listed = storage->list_with_prefix_metadata(prefix + "/");
    if (!listed) return unexpected(GcError::storage(error::to_lower(listed.error())));
    // One young object holds back the whole tree: with 9 old objects and 1 new one, nothing is
    // deleted and all 10 count as too new.
    const bool settled = std::all_of(listed->begin(), listed->end(),
                                     [&](const auto& kv) { return kv.second.last_modified < cutoff; });
    if (!settled) {
      report.objects_skipped_too_new += listed->size();
      continue;
    }
    std::vector<std::string> keys;
    std::unordered_map<std::string, uint64_t> sizes;
    for (const auto& [key, meta] : *listed) {
      keys.push_back(key);
      sizes[key] = meta.size;
    }
    writer::delete_objects(table, keys, [&](const std::string& key, const Result<void, storage::StorageError>& r) {
      if (!r) {
        log::warn(kTarget, "gc: failed to delete orphan object", {{"object", key}, {"error", r.error().to_string()}});
        ++report.delete_errors;
        return;
      }
      ++report.objects_deleted;
      report.bytes_freed += sizes[key];
    });
  }
  return report;
}
}  // namespace

Result<GcReport, GcError> gc(const table::Supertable& table, Grace grace) {
  GcReport report;
  // Goes first also because it refreshes the handle: sweep_orphan_companions does no refresh and
  // takes the referenced prefix from the snapshot left here.
  KORVEL_TRY_ASSIGN(report, sweep_table(*table.inner(), grace));
  // The companion is a table of its own under its own prefix, with its own live set.
  if (const auto& companion = table.inner()->hidden_index()) {
    GcReport own;
    // An error from here on is returned in place of the report, although the deletions already
    // made stand.
    KORVEL_TRY_ASSIGN(own, sweep_table(*companion->inner(), grace));
    report += own;
    KORVEL_TRY_ASSIGN(own, sweep_orphan_companions(*table.inner(), grace));
    report += own;
  }
  return report;
}

}  // namespace korvel::supertable::gc
