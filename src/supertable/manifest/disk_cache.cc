/*
 * Keeps an in-memory map of digests in step with files in one directory, while an atomic total
 * tracks the bytes charged to the budget. A store reserves its bytes first, which may evict, then
 * writes a temporary file, renames it and registers the entry. A lookup consults the map, reads
 * the file without the lock and checks the digest before returning anything. Since files can
 * vanish between those steps, forget is the one place that drops an entry and gives its bytes
 * back, both under the lock.
 */
#include "supertable/manifest/disk_cache.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "utils/buffered_file.h"
#include "utils/saturating.h"

namespace korvel::supertable::manifest::disk_cache {

namespace {
bool is_hex64(std::string_view s) {
  if (s.size() != 64) return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}
void remove_quietly(const std::filesystem::path& p) {
  std::error_code ec;
  std::filesystem::remove(p, ec);
}
}  // namespace

// The leading bytes of a content hash are already evenly spread, so they serve as the bucket hash
// without further mixing.
size_t ManifestDiskCache::HashOf::operator()(const ContentHash& h) const {
  size_t v;
  std::memcpy(&v, h.bytes.data(), sizeof v);
  return v;
}

ManifestDiskCache::ManifestDiskCache(std::filesystem::path dir, uint64_t budget)
    : dir_(std::move(dir)), budget_(budget), epoch_(std::chrono::steady_clock::now()) {}

uint64_t ManifestDiskCache::stamp() {
  // Microseconds since the epoch, strictly increasing across calls so that recency is
  // never a tie between two uses.
  uint64_t now = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - epoch_).count());
  uint64_t prev = last_stamp_.load();
  for (;;) {
    // If the last stamp was 500 and the clock also reads 500, this gives 501. A failed exchange
    // reloads prev, so the next try starts from the other thread's stamp.
    uint64_t next = std::max(now, prev + 1);
    if (last_stamp_.compare_exchange_weak(prev, next)) return next;
  }
}

Result<std::shared_ptr<ManifestDiskCache>, utils::IoError> ManifestDiskCache::create(const std::filesystem::path& dir,
                                                                                     uint64_t budget) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return unexpected(utils::IoError::from_errno("create directory", dir.string(), ec.value()));
  std::shared_ptr<ManifestDiskCache> c(new ManifestDiskCache(dir, budget));
  // Files found at start-up share this one stamp, which makes them older than anything used or
  // stored later.
  uint64_t start = c->stamp();
  std::filesystem::directory_iterator it(dir, ec);
  // An unreadable directory still gives a usable cache that starts out empty.
  if (ec) return c;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::string name = it->path().filename().string();
    if (name.size() > 3 && name.ends_with(".tmp")) {
      remove_quietly(it->path());
      continue;
    }
    constexpr std::string_view pre = "part-", post = ".avro.zst";
    if (!name.starts_with(pre) || !name.ends_with(post)) continue;
    std::string_view hex = std::string_view(name).substr(pre.size(), name.size() - pre.size() - post.size());
    if (name.size() < pre.size() + post.size() || !is_hex64(hex)) continue;
    auto h = ContentHash::from_hex(hex);
    if (!h) continue;
    std::error_code sec;
    auto size = std::filesystem::file_size(it->path(), sec);
    if (sec) continue;
    std::lock_guard l(c->mu_);
    if (c->map_.emplace(*h, Entry{size, start}).second) c->total_ += size;
  }
  return c;
}

std::filesystem::path ManifestDiskCache::cache_path(const ContentHash& d) const {
  return dir_ / ("part-" + d.to_hex() + ".avro.zst");
}

std::filesystem::path ManifestDiskCache::tmp_path(const ContentHash& d) const {
  // Concurrent stores of one digest (in this process or another) must not share a file.
  uint64_t seq = tmp_seq_.fetch_add(1);
  return dir_ / ("part-" + d.to_hex() + ".avro.zst." + std::to_string(::getpid()) + "-" + std::to_string(seq) + ".tmp");
}

