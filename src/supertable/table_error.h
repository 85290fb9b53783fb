// The error values of the table layer, one enumeration per kind of table operation
// (queries, opens, builds, commits, manifest updates, compaction, optimize, reindex,
// garbage collection). Every kind has one fixed display template (one table per type, in
// the .cc) and a named payload; most conversions keep the lower error as that text, and
// the maintenance errors also keep it, converted, as their cause so its kind survives.
// Plain values, safe to move between threads.
//
// Lower errors whose layers are not linked into this one yet (storage, superfile
// reader and builder, manifest loading, term statistics, the SQL engine, caches, the
// write-ahead sweep) are held as a LowerError: its origin (the kind), its display text,
// the chain of errors it wraps, and the one class the conversions here test (a storage
// kind, an unsupported format, ...) with the payloads some origins carry (an
// over-budget message, the query error an engine error holds). Each of those layers adds
// one capture function, `LowerError to_lower(const TheirError&)`, that classifies its
// own variants; the rules below then apply unchanged.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "storage/storage_error.h"
#include "supertable/schema/schema_error.h"
#include "utils/korvel_error.h"

namespace korvel::superfile::error {
struct BuildError;
}

namespace korvel::supertable::error {

using KorvelError = ::korvel::error::KorvelError;
class QueryError;

// The kind of a storage error: the storage layer's own.
using StorageKind = storage::StorageError::Kind;

// A captured error of a lower layer (see the header comment).
struct LowerError {
  enum class Origin {
    Storage,         // storage::StorageError; storage_kind set
    Read,            // superfile ReadError
    Fts,             // full-text error
    Vector,          // vector error
    SuperfileBuild,  // superfile::error::BuildError
    ManifestLoad,    // ManifestLoadError
    TermStats,       // TermStatsError
    SqlEngine,       // an error of the embedded SQL engine
    Io,              // an operating-system I/O error; inner is what it wraps
    Cache,           // reader-cache, disk-cache or tombstone-sidecar cache error
    Other,
  };
  // What the conversions test of an error of one origin; one class per error.
  enum class Class {
    Plain,              // nothing beyond its origin
    InvalidQuery,       // Read: Fts(NegationOnly|PositionsUnavailable) at top
    UnsupportedFormat,  // Read: removed analyzer / index too old
    Internal,           // Read: innermost WrongCodec / DocIdOutOfRange
    Unsupported,        // SuperfileBuild: VectorRerankCodecUnimplemented
    Backend,            // SuperfileBuild: VectorReadError, BatchReadError, Io, Footer
    PointerVanished,    // ManifestLoad: PointerVanished
    StorageVariant,     // ManifestLoad: its storage variant (inner is the storage error)
  };
  Origin origin = Origin::Other;
  Class cls = Class::Plain;
  std::string text;                            // display text
  std::optional<StorageKind> storage_kind;     // Origin::Storage
  std::shared_ptr<const LowerError> inner;     // the error this one wraps (its cause)
  std::optional<std::string> over_budget;      // Read, Fts, Vector: a memory-budget refusal message
  std::optional<std::string> resources_exhausted_root;  // SqlEngine: the root's message
  std::shared_ptr<const QueryError> query;     // SqlEngine external error / TermStats::Open payload

  bool is(Class c) const { return cls == c; }

  static LowerError storage(StorageKind kind, std::string text);
  static LowerError other(Origin origin, std::string text);

  // True when a walk of this error and the errors it wraps meets a storage error of
  // this kind.
  bool chain_has_storage(StorageKind kind) const;
  // True when the walk meets a read error whose unsupported-format test holds.
  bool chain_has_unsupported_read() const;
};

using LowerPtr = std::shared_ptr<const LowerError>;

// Captures of the lower errors already linked in.
LowerError to_lower(const storage::StorageError& e);
LowerError to_lower(const superfile::error::BuildError& e);

// Payloads shared by the error types below: none, or one text.
struct NoPayload {};
// A superfile id, or a message.
struct TextPayload {
  std::string text;
};

// ---------------------------------------------------------------- QueryError

class QueryError {
 public:
  enum class Kind { Store, Parquet, InvalidQuery, Internal, Unsupported, SqlEngine, OverBudget,
                    ManifestLoad, PermissionDenied };
  [[gnu::cold]] static QueryError make(Kind k, std::string text) { return QueryError(k, std::move(text), nullptr); }
  [[gnu::cold]] static QueryError sql_engine(LowerError engine_error);
  [[gnu::cold]] static QueryError manifest_load(LowerError load_error);

