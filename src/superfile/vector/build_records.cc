/*
 * Supplies the working parts of an index build: a reservoir sample of rows, the copying of a
 * finished subsection to a sink, scratch directories and a checksumming writer. The reservoir
 * draws in advance which row it will take next, so rows in between cost one comparison. Failures
 * are returned as results, except when a scratch directory is removed.
 */
#include "superfile/vector/build_records.h"

#include <cmath>
#include <cerrno>
#include <cstdlib>

#include <fmt/format.h>

#include "utils/temp_dir.h"
#include "utils/crc32c.h"

namespace korvel::superfile::vector {

// ---------------------------------------------------------------- Reservoir

Reservoir::Reservoir(uint64_t capacity, uint64_t dim, uint64_t seed) : capacity_(capacity), dim_(dim), rng_(seed) {}

// Uses 53 random bits and yields a value in (0, 1], never 0, so its logarithm is finite.
double Reservoir::draw_u() {
  const uint64_t bits = rng_.next_u64() >> 11;
  return 1.0 - double(bits) * 0x1p-53;
}

void Reservoir::compute_next() {
  const double u = draw_u();
  const double denom = std::log(1.0 - w_);
  uint64_t skip = 0;
  if (!(denom == 0.0 && !std::signbit(denom)) && std::isfinite(denom)) {
    const double q = std::floor(std::log(u) / denom);
    if (std::isnan(q) || q < 0) skip = 0;
    else if (q >= 0x1p64) skip = UINT64_MAX;
    else skip = uint64_t(q);
  }
  // A saturated skip wraps to seen_ - 1, a row already passed, so no later row matches.
  next_ = seen_ + skip;  // wraps
}

// Fills the sample first, then replaces a random slot whenever row next_ arrives. Each row must
// hold dim_ values, or the slot offsets break.
void Reservoir::update(std::span<const float> row) {
  const uint64_t s = seen_;
  seen_ = s + 1;
  const uint64_t k = capacity_;
  if (s < k) {
    rows_.insert(rows_.end(), row.begin(), row.end());
    if (seen_ == k) {
      w_ = std::exp(std::log(draw_u()) / double(k));
      compute_next();
    }
    return;
  }
  if (s != next_) return;
  const uint64_t j = rng_.uniform_index(k);
  std::copy(row.begin(), row.end(), rows_.begin() + j * dim_);
  w_ = w_ * std::exp(std::log(draw_u()) / double(k));
  compute_next();
}

// ---------------------------------------------------------------- SubsectionBytes

BResult<void> SubsectionBytes::write_to(ByteSink& sink) const {
  if (!file) {
    if (bytes.size() != length)
      return unexpected(build_invariant("subsection length differs from its bytes"));
    KORVEL_BTRY_IO(sink.write(bytes));
    return {};
  }
  KORVEL_BTRY_IO_ASSIGN(uint64_t copied, copy_file_to(*file, sink, 1 << 20));
  // Checked after the copy, so on a mismatch the sink has already received the bytes.
  if (copied != length)
    return unexpected(build_schema(fmt::format("subsection file {} holds {} bytes, expected {}", file->string(),
                                               copied, length)));
  return {};
}

// ---------------------------------------------------------------- scratch directories

Result<std::filesystem::path, IoError> make_temp_dir(const std::filesystem::path& parent, std::string_view prefix) {
  std::string tmpl = (parent / (std::string(prefix) + "XXXXXX")).string();
  // mkdtemp replaces the X characters in place, so tmpl holds the real name afterwards.
  if (::mkdtemp(tmpl.data()) == nullptr) return unexpected(IoError::from_errno("create directory", tmpl, errno));
  return std::filesystem::path(tmpl);
}

BResult<std::filesystem::path> ScratchDir::path() {
  if (path_) return *path_;
  KORVEL_BTRY_IO_ASSIGN(auto p, make_temp_dir(utils::scratch_dir_or_system(root_), "korvel-vector-"));
  // Set only after creation succeeds, so a failed call can be retried.
  path_ = p;
  return p;
}

void ScratchDir::remove() {
  if (!path_) return;
  std::error_code ec;
  std::filesystem::remove_all(*path_, ec);
  // Forgetting the path lets a later path() call create a new directory.
  path_.reset();
}

BResult<void> write_at(RwFile& file, std::span<const uint8_t> bytes) {
  KORVEL_BTRY_IO(file.pwrite_all(0, bytes));
  return {};
}

Result<void, IoError> CrcWriter::write(std::span<const uint8_t> bytes) {
  // Runs first, so a failed write leaves the checksum unchanged.
  KORVEL_TRY(inner_.write(bytes));
  crc_ = utils::checksum::crc32c_append(crc_, bytes);
  return {};
}

}  // namespace korvel::superfile::vector
