// The records that carry one compaction job from step to step: what a job keeps of each
// input whose tombstone sidecar it sealed (SealedInput, gathered with the job's seal
// time in JobSeals), what a finished job hands on to be committed (PreparedJob), and the
// interface of a merge strategy (SuperfileMerge) with the request its build receives.
#pragma once
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "superfile/builder/merge_input.h"
#include "superfile/builder/options.h"
#include "superfile/format/scratch_file.h"
#include "superfile/stats/superfile_stats.h"
#include "supertable/manifest/superfile_entry.h"
#include "supertable/reader_cache/disk/mmap_file.h"
#include "supertable/table_error.h"
#include "supertable/wal/tombstones_codec.h"
#include "supertable/writer/commit_attempt.h"
#include "utils/byte_sink.h"

namespace korvel::superfile::reader {
class SuperfileReader;
}

namespace korvel::storage {
class StorageProvider;
}

namespace korvel::supertable::optimize::compact {

using error::BuildError;
using error::CompactionError;
using manifest::SuperfileId;
using manifest::Uuid;

// One input whose sidecar the job sealed.
struct SealedInput {
  SuperfileId superfile_id;
  wal::RowBitmap tombstones;  // the deleted rows as sealed: the merge leaves them out
  std::string etag;           // the sidecar's etag as the job last wrote (or read) it
};

// The seals of one job. Shared by the job, the seal heartbeat and the batch commit,
// which re-stamp under `mu`; two re-stamps of one job never overlap.
struct JobSeals {
  Uuid compaction_id;                  // written into every seal; fixed
  std::mutex mu;                       // guards the fields below
  std::vector<SealedInput> inputs;     // job order
  wal::SealClock::time_point sealed_at;
  std::optional<SuperfileId> lost;     // an input whose seal was found taken over
};
using JobSealsPtr = std::shared_ptr<JobSeals>;

// Keeps the keys of uploaded but uncommitted objects in the process's upload registry,
// so a storage sweep in this process never deletes them; released when the last holder
// goes (the registry then keeps them a while longer).
class UploadHold {
 public:
  UploadHold(std::shared_ptr<storage::StorageProvider> storage, std::vector<std::string> keys);
  ~UploadHold();
  UploadHold(const UploadHold&) = delete;
  UploadHold& operator=(const UploadHold&) = delete;

 private:
  std::shared_ptr<storage::StorageProvider> storage_;
  std::vector<std::string> keys_;
};

// Where a job's time went, in seconds, and the bytes it read and wrote.
struct JobTimings {
  double seal = 0, merge = 0, upload = 0;
  uint64_t input_bytes = 0, output_bytes = 0;
};

// A finished job, ready to be committed. Owned by one holder at a time.
struct PreparedJob {
  std::vector<SuperfileId> input_ids;             // job order
  JobSealsPtr seals;
  manifest::EntryList outputs;                    // zero or one
  writer::UploadList pending_writes;              // data objects not stored yet
  writer::Contributions contributions;            // term-index shares of the outputs
  std::optional<std::pair<manifest::SuperfileUri, Bytes>> reader_cache_insert;
  std::shared_ptr<superfile::reader::SuperfileReader> reader_cache_reader;  // verified at prepare, or none
  std::optional<std::pair<manifest::SuperfileUri, Bytes>> disk_cache_insert;
  SuperfileId output_id;                          // nil without an output
  std::optional<SuperfileId> carried_tombstones;  // the output whose sidecar the job wrote
  std::optional<bool> drained;                    // the group the job was planned in; none: no companion
  std::shared_ptr<UploadHold> upload_hold;        // the outputs' keys, while uncommitted
  // The output's file mapping: its pages are handed back once uploaded (later reads
  // fault them in again from the page cache).
  reader_cache::disk::sources::MapHandle output_map;
  // The local file that holds the output's bytes, until the upload: a store on the same
  // file system takes it instead of a copy.
  std::shared_ptr<const superfile::format::ScratchFile> output_file;
  // The build's spent region files: removed beside the commit (or when the job goes).
  std::shared_ptr<superfile::format::ScratchBin> spent_scratch;
  JobTimings timings;
};

// What a strategy's build receives.
struct MergeRequest {
  superfile::builder::BuilderOptions options;
  std::vector<superfile::builder::MergeInput> inputs;      // job order
  manifest::EntryList entries;                             // the inputs' entries, job order
  std::vector<std::vector<uint32_t>> superseded;           // per input: its superseded cells
};

// A merge strategy. Shared by the job and the pool thread running its build, so it
// must be safe to share between threads.
class SuperfileMerge {
 public:
  virtual ~SuperfileMerge() = default;
  // Builds one superfile from the request into `sink`; its statistics.
  virtual Result<superfile::stats::SuperfileStats, BuildError> build(const MergeRequest& request,
                                                                     utils::ByteSink& sink) const = 0;
  // True when the build keeps every input row, deleted ones included, at its local row
  // number (one input, one output); false when it leaves out the rows it is told to.
  virtual bool preserves_tombstones() const = 0;
};

}  // namespace korvel::supertable::optimize::compact