  // A read error (Origin::Read) by its classification.
  [[gnu::cold]] static QueryError from_read(const LowerError& read_error);
  // A failure of the superfile store (reader cache, disk cache, storage, Parquet).
  [[gnu::cold]] static QueryError store(const LowerError& err);
  // A failure of the tombstone sidecar cache.
  [[gnu::cold]] static QueryError tombstone_cache(const LowerError& err);
  // A programming fault, or an SQL-engine or Arrow error, as Internal.
  [[gnu::cold]] static QueryError internal(std::string text) { return make(Kind::Internal, std::move(text)); }
  // A query the caller got wrong (InvalidQuery).
  [[gnu::cold]] static QueryError invalid(std::string text) { return make(Kind::InvalidQuery, std::move(text)); }

  Kind kind() const { return kind_; }
  // The payload text (for SqlEngine and ManifestLoad the held error's text).
  const std::string& text() const { return text_; }
  const LowerPtr& lower() const { return lower_; }
  std::string to_string() const;
  // The memory-budget refusal message the error carries, if any.
  std::optional<std::string> over_budget() const;
  // Wraps this error as the SQL engine's external error so it survives engine plans.
  LowerError into_sql_engine_error() const;

 private:
  QueryError(Kind k, std::string t, LowerPtr l) : kind_(k), text_(std::move(t)), lower_(std::move(l)) {}
  Kind kind_;
  std::string text_;
  LowerPtr lower_;
};

// ---------------------------------------------------------------- BuildError

class BuildError {
 public:
  enum class Kind {
    NoDocuments, HydrateIndexedTable, HydrateTargetRows, HydrateChunkTooLarge, HydrateInput,
    MissingIdColumn, IdColumnType, ReservedIdName, FtsColumnMissing, FtsColumnType, Bm25Params,
    VectorColumnMissing, VectorColumnType, VectorDimMismatch, NullVectors, VectorDimRange,
    DuplicateLogicalName, ReservedSeparator, ReservedPrefix, Schema, SchemaMoved, Superfile,
    OverBudget, WriterOutstanding, Store, Unsupported, PermissionDenied, DroppedAndPurged,
    WriteContention, ThreadPool, ReadBack, StorageConstruction, DiskCacheRoot,
    PartitionColumnMissing, NonFiniteVector,
  };

  // A variant without payload, or with one text (a column name or a message).
  [[gnu::cold]] static BuildError make(Kind k, std::string text = {});
  // A failure of the write path with its message (Store).
  [[gnu::cold]] static BuildError store(std::string text) { return make(Kind::Store, std::move(text)); }
  [[gnu::cold]] static BuildError hydrate_indexed_table(uint64_t fts, uint64_t vectors);
  [[gnu::cold]] static BuildError hydrate_chunk_too_large(uint64_t rows, uint32_t max);
  [[gnu::cold]] static BuildError hydrate_input(LowerError err);
  [[gnu::cold]] static BuildError id_column_type(std::string column, std::string found);
  [[gnu::cold]] static BuildError fts_column_type(std::string column, std::string found);
  [[gnu::cold]] static BuildError bm25_params(std::string column, float k1, float b);
  [[gnu::cold]] static BuildError vector_column_type(std::string column, uint64_t dim, std::string found);
  [[gnu::cold]] static BuildError vector_dim_mismatch(std::string column, uint64_t dim, uint64_t list_size);
  [[gnu::cold]] static BuildError null_vectors(std::string column, std::vector<uint64_t> offsets);
  [[gnu::cold]] static BuildError vector_dim_range(std::string column, uint64_t dim);
  [[gnu::cold]] static BuildError non_finite_vector(std::string column, uint64_t row, float value);
  [[gnu::cold]] static BuildError schema(supertable::schema::SchemaError e);
  [[gnu::cold]] static BuildError schema_moved(uint32_t from, uint32_t to);
  [[gnu::cold]] static BuildError superfile(LowerError err);
  [[gnu::cold]] static BuildError storage_construction(LowerError storage_error);