size_t ManifestDiskCache::entry_count() const {
  std::lock_guard l(mu_);
  return map_.size();
}

bool ManifestDiskCache::contains(const ContentHash& d) const {
  std::lock_guard l(mu_);
  return map_.contains(d);
}

std::optional<uint64_t> ManifestDiskCache::forget(const ContentHash& d) {
  std::lock_guard l(mu_);
  auto it = map_.find(d);
  if (it == map_.end()) return std::nullopt;
  uint64_t size = it->second.size;
  map_.erase(it);
  total_ -= size;
  return size;
}

bool ManifestDiskCache::reserve(uint64_t n) {
  for (;;) {
    uint64_t t = total_.load();
    // Testing t against the budget first keeps the unsigned subtraction from wrapping; the total
    // can start above the budget when the directory already holds more than it allows.
    if (t <= budget_ && n <= budget_ - t) {
      if (total_.compare_exchange_weak(t, t + n)) return true;
      continue;
    }
    // With a budget of 100, a total of 90 and n = 30, the shortfall is 20. Evicting entries of 15
    // and 10 frees 25, the total drops to 65, and the next pass reserves 30 out of the 35 left.
    uint64_t shortfall = t + n - budget_;  // t + n > budget here
    std::vector<std::pair<ContentHash, Entry>> all;
    {
      std::lock_guard l(mu_);
      all.assign(map_.begin(), map_.end());
    }
    std::stable_sort(all.begin(), all.end(),
                     [](const auto& a, const auto& b) { return a.second.last_use < b.second.last_use; });
    uint64_t freed = 0;
    for (const auto& [d, e] : all) {
      if (freed >= shortfall) break;
      // The list is a snapshot, so another thread may have removed this entry already. Counting
      // only what this call removed keeps two evicting threads from both claiming the same bytes.
      if (auto size = forget(d)) {
        remove_quietly(cache_path(d));
        freed = ::korvel::utils::saturating_add(freed, *size);
      }
    }
    if (freed < shortfall) return false;
  }
}

std::optional<Bytes> ManifestDiskCache::get(const ContentHash& d) {
  if (!contains(d)) return std::nullopt;
  auto data = utils::read_file(cache_path(d).string());
  if (!data) {
    forget(d);
    return std::nullopt;
  }
  if (ContentHash::of(*data) != d) {
    remove_quietly(cache_path(d));
    forget(d);
    return std::nullopt;
  }
  {
    // The entry may have been evicted during the read. The bytes matched their digest, so they are
    // still returned, but the entry is not brought back.
    std::lock_guard l(mu_);
    auto it = map_.find(d);
    if (it != map_.end()) it->second.last_use = stamp();
  }
  return Bytes::from_vector(std::move(*data));
}

void ManifestDiskCache::put(const ContentHash& d, const Bytes& bytes) {
  if (contains(d)) return;
  const uint64_t len = bytes.size();
  // Checked before reserving, since an object that can't fit would otherwise push out other
  // entries for nothing.
  if (len > budget_) return;
  if (!reserve(len)) return;
  auto tmp = tmp_path(d);
  auto fail = [&] {
    total_ -= len;
    remove_quietly(tmp);
  };
  auto w = utils::BufferedFileWriter::create(tmp.string(), 1 << 16);
  if (!w) return fail();
  if (!w->write(bytes.span()) || !w->close()) return fail();
  std::error_code ec;
  std::filesystem::rename(tmp, cache_path(d), ec);
  if (ec) return fail();
  std::lock_guard l(mu_);
  // Another store of the same digest may have registered first. Both renamed identical content to
  // one path, so this call's reservation is returned and the file stays.
  if (!map_.emplace(d, Entry{len, stamp()}).second) total_ -= len;
}

}  // namespace korvel::supertable::manifest::disk_cache
