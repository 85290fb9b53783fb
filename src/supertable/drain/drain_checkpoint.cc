#include "supertable/drain/drain_checkpoint.h"

#include <fcntl.h>
#include <sys/file.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <system_error>

#include "superfile/vector/rerank_codec.h"
#include "supertable/drain/remote_checkpoint.h"
#include "utils/blake3_hash.h"
#include "utils/json_strict.h"
#include "utils/log.h"
#include "utils/le_bytes.h"
#include "supertable/drain/log_target.h"

namespace korvel::supertable::drain {

namespace {
constexpr std::string_view kFile = "checkpoint.json";

using error::BuildError;

void put_u64(::korvel::utils::Blake3Hasher& h, uint64_t v) {
  uint8_t b[8];
  ::korvel::utils::le::store_u64(b, v);
  h.update(b);
}
void put_text(::korvel::utils::Blake3Hasher& h, const std::string& s) {
  h.update(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
}

Result<void, BuildError> sync_path(const std::filesystem::path& p, int flags) {
  const int fd = ::open(p.c_str(), flags);
  if (fd < 0)
    return unexpected(BuildError::store(fmt::format("drain checkpoint sync {}: {}", p.string(), std::strerror(errno))));
  const int rc = ::fsync(fd);
  ::close(fd);
  if (rc != 0)
    return unexpected(BuildError::store(fmt::format("drain checkpoint sync {}: {}", p.string(), std::strerror(errno))));
  return {};
}
}  // namespace

std::string drain_epoch_id(std::string_view options_hash, const std::vector<DrainCheckpointSource>& sources,
                           const std::vector<std::vector<uint64_t>>& layout, uint64_t writer_width, bool splice) {
  ::korvel::utils::Blake3Hasher h;
  uint8_t one[4];
  ::korvel::utils::le::store_u32(one, 1);
  h.update(one);
  put_u64(h, writer_width);
  put_text(h, std::string(options_hash));
  put_text(h, splice ? "splice" : "kmeans");
  for (const auto& s : sources) {
    put_text(h, s.superfile_id);
    put_text(h, s.uri);
    put_u64(h, s.birth_version);
  }
  for (const auto& b : layout) {
    put_u64(h, b.size());
    for (uint64_t v : b) put_u64(h, v);
  }
  return ::korvel::utils::to_hex(h.finalize());
}

std::filesystem::path drain_scratch_dir(const std::filesystem::path& root, std::string_view location,
                                        std::string_view epoch_id) {
  const auto base = root.empty() ? std::filesystem::temp_directory_path() : root;
  const std::string table = ::korvel::utils::to_hex(::korvel::utils::blake3(location)).substr(0, 16);
  return base / "korvel-drain" / table / std::string(epoch_id);
}

void remove_abandoned_epochs(const std::filesystem::path& epoch_dir) {
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(epoch_dir.parent_path(), ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (it->path() == epoch_dir || !it->is_directory()) continue;
    // Held: another process is draining that plan right now.
    auto lock = EpochLock::try_take(it->path());
    if (!lock) continue;
    log::info(kTarget, "[supertable drain] removing the scratch of an abandoned epoch",
              {{"epoch", it->path().filename().string()}});
    remove_drain_scratch(it->path());
  }
}

std::optional<DrainLocalCheckpoint> load_drain_local_checkpoint(const std::filesystem::path& dir,
                                                                std::string_view epoch_id) {
  std::ifstream in(dir / kFile);
  if (!in) return std::nullopt;
  auto lost = [&](std::string why) {
    log::warn(kTarget, "drain local checkpoint is lost; its batches are redone", {{"reason", why}});
    return std::nullopt;
  };
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // A key given twice means a damaged file: which copy counts cannot be told.
  auto parsed = ::korvel::utils::parse_json_unique_keys(text);
  if (!parsed) return lost(parsed.error());
  nlohmann::json j = std::move(*parsed);
  if (!j.is_object()) return lost("unparsable");
  try {
    DrainLocalCheckpoint c;
    c.epoch_id = j.at("epoch_id").get<std::string>();
    if (c.epoch_id != epoch_id) return lost("another epoch");
    if (j.at("schema").get<uint32_t>() != 1) return lost("another schema");
    c.batches_done = j.at("batches_done").get<uint64_t>();
    for (const auto& s : j.at("recorded_shards")) c.recorded_shards.insert(s.get<uint32_t>());
    if (j.contains("built_cells"))
      for (const auto& [key, b] : j.at("built_cells").items())
        c.built_cells.emplace(static_cast<uint32_t>(std::stoul(key)),
                              DrainLocalCell{b.at("subsection_len").get<uint64_t>(), b.at("n_docs").get<uint32_t>(),
                                             b.at("rerank_codec_id").get<uint64_t>()});
    for (const auto& [key, s] : j.at("spills").items()) {
      const uint32_t cell = static_cast<uint32_t>(std::stoul(key));
      auto shape = superfile::vector::spill_shape_from_checkpoint(
          cell, s.at("dim").get<uint64_t>(), s.at("rabitq_len").get<uint64_t>(), s.at("n_rows").get<uint32_t>(),
          s.at("n_quants").get<uint32_t>(), s.at("codec").get<uint64_t>());
      if (!shape) return lost(shape.error().to_string());
      c.spills.emplace(cell, *shape);
    }
    return c;
  } catch (const std::exception& e) {
    return lost(e.what());
  }
}

Result<void, BuildError> save_drain_local_checkpoint(const std::filesystem::path& dir,
                                                     const DrainLocalCheckpoint& checkpoint) {
  nlohmann::json spills = nlohmann::json::object();
  for (const auto& [cell, s] : checkpoint.spills)
    spills[std::to_string(cell)] = {{"dim", s.dim},
                                    {"rabitq_len", s.rabitq_len},
                                    {"n_rows", s.n_rows},
                                    {"n_quants", s.n_quants},
                                    {"codec", superfile::vector::rerank_codec_id(s.codec)}};
  nlohmann::json built = nlohmann::json::object();
  for (const auto& [cell, b] : checkpoint.built_cells)
    built[std::to_string(cell)] = {
        {"subsection_len", b.subsection_len}, {"n_docs", b.n_docs}, {"rerank_codec_id", b.rerank_codec_id}};
  const nlohmann::json j = {{"schema", 1},
                            {"epoch_id", checkpoint.epoch_id},
                            {"batches_done", checkpoint.batches_done},
                            {"spills", spills},
                            {"recorded_shards", checkpoint.recorded_shards},
                            {"built_cells", built}};
  const auto tmp = dir / (std::string(kFile) + ".tmp");
  {
    std::ofstream out(tmp, std::ios::trunc);
    out << j.dump();
    if (!out.flush()) return unexpected(BuildError::store("drain checkpoint write failed"));
  }
  KORVEL_TRY(sync_path(tmp, O_RDONLY));
  std::error_code ec;
  std::filesystem::rename(tmp, dir / kFile, ec);
  if (ec) return unexpected(BuildError::store(fmt::format("drain checkpoint rename: {}", ec.message())));
  return sync_path(dir, O_RDONLY | O_DIRECTORY);
}

void remove_drain_scratch(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  if (ec && ec != std::errc::no_such_file_or_directory)
    log::warn(kTarget, fmt::format("drain local checkpoint cleanup failed: {}", ec.message()));
}

void clear_drain_scratch(const std::filesystem::path& dir) {
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(dir, ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec)) {
    if (it->path().filename() == "lock") continue;
    std::error_code rm;
    std::filesystem::remove_all(it->path(), rm);
    if (rm) log::warn(kTarget, fmt::format("drain local checkpoint cleanup failed: {}", rm.message()));
  }
}

std::optional<EpochLock> EpochLock::try_take(const std::filesystem::path& dir) {
  const int fd = ::open((dir / "lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return std::nullopt;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return std::nullopt;
  }
  return EpochLock(fd);
}

EpochLock::~EpochLock() {
  if (fd_ >= 0) ::close(fd_);  // closing drops the lock
}

}  // namespace korvel::supertable::drain