  // Conversions of lower errors.
  [[gnu::cold]] static BuildError from_read(const LowerError& read_error);
  [[gnu::cold]] static BuildError from_query(const QueryError& e);
  [[gnu::cold]] static BuildError from_term_stats(const LowerError& term_stats_error);

  // The payloads of the kinds with more than one text (NoPayload, TextPayload and the
  // schema error cover the rest).
  struct IndexCounts {  // HydrateIndexedTable
    uint64_t fts = 0, vectors = 0;
  };
  struct ChunkRows {  // HydrateChunkTooLarge
    uint64_t rows = 0;
    uint32_t max = 0;
  };
  struct ColumnFound {  // IdColumnType, FtsColumnType
    std::string column, found;
  };
  struct Bm25Values {  // Bm25Params
    std::string column;
    float k1 = 0, b = 0;
  };
  struct VectorType {  // VectorColumnType
    std::string column;
    uint64_t dim = 0;
    std::string found;
  };
  struct VectorDims {  // VectorDimMismatch
    std::string column;
    uint64_t dim = 0, list_size = 0;
  };
  struct NullRows {  // NullVectors
    std::string column;
    std::vector<uint64_t> offsets;
  };
  struct ColumnDim {  // VectorDimRange
    std::string column;
    uint64_t dim = 0;
  };
  struct NonFiniteValue {  // NonFiniteVector
    std::string column;
    uint64_t row = 0;
    float value = 0;
  };
  struct SchemaIds {  // SchemaMoved
    uint32_t from = 0, to = 0;
  };
  using Payload = std::variant<NoPayload, TextPayload, supertable::schema::SchemaError, IndexCounts, ChunkRows,
                               ColumnFound, Bm25Values, VectorType, VectorDims, NullRows, ColumnDim, NonFiniteValue,
                               SchemaIds>;

  Kind kind() const { return kind_; }
  const Payload& payload() const { return payload_; }
  // The payload when it is a T, else null.
  template <class T>
  const T* get() const {
    return std::get_if<T>(&payload_);
  }
  // The text payload, or the column a payload names; empty for none.
  const std::string& text() const;
  const supertable::schema::SchemaError* schema_error() const { return get<supertable::schema::SchemaError>(); }
  const LowerPtr& lower() const { return lower_; }
  std::string to_string() const;

  // A lost race: Schema(SchemaConflict), SchemaMoved, WriterOutstanding, WriteContention,
  // StorageConstruction(PreconditionFailed).
  bool is_conflict() const;
  // PermissionDenied, StorageConstruction(PermissionDenied).
  bool is_permission_denied() const;

 private:
  BuildError(Kind k, Payload p) : kind_(k), payload_(std::move(p)) {}
  Kind kind_;
  Payload payload_;
  LowerPtr lower_;
};

// ---------------------------------------------------------------- CommitError

class CommitError {
 public:
  enum class Kind { Storage, Build, Manifest, ManifestEncode, PointerParse, RetriesExhausted,
                    PointerDeleted, SealChanged, SchemaMoved };
  static CommitError storage(LowerError storage_error);
  static CommitError build(BuildError e);
  // Manifest (the manifest error's text), ManifestEncode, PointerParse, SealChanged (the
  // superfile id), RetriesExhausted, PointerDeleted.
  static CommitError make(Kind k, std::string text = {});
  static CommitError schema_moved(uint32_t from, uint32_t to);

  Kind kind() const { return kind_; }
  const LowerPtr& storage_error() const { return lower_; }
  const std::shared_ptr<const BuildError>& build_error() const { return build_; }
  std::string to_string() const;
  // Classification into the writer's build error.
  BuildError into_build_error() const;
  bool is_conflict() const;
  bool is_permission_denied() const;

