/*
 * Folds new fragments into finished cells on disk, one fragment per call. accumulate_splice_cell
 * reads a cell built earlier back into memory, merges the fragment into it, and spill_packed_cell
 * writes the result over the same two file names. The built map and the checkpoint are shared
 * between calls and are updated only after both files are in place. Each file is written under a
 * temporary name, synced and then renamed.
 */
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

// The shortest subsection read_spliced accepts; it keeps the two 8-byte loads at offsets 32 and
// 40, which end at byte 48, inside the buffer.
constexpr size_t kSubHeader = 60;


// The error number comes in by value, taken before the close here can overwrite errno. An fd of -1
// means there is nothing to close.
Result<void, BuildError> fail_step(std::string_view step, int err, int fd = -1) {
  if (fd >= 0) ::close(fd);
  return unexpected(BuildError::store(fmt::format("{}: {}", step, std::strerror(err))));
}

// Writes all of `bytes` to `fd`; false with errno set on a failure.
bool write_bytes(int fd, std::span<const uint8_t> bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    // A signal arriving before any byte was written is no failure, so the same bytes are tried
    // again. A short write continues with the rest through subspan below.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A write of zero bytes sets no errno; EIO gives the caller an error to report, and
      // returning keeps the loop from spinning.
      if (n == 0) errno = EIO;
      return false;
    }
    bytes = bytes.subspan(size_t(n));
  }
  return true;
}

Result<void, BuildError> rename_step(const std::filesystem::path& tmp, const std::filesystem::path& path,
                                     std::string_view step) {
  std::error_code ec;
  std::filesystem::rename(tmp, path, ec);
  if (ec) return unexpected(BuildError::store(fmt::format("{}: {}", step, ec.message())));
  return {};
}

// The subsection bytes straight to "cell-c.ivf.tmp", synced, then renamed in.
Result<void, BuildError> write_subsection_file(const std::filesystem::path& path, std::span<const uint8_t> bytes) {
  const auto tmp = path.string() + ".tmp";
  // O_TRUNC empties a temporary file left by an interrupted run, so no old tail survives behind
  // shorter new bytes.
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return fail_step("cell subsection create", errno);
  if (!write_bytes(fd, bytes)) return fail_step("cell subsection write", errno, fd);
  // Synced before the rename, so the final name never leads to contents that have not reached the
  // device.
  if (::fsync(fd) != 0) return fail_step("cell subsection fsync", errno, fd);
  ::close(fd);
  return rename_step(tmp, path, "cell subsection rename");
}

// The stable ids, 16 little-endian bytes each, to "cell-c.ids.tmp" through an 8 KiB
// buffer, flushed and synced, then renamed in.
Result<void, BuildError> write_ids_file(const std::filesystem::path& path, std::span<const UInt128> ids) {
  constexpr size_t kBuffer = 8192;
  const auto tmp = path.string() + ".tmp";
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return fail_step("cell ids create", errno);
  uint8_t buffer[kBuffer];
  size_t held = 0;
  for (const UInt128 id : ids) {
    // 8192 is a multiple of 16, so the buffer fills exactly at 512 ids. With 600 ids, the 513th
    // triggers a write of 8192 bytes and the flush after the loop writes the other 88, 1408 bytes.
    if (held + 16 > kBuffer) {
      if (!write_bytes(fd, {buffer, held})) return fail_step("cell ids write", errno, fd);
      held = 0;
    }
    ::korvel::utils::le::store_u128(buffer + held, id);
    held += 16;
  }
  // Without ids this writes nothing and still succeeds, leaving an empty file, the length a
  // restore expects for zero documents.
  if (!write_bytes(fd, {buffer, held})) return fail_step("cell ids flush", errno, fd);
  if (::fsync(fd) != 0) return fail_step("cell ids fsync", errno, fd);
  ::close(fd);
  return rename_step(tmp, path, "cell ids rename");
}

