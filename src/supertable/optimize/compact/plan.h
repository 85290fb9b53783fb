// The compaction planner: which superfiles of a table are merged together. Candidates
// carry the facts a decision needs (partition, size, rows, deleted rows, a live seal, an
// outdated column type); select() groups them by partition key, keeps the ones worth
// merging, puts the most deleted first and packs them greedily into jobs bounded by the
// target output size and the input-memory cap. A job is emitted only when it pays off:
// enough members, enough live bytes, or a member that must be rewritten.
//
// Pure computation over the values given: no I/O, no locks, no failure.
#pragma once
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/config.h"
#include "supertable/manifest/superfile_entry.h"
#include "supertable/schema/table_schema.h"
#include "supertable/wal/tombstones_codec.h"
#include "utils/int128.h"

namespace korvel::supertable::optimize::compact {

// The compaction settings of one table (also the configuration section `compaction`).
using CompactionSettings = config::CompactionSettings;

namespace plan {

// One compaction candidate.
struct SuperfileStats {
  std::string partition_key;
  manifest::SuperfileId superfile_id;
  uint64_t size_bytes = 0;     // recorded object length; 0 without subsection offsets
  uint64_t rows = 0;
  uint64_t deleted_rows = 0;
  uint64_t birth_version = 0;  // separates drained from undrained superfiles
  StableId id_min = 0; // inputs of a job are merged in ascending id order
  bool live_seal = false;      // a compaction seal younger than the stale-seal timeout
  wal::SealClock::time_point seal_stale_at{};  // when that seal goes stale; set with live_seal
  bool must_rewrite = false;   // stores a column in a type other than the table's
};

// One planned merge.
struct CompactionJob {
  std::string partition_key;
  std::vector<manifest::SuperfileId> superfile_ids;  // packing order
  uint64_t live_bytes = 0;
};

// The tombstone state of one superfile as its sidecar gave it.
struct TombstoneState {
  std::shared_ptr<const wal::RowBitmap> deleted;  // null: none
  std::optional<wal::SealRecord> seal;
};
using TombstoneMap = std::map<manifest::SuperfileId, TombstoneState>;

// What builds the candidates of one pass; everything is borrowed for the call.
struct CandidateInputs {
  const std::vector<std::shared_ptr<const manifest::SuperfileEntry>>* entries = nullptr;  // listed superfiles, in list order
  const TombstoneMap* tombstones = nullptr;
  wal::SealClock::time_point now;
  std::chrono::milliseconds stale_seal_timeout{120000};
  const schema::TableSchema* schema = nullptr;
  std::string id_column = "_id";
};

// One candidate per distinct superfile (first occurrence counts), in list order.
std::vector<SuperfileStats> build_candidates(const CandidateInputs& in);

// The ids of the table fields the superfile still stores in another type (an entry
// without a physical schema: every field with a pending conversion).
std::vector<uint32_t> unconverted_columns(const manifest::SuperfileEntry& entry, const schema::TableSchema& schema,
                                          const std::string& id_column);

// The jobs for `candidates`: partitions in ascending key order, within one in packing
// order.
std::vector<CompactionJob> select(const std::vector<SuperfileStats>& candidates, const CompactionSettings& settings);

}  // namespace plan
}  // namespace korvel::supertable::optimize::compact