 private:
  explicit CommitError(Kind k) : kind_(k) {}
  Kind kind_;
  std::string text_;
  uint32_t from_ = 0, to_ = 0;
  LowerPtr lower_;
  std::shared_ptr<const BuildError> build_;
};

// ---------------------------------------------------------------- ManifestError

class ManifestError {
 public:
  enum class Kind { PartitionBoundary, AlreadyPartitioned, AlreadyListed, ManifestLoad, UnknownPart };
  // The text is the payload (a message, a superfile id, a part id, or the load error's text).
  static ManifestError make(Kind k, std::string text) { return ManifestError(k, std::move(text)); }
  // ManifestLoad keeping the load error (its text is the payload).
  static ManifestError manifest_load(LowerError load_error);
  Kind kind() const { return kind_; }
  // The payload alone, without the kind's message around it.
  const std::string& text() const { return text_; }
  // The manifest load error of ManifestLoad, when kept.
  const LowerPtr& lower() const { return lower_; }
  std::string to_string() const;

 private:
  ManifestError(Kind k, std::string t) : kind_(k), text_(std::move(t)) {}
  Kind kind_;
  std::string text_;
  LowerPtr lower_;
};

// ---------------------------------------------------------------- OpenError

class OpenError {
 public:
  enum class Kind { Pointer, ListParse, ManifestLoad, PartLoad, ContentHash, Storage, Build, Commit };
  static OpenError pointer(LowerError storage_error);
  static OpenError list_parse() { return OpenError(Kind::ListParse); }
  static OpenError manifest_load(LowerError load_error);
  static OpenError part_load(LowerError failure, std::string message);
  static OpenError content_hash(std::string expected, std::string got);
  static OpenError storage(LowerError storage_error);
  static OpenError build(BuildError e);
  static OpenError commit(CommitError e);

  Kind kind() const { return kind_; }
  std::string to_string() const;
  // The open failed because another writer won a race.
  bool is_conflict() const;
  // The open failed on a permission denial.
  bool is_permission_denied() const;

 private:
  // ContentHash: the hash the manifest names and the one its bytes have.
  struct Hashes {
    std::string expected, got;
  };
  explicit OpenError(Kind k) : kind_(k) {}
  Kind kind_;
  std::string text_;  // ManifestLoad: the load error's text; PartLoad: the message
  Hashes hashes_;
  LowerPtr lower_;
  std::shared_ptr<const BuildError> build_;
  std::shared_ptr<const CommitError> commit_;
};

// ---------------------------------------------------------------- GcError

class GcError {
 public:
  enum class Kind { Storage, NoStorage };
  static GcError storage(LowerError storage_error);
  static GcError no_storage() { return GcError(Kind::NoStorage); }
  Kind kind() const { return kind_; }
  std::string to_string() const;

 private:
  explicit GcError(Kind k) : kind_(k) {}
  Kind kind_;
  LowerPtr lower_;
};

// The payloads of the maintenance errors below, one struct per shape of kind.
// TombstoneSealed: the sidecar's superfile and the compaction that sealed it.
struct SealedBy {
  std::string superfile, compaction;
};
// UnsettledMarks: the sidecar's superfile and the unfinished update whose marks it holds.
struct HeldMarks {
  std::string superfile, update;
};
// ReindexError::Rewrite: the superfile and the failure's text.
struct RewriteFailure {
  std::string superfile, text;
};

// ---------------------------------------------------------------- CompactionError

class CompactionError {
 public:
  enum class Kind { NoStorage, SuperfileNotFound, EmptyMerge, TombstoneSealed, TombstoneChanged,
                    SealRetriesExhausted, SealFailed, Build, Unsupported, Commit, Refresh,
                    AlreadyRunning, UnsettledMarks };
  using Payload = std::variant<NoPayload, TextPayload, SealedBy, HeldMarks>;

