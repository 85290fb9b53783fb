#include "supertable/drain/splice_cells.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

#include "utils/le_bytes.h"

namespace korvel::supertable::drain {

namespace {

namespace sv = superfile::vector;
using sv::ivf_merge::SplicedCell;

constexpr size_t kSubHeader = 60;

// Writes `bytes` to `path` + ".tmp", syncs it and renames it in.
Result<void, BuildError> write_in(const std::filesystem::path& path, std::span<const uint8_t> bytes,
                                  std::string_view what) {
  const auto tmp = path.string() + ".tmp";
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return unexpected(BuildError::store(fmt::format("{} write: {}", what, std::strerror(errno))));
  size_t at = 0;
  while (at < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + at, bytes.size() - at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int e = errno;
      ::close(fd);
      return unexpected(BuildError::store(fmt::format("{} write: {}", what, std::strerror(e))));
    }
    at += size_t(n);
  }
  const int synced = ::fsync(fd);
  ::close(fd);
  if (synced != 0) return unexpected(BuildError::store(fmt::format("{} sync: {}", what, std::strerror(errno))));
  std::error_code ec;
  std::filesystem::rename(tmp, path, ec);
  if (ec) return unexpected(BuildError::store(fmt::format("{} rename: {}", what, ec.message())));
  return {};
}

// The cell's finished subsection and ids as they are on disk.
Result<SplicedCell, BuildError> read_spliced(const SpilledPackedCell& c, uint64_t dim) {
  std::ifstream in(c.subsection_path, std::ios::binary);
  if (!in) return unexpected(BuildError::store(fmt::format("cell subsection spill read: {}", std::strerror(errno))));
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (bytes.size() != c.subsection_len)
    return unexpected(BuildError::store(
        fmt::format("cell {}: spill length {} != expected {}", c.cell, bytes.size(), c.subsection_len)));
  if (bytes.size() < kSubHeader)
    return unexpected(BuildError::store(fmt::format("cell {}: spilled subsection too short", c.cell)));
  const uint64_t centroids = ::korvel::utils::le::load_u64(bytes.data() + 32);
  const uint64_t index = ::korvel::utils::le::load_u64(bytes.data() + 40);
  if (index < centroids || dim == 0 || (index - centroids) % (4 * dim) != 0)
    return unexpected(BuildError::store(fmt::format("cell {}: invalid centroid region for dim {}", c.cell, dim)));
  std::ifstream ids_in(c.ids_path, std::ios::binary);
  if (!ids_in) return unexpected(BuildError::store(fmt::format("cell ids spill open: {}", std::strerror(errno))));
  std::vector<UInt128> ids(c.n_docs);
  for (auto& id : ids) {
    uint8_t raw[16];
    if (!ids_in.read(reinterpret_cast<char*>(raw), sizeof raw))
      return unexpected(BuildError::store(fmt::format("cell ids spill read: cell {} holds fewer than {} ids", c.cell,
                                                      c.n_docs)));
    id = ::korvel::utils::le::load_u128(raw);
  }
  sv::MergedIvfSubsection sub;
  sub.bytes = std::move(bytes);
  sub.n_clusters = (index - centroids) / (4 * dim);
  sub.n_docs = c.n_docs;
  sub.codec = c.codec;
  return SplicedCell{std::move(sub), std::move(ids)};
}

}  // namespace

Result<void, BuildError> accumulate_splice_cell(const SpliceCells& cells, uint32_t cell, SplicedCell fragment) {
  if (cells.completed->contains(static_cast<uint32_t>(cell % cells.w))) return {};
  auto found = cells.built->find(cell);
  if (found != cells.built->end()) {
    SplicedCell existing;
    KORVEL_TRY_ASSIGN(existing, read_spliced(found->second, cells.dim));
    auto merged = sv::ivf_merge::merge_fragment_subsections(existing.first, existing.second, fragment.first,
                                                             fragment.second, cells.dim, cells.metric);
    if (!merged) return unexpected(BuildError::superfile(error::to_lower(merged.error())));
    fragment = std::move(*merged);
  }
  if (fragment.second.size() != fragment.first.n_docs)
    return unexpected(BuildError::store(fmt::format("cell {}: {} stable ids for {} documents", cell,
                                                    fragment.second.size(), fragment.first.n_docs)));
  const auto ivf = cell_subsection_path(cells.dir, cell), ids = cell_ids_path(cells.dir, cell);
  KORVEL_TRY(write_in(ivf, fragment.first.bytes, "cell subsection"));
  std::vector<uint8_t> raw(16 * fragment.second.size());
  for (size_t i = 0; i < fragment.second.size(); ++i) ::korvel::utils::le::store_u128(raw.data() + 16 * i, fragment.second[i]);
  KORVEL_TRY(write_in(ids, raw, "cell ids"));
  SpilledPackedCell done{ivf, ids, fragment.first.length(), cell, fragment.first.n_docs, fragment.first.codec};
  cells.checkpoint->built_cells[cell] = local_cell_of(done);
  (*cells.built)[cell] = std::move(done);
  return {};
}

}  // namespace korvel::supertable::drain