// The cell's finished subsection and ids as they are on disk.
Result<SplicedCell, BuildError> read_spliced(const SpilledPackedCell& c, uint64_t dim) {
  std::ifstream in(c.subsection_path, std::ios::binary);
  if (!in) return unexpected(BuildError::store(fmt::format("cell subsection spill read: {}", std::strerror(errno))));
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Checked against the recorded length before any offset is read from the bytes, so a truncated
  // file is reported as such.
  if (bytes.size() != c.subsection_len)
    return unexpected(BuildError::store(
        fmt::format("cell {}: spill length {} != expected {}", c.cell, bytes.size(), c.subsection_len)));
  if (bytes.size() < kSubHeader)
    return unexpected(BuildError::store(fmt::format("cell {}: spilled subsection too short", c.cell)));
  const uint64_t centroids = ::korvel::utils::le::load_u64(bytes.data() + 32);
  const uint64_t index = ::korvel::utils::le::load_u64(bytes.data() + 40);
  // The order matters: the first test keeps the unsigned subtraction from wrapping, and the second
  // keeps the remainder from dividing by zero.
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
  // The cluster count is not recorded, so it is derived from the size of the centroid region, 4
  // bytes per dimension each. With dim 128 and offsets 60 and 5180, 5120 / 512 gives 10 clusters.
  sub.n_clusters = (index - centroids) / (4 * dim);
  sub.n_docs = c.n_docs;
  sub.codec = c.codec;
  return SplicedCell{std::move(sub), std::move(ids)};
}

}  // namespace

Result<SpilledPackedCell, BuildError> spill_packed_cell(const std::filesystem::path& dir, uint32_t cell,
                                                       const sv::ivf_merge::MergedIvfSubsection& subsection,
                                                       std::span<const UInt128> stable_ids) {
  // Ids belong to documents by position, so a count mismatch is refused before either file is
  // touched.
  if (stable_ids.size() != subsection.n_docs)
    return unexpected(BuildError::store(fmt::format("cell {}: stable_ids len {} != subsection n_docs {}", cell,
                                                    stable_ids.size(), subsection.n_docs)));
  const auto ivf = cell_subsection_path(dir, cell), ids = cell_ids_path(dir, cell);
  // The subsection is complete on disk before its ids are started.
  KORVEL_TRY(write_subsection_file(ivf, subsection.bytes));
  KORVEL_TRY(write_ids_file(ids, stable_ids));
  return SpilledPackedCell{ivf, ids, subsection.length(), cell, subsection.n_docs, subsection.codec};
}

Result<void, BuildError> accumulate_splice_cell(const SpliceCells& cells, uint32_t cell, SplicedCell fragment) {
  // A cell's shard is its number modulo w: with w = 8, cell 19 belongs to shard 3. If that shard
  // is already completed, the fragment is dropped and nothing is written.
  if (cells.completed->contains(static_cast<uint32_t>(cell % cells.w))) return {};
  auto found = cells.built->find(cell);
  if (found != cells.built->end()) {
    SplicedCell existing;
    // Loads the whole cell, so memory must hold the old subsection, the fragment and the merged
    // result together.
    KORVEL_TRY_ASSIGN(existing, read_spliced(found->second, cells.dim));
    auto merged = sv::ivf_merge::merge_fragment_subsections(existing.first, existing.second, fragment.first,
                                                             fragment.second, cells.dim, cells.metric);
    if (!merged) return unexpected(BuildError::superfile(error::to_lower(merged.error())));
    fragment = std::move(*merged);
  }
  SpilledPackedCell done;
  KORVEL_TRY_ASSIGN(done, spill_packed_cell(cells.dir, cell, fragment.first, fragment.second));
  // Reached only after both files were renamed in, so a failed write leaves the checkpoint entry
  // unchanged. The record is taken before done is moved into the map.
  cells.checkpoint->built_cells[cell] = local_cell_of(done);
  (*cells.built)[cell] = std::move(done);
  return {};
}

}  // namespace korvel::supertable::drain
