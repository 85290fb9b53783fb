/*
 * Records object-storage traffic into relaxed atomic counters and turns them into plain snapshots
 * that can be subtracted to measure an interval. A thread-local flag, raised by a scope object,
 * decides whether a GET goes to the background totals or to the foreground totals, its class and
 * the optional log. The log alone needs the mutex; the counters are updated outside it.
 */
#include "runtime_metrics/io.h"
#include "utils/saturating.h"

#include <fmt/format.h>

namespace korvel::runtime_metrics::io {
namespace {

// One flag per thread, so it needs no synchronisation and a scope cannot affect GETs recorded on
// other threads.
thread_local bool t_background = false;

using ::korvel::utils::saturating_sub;

uint64_t load(const std::atomic<uint64_t>& a) { return a.load(std::memory_order_relaxed); }

}  // namespace

ObjectClass classify_key(std::string_view key) {
  const bool hidden = key.find("_vector_index") != std::string_view::npos;
  bool metadata = false;
  for (std::string_view needle : {"_supertable/", "manifest/", "manifest-parts/", "slow-vector-state/"}) {
    if (key.find(needle) != std::string_view::npos) {
      metadata = true;
      break;
    }
  }
  // Builds the enum value from two bits, so the enumerators must keep this numbering. A key
  // containing both "_vector_index" and "manifest/" gives 2 * 1 + 1 = 3, HiddenIndexMetadata.
  return static_cast<ObjectClass>(2 * int(hidden) + int(metadata));
}

void UsageMeter::record_get(std::string_view key, std::optional<std::pair<uint64_t, uint64_t>> range,
                            uint64_t bytes) {
  // Returning here keeps background GETs out of the foreground totals, so the two sets can be
  // added without double counting.
  if (t_background) {
    bg_get_count.fetch_add(1, std::memory_order_relaxed);
    bg_get_bytes.fetch_add(bytes, std::memory_order_relaxed);
    return;
  }
  get_count.fetch_add(1, std::memory_order_relaxed);
  get_bytes.fetch_add(bytes, std::memory_order_relaxed);
  // The class value doubles as the index into both four-entry arrays.
  const auto c = static_cast<size_t>(classify_key(key));
  class_get_count[c].fetch_add(1, std::memory_order_relaxed);
  class_get_bytes[c].fetch_add(bytes, std::memory_order_relaxed);
  // Taken even while logging is off, because whether the log exists is itself guarded state.
  std::lock_guard lock(log_mu_);
  if (get_log_) get_log_->push_back(GetRecord{std::string(key), range, bytes});
}

UsageSnapshot UsageMeter::snapshot() const {
  UsageSnapshot s;
  s.head_count = load(head_count);
  s.get_count = load(get_count);
  s.get_bytes = load(get_bytes);
  s.bg_get_count = load(bg_get_count);
  s.bg_get_bytes = load(bg_get_bytes);
  s.put_count = load(put_count);
  s.put_bytes = load(put_bytes);
  s.list_count = load(list_count);
  s.delete_count = load(delete_count);
  for (size_t i = 0; i < 4; ++i) {
    s.get_by_class[i] = ClassIo{load(class_get_count[i]), load(class_get_bytes[i])};
  }
  return s;
}

std::string UsageMeter::debug_string() const {
  return fmt::format("UsageMeter {{ snapshot: {} }}", snapshot().debug_string());
}

void UsageMeter::set_get_log(bool on) {
  std::lock_guard lock(log_mu_);
  if (on) {
    // Turning on a log that is already on keeps the records gathered so far.
    if (!get_log_) get_log_.emplace();
  } else {
    get_log_.reset();
  }
}

std::vector<GetRecord> UsageMeter::take_get_log() {
  std::lock_guard lock(log_mu_);
  if (!get_log_) return {};
  // Leaves an empty vector in place, so logging stays on and the next call returns only newer
  // records.
  return std::exchange(*get_log_, {});
}

// Call this on the later snapshot. If a counter reads 7 here and 10 in the earlier one, the
// difference is 0 rather than a wrapped, enormous number.
UsageSnapshot UsageSnapshot::since(const UsageSnapshot& e) const {
  UsageSnapshot d;
  d.head_count = saturating_sub(head_count, e.head_count);
  d.get_count = saturating_sub(get_count, e.get_count);
  d.get_bytes = saturating_sub(get_bytes, e.get_bytes);
  d.bg_get_count = saturating_sub(bg_get_count, e.bg_get_count);
  d.bg_get_bytes = saturating_sub(bg_get_bytes, e.bg_get_bytes);
  d.put_count = saturating_sub(put_count, e.put_count);
  d.put_bytes = saturating_sub(put_bytes, e.put_bytes);
  d.list_count = saturating_sub(list_count, e.list_count);
  d.delete_count = saturating_sub(delete_count, e.delete_count);
  for (size_t i = 0; i < 4; ++i) {
    d.get_by_class[i] = ClassIo{saturating_sub(get_by_class[i].get_count, e.get_by_class[i].get_count),
                                saturating_sub(get_by_class[i].get_bytes, e.get_by_class[i].get_bytes)};
  }
  return d;
}

std::string UsageSnapshot::debug_string() const {
  std::string classes;
  for (size_t i = 0; i < 4; ++i) {
    if (i) classes += ", ";
    classes += fmt::format("ClassIo {{ get_count: {}, get_bytes: {} }}", get_by_class[i].get_count,
                           get_by_class[i].get_bytes);
  }
  return fmt::format(
      "UsageSnapshot {{ head_count: {}, get_count: {}, get_bytes: {}, bg_get_count: {}, "
      "bg_get_bytes: {}, put_count: {}, put_bytes: {}, list_count: {}, delete_count: {}, "
      "get_by_class: [{}] }}",
      head_count, get_count, get_bytes, bg_get_count, bg_get_bytes, put_count, put_bytes,
      list_count, delete_count, classes);
}

std::shared_ptr<UsageMeter> process_default_meter() {
  // Initialised once even when several threads make the first call; all callers share the same
  // counters.
  static const std::shared_ptr<UsageMeter> meter = UsageMeter::create();
  return meter;
}

bool in_background() { return t_background; }

// The old flag is saved before it is overwritten, so scopes nest: leaving an inner scope puts back
// true and the outer one stays in the background.
BackgroundScope::BackgroundScope() : previous_(t_background) { t_background = true; }
// Writes the flag of the destroying thread, so a scope must end on the thread that opened it.
BackgroundScope::~BackgroundScope() { t_background = previous_; }

}  // namespace korvel::runtime_metrics::io