  // A kind without payload, or with one text (the superfile id or the message).
  static CompactionError make(Kind k, std::string text = {});
  static CompactionError tombstone_sealed(std::string superfile, std::string compaction);
  static CompactionError unsettled_marks(std::string superfile, std::string update);
  // A build error of a step: Unsupported keeps its text, any other is Build with its
  // display text; the build error stays as the cause.
  static CompactionError from_build(const BuildError& e);
  // A stamp that failed after the commit: Refresh with the error's display text.
  static CompactionError refresh(const BuildError& e);

  Kind kind() const { return kind_; }
  const Payload& payload() const { return payload_; }
  // The text payload, or the superfile of a two-id payload; empty for none.
  const std::string& text() const;
  // The lower error this one came from, converted, or null.
  const KorvelError* cause() const { return cause_.get(); }
  std::string to_string() const;

 private:
  CompactionError(Kind k, Payload p) : kind_(k), payload_(std::move(p)) {}
  Kind kind_;
  Payload payload_;
  ::korvel::error::Cause cause_;
};

// ---------------------------------------------------------------- OptimizeError

class OptimizeError {
 public:
  enum class Kind { NoStorage, SuperfileNotFound, EmptyMerge, TombstoneSealed, SealFailed, Build,
                    Unsupported, Commit, Refresh, AlreadyRunning, Gc, WalSweep };
  using Payload = std::variant<NoPayload, TextPayload, SealedBy>;

  static OptimizeError make(Kind k, std::string text = {});
  static OptimizeError gc(GcError e);
  static OptimizeError wal_sweep(LowerError sweep_error);
  // Kind by kind; the compaction error's cause stays the cause.
  static OptimizeError from_compaction(const CompactionError& e);
  Kind kind() const { return kind_; }
  const Payload& payload() const { return payload_; }
  const std::string& text() const;
  const KorvelError* cause() const { return cause_.get(); }
  std::string to_string() const;

 private:
  OptimizeError(Kind k, Payload p) : kind_(k), payload_(std::move(p)) {}
  Kind kind_;
  Payload payload_;
  ::korvel::error::Cause cause_;
};

// ---------------------------------------------------------------- ReindexError

class ReindexError {
 public:
  enum class Kind { NoStorage, AlreadyRunning, Assess, Unsupported, Rewrite };
  using Payload = std::variant<NoPayload, TextPayload, RewriteFailure>;

  static ReindexError make(Kind k, std::string text = {});
  static ReindexError rewrite(std::string superfile, std::string text);
  // A failure while sizing up the superfiles of a reindex.
  static ReindexError assess(const CompactionError& e);
  Kind kind() const { return kind_; }
  const Payload& payload() const { return payload_; }
  // The text payload (for Rewrite the failure's text); empty for none.
  const std::string& text() const;
  const KorvelError* cause() const { return cause_.get(); }
  std::string to_string() const;

 private:
  ReindexError(Kind k, Payload p) : kind_(k), payload_(std::move(p)) {}
  Kind kind_;
  Payload payload_;
  ::korvel::error::Cause cause_;
};

// ---------------------------------------------------------------- into KorvelError

KorvelError to_korvel(const OpenError& e);
// Unsupported keeps its text alone; a memory-budget refusal or a permission denial on
// the cause chain keeps its kind; anything else is a back-end failure.
KorvelError to_korvel(const OptimizeError& e);
KorvelError to_korvel(const BuildError& e);
// The conversion of a query error the caller keeps.
KorvelError from_query_ref(const QueryError& e);
KorvelError to_korvel(const QueryError& e);
// A superfile build error held as a LowerError (Origin::SuperfileBuild).
KorvelError superfile_build_to_korvel(const LowerError& e);
KorvelError to_korvel(const superfile::error::BuildError& e);
// A manifest load error held as a LowerError (Origin::ManifestLoad); the message is
// given separately since a query error shows its own text.
KorvelError manifest_load_to_korvel(const LowerError& e, std::string message);
// An SQL-engine error held as a LowerError (Origin::SqlEngine), with the planning flag.
KorvelError classify_sql_engine_error(const LowerError& e, bool planning);

}  // namespace korvel::supertable::error
