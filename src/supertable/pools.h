// The process-wide CPU pools of the table layer. Reader and writer pools are sized from
// the CPU count alone (the `supertable.*_threads` keys are accepted and change nothing);
// the maintenance pool from `vector.maintenance_threads`.
#pragma once
#include <cstddef>
#include <optional>
#include <string>

#include "utils/result.h"

namespace korvel::runtime_bridge {
class CpuPool;
}

namespace korvel::supertable::options {

// Threads of the reader pool for n CPUs: max(1, n).
size_t reader_pool_threads(size_t n);
// Threads of the writer pool for n CPUs: half of n rounded up, at least 1.
size_t writer_pool_threads(size_t n);

// The reader pool ("supertable-reader-{}"), built on the first call.
runtime_bridge::CpuPool& shared_reader_pool();
// The writer pool ("supertable-writer-{}"), built on the first call.
runtime_bridge::CpuPool& shared_writer_pool();

}  // namespace korvel::supertable::options

namespace korvel::supertable::writer {

// Threads of the maintenance pool: the configured count, or `parallelism` (1 when
// unknown) for auto; a configured 0 counts as 1.
size_t maint_pool_threads(std::optional<uint64_t> configured, std::optional<size_t> parallelism);

// The maintenance pool ("hidden-maint-cpu" on every thread), built on the first call
// with maint_pool_threads(`configured`, the CPU count): the process has one, so later
// calls get it whatever they pass. The error text ("hidden maintenance oneTBB pool: …")
// when it cannot be built, which the caller wraps as its store error.
Result<runtime_bridge::CpuPool*, std::string> maint_pool(std::optional<uint64_t> configured = std::nullopt);

}  // namespace korvel::supertable::writer
