/*
 * Formats the phase timings of a commit into single info lines, and writes nothing unless the I/O
 * timeline and info logging for this target are both on.
 */
#include "supertable/writer/commit_timing.h"

#include <fmt/format.h>

#include "storage/io_counters.h"
#include "utils/log.h"
#include "supertable/writer/log_target.h"

namespace korvel::supertable::writer {

namespace {
// Divides by 2^20, so 1572864 bytes print as 1.5.
double mib(uint64_t bytes) { return static_cast<double>(bytes) / 1048576.0; }
}  // namespace

// The timeline flag is tested first, so the log level is not looked up while it is off.
bool commit_timing_on() { return storage::io_counters::timeline_on() && log::enabled(log::Level::Info, kTarget); }

void log_vector_route_timing(const VectorRouteTiming& t, double publish_ms) {
  // Returns before the message is formatted, which spares that cost on ordinary commits.
  if (!commit_timing_on()) return;
  log::info(kTarget, fmt::format("[supertable commit] build {:.1f}ms ({:.1f} MiB output) + upload drain {:.1f}ms + "
                                 "prepare {:.1f}ms + publish {:.1f}ms ({:.1f} MiB data PUT)",
                                 t.build_ms, mib(t.output_bytes), t.upload_drain_ms, t.prepare_ms, publish_ms,
                                 mib(t.data_bytes_put)));
}

void log_pack_timing(double flatten_ms, double assign_ms, double pack_ms) {
  if (!commit_timing_on()) return;
  log::info(kTarget, fmt::format("[supertable commit] flatten {:.3f}ms + assign {:.3f}ms + shard pack/finish {:.3f}ms",
                                 flatten_ms, assign_ms, pack_ms));
}

}  // namespace korvel::supertable::writer
