#include "supertable/table_error.h"

#include <fmt/format.h>

#include <cmath>

#include "utils/korvel_error.h"
#include "storage/storage_error.h"
#include "superfile/error/build_error.h"

namespace korvel::supertable::error {

using supertable::schema::quoted;
using supertable::schema::SchemaError;

namespace {

// An f32 in its shortest decimal form.
std::string f32_text(float v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  return fmt::format("{}", v);
}

std::string u64_list(const std::vector<uint64_t>& v) { return fmt::format("[{}]", fmt::join(v, ", ")); }

LowerPtr share(LowerError e) { return std::make_shared<const LowerError>(std::move(e)); }

bool storage_is(const LowerPtr& e, StorageKind k) {
  return e && e->origin == LowerError::Origin::Storage && e->storage_kind == k;
}

}  // namespace

// ---------------------------------------------------------------- LowerError

LowerError LowerError::storage(StorageKind kind, std::string text) {
  LowerError e;
  e.origin = Origin::Storage;
  e.storage_kind = kind;
  e.text = std::move(text);
  return e;
}

LowerError LowerError::other(Origin origin, std::string text) {
  LowerError e;
  e.origin = origin;
  e.text = std::move(text);
  return e;
}

bool LowerError::chain_has_storage(StorageKind kind) const {
  for (const LowerError* e = this; e; e = e->inner.get())
    if (e->origin == Origin::Storage && e->storage_kind == kind) return true;
  return false;
}

bool LowerError::chain_has_unsupported_read() const {
  for (const LowerError* e = this; e; e = e->inner.get())
    if (e->origin == Origin::Read && e->unsupported_format) return true;
  return false;
}

LowerError to_lower(const storage::StorageError& e) { return LowerError::storage(e.kind(), e.to_string()); }

LowerError to_lower(const superfile::error::BuildError& e) {
  using K = superfile::error::BuildError::Kind;
  LowerError l = LowerError::other(LowerError::Origin::SuperfileBuild, e.to_string());
  l.unsupported = e.kind == K::VectorRerankCodecUnimplemented;
  l.backend = e.kind == K::VectorReadError || e.kind == K::BatchReadError || e.kind == K::Io || e.kind == K::Footer;
  // The storage error behind an I/O or footer failure stays on the chain, so a
  // permission refusal inside a build is still recognised as one.
  if (const auto* s = e.storage_cause()) l.inner = share(to_lower(*s));
  return l;
}

// ---------------------------------------------------------------- QueryError

QueryError QueryError::sql_engine(LowerError engine_error) {
  std::string t = engine_error.text;
  return QueryError(Kind::SqlEngine, std::move(t), share(std::move(engine_error)));
}

QueryError QueryError::manifest_load(LowerError load_error) {
  std::string t = load_error.text;
  return QueryError(Kind::ManifestLoad, std::move(t), share(std::move(load_error)));
}

QueryError QueryError::from_read(const LowerError& r) {
  if (r.over_budget) return make(Kind::OverBudget, *r.over_budget);
  if (r.invalid_query) return make(Kind::InvalidQuery, r.text);
  if (r.unsupported_format) return make(Kind::Unsupported, r.text);
  if (r.chain_has_storage(StorageKind::PermissionDenied)) return make(Kind::PermissionDenied, r.text);
  if (r.internal) return make(Kind::Internal, r.text);
  return make(Kind::Parquet, r.text);
}

QueryError QueryError::store(const LowerError& err) {
  if (err.chain_has_unsupported_read()) return make(Kind::Unsupported, err.text);
  if (err.chain_has_storage(StorageKind::PermissionDenied)) return make(Kind::PermissionDenied, err.text);
  return make(Kind::Store, err.text);
}

QueryError QueryError::tombstone_cache(const LowerError& err) {
  std::string text = fmt::format("tombstone cache: {}", err.text);
  if (err.chain_has_unsupported_read()) return make(Kind::Unsupported, text);
  if (err.chain_has_storage(StorageKind::PermissionDenied)) return make(Kind::PermissionDenied, text);
  return make(Kind::Store, text);
}

std::string QueryError::to_string() const {
  switch (kind_) {
    case Kind::Store: return fmt::format("superfile store error during query: {}", text_);
    case Kind::Parquet: return fmt::format("error reading parquet bytes during scan: {}", text_);
    case Kind::InvalidQuery: return fmt::format("invalid query: {}", text_);
    case Kind::Internal: return fmt::format("failed to run the query: {}", text_);
    case Kind::Unsupported: return text_;
    case Kind::SqlEngine: return text_;
    case Kind::OverBudget: return text_;
    case Kind::ManifestLoad: return fmt::format("manifest load error: {}", text_);
    case Kind::PermissionDenied: return fmt::format("permission denied during query: {}", text_);
  }
  return text_;
}

std::optional<std::string> QueryError::over_budget() const {
  if (kind_ == Kind::OverBudget) return text_;
  if (kind_ != Kind::SqlEngine || !lower_) return std::nullopt;
  // The first query error found in the engine error's chain decides, unless the
  // engine's root is a resources-exhausted refusal with nothing better to say.
  std::optional<std::string> r;
  for (const LowerError* e = lower_.get(); e; e = e->inner.get()) {
    if (e->query) {
      r = e->query->over_budget();
      break;
    }
  }
  if (lower_->resources_exhausted_root) return r ? r : lower_->resources_exhausted_root;
  return r;
}

LowerError QueryError::into_sql_engine_error() const {
  LowerError e;
  e.origin = LowerError::Origin::SqlEngine;
  e.text = fmt::format("External error: {}", to_string());
  e.query = std::make_shared<const QueryError>(*this);
  return e;
}

// ---------------------------------------------------------------- BuildError

BuildError BuildError::make(Kind k, std::string text) {
  BuildError e(k);
  e.text_ = std::move(text);
  return e;
}
BuildError BuildError::hydrate_indexed_table(uint64_t fts, uint64_t vectors) {
  BuildError e(Kind::HydrateIndexedTable);
  e.n1_ = fts;
  e.n2_ = vectors;
  return e;
}
BuildError BuildError::hydrate_chunk_too_large(uint64_t rows, uint32_t max) {
  BuildError e(Kind::HydrateChunkTooLarge);
  e.n1_ = rows;
  e.n2_ = max;
  return e;
}
BuildError BuildError::hydrate_input(LowerError err) {
  BuildError e(Kind::HydrateInput);
  e.text_ = err.text;
  e.lower_ = share(std::move(err));
  return e;
}
BuildError BuildError::id_column_type(std::string column, std::string found) {
  BuildError e(Kind::IdColumnType);
  e.text_ = std::move(column);
  e.text2_ = std::move(found);
  return e;
}
BuildError BuildError::fts_column_type(std::string column, std::string found) {
  BuildError e(Kind::FtsColumnType);
  e.text_ = std::move(column);
  e.text2_ = std::move(found);
  return e;
}
BuildError BuildError::bm25_params(std::string column, float k1, float b) {
  BuildError e(Kind::Bm25Params);
  e.text_ = std::move(column);
  e.f1_ = k1;
  e.f2_ = b;
  return e;
}
BuildError BuildError::vector_column_type(std::string column, uint64_t dim, std::string found) {
  BuildError e(Kind::VectorColumnType);
  e.text_ = std::move(column);
  e.n1_ = dim;
  e.text2_ = std::move(found);
  return e;
}
BuildError BuildError::vector_dim_mismatch(std::string column, uint64_t dim, uint64_t list_size) {
  BuildError e(Kind::VectorDimMismatch);
  e.text_ = std::move(column);
  e.n1_ = dim;
  e.n2_ = list_size;
  return e;
}
BuildError BuildError::null_vectors(std::string column, std::vector<uint64_t> offsets) {
  BuildError e(Kind::NullVectors);
  e.text_ = std::move(column);
  e.offsets_ = std::move(offsets);
  return e;
}
BuildError BuildError::vector_dim_range(std::string column, uint64_t dim) {
  BuildError e(Kind::VectorDimRange);
  e.text_ = std::move(column);
  e.n1_ = dim;
  return e;
}
BuildError BuildError::schema(SchemaError s) {
  BuildError e(Kind::Schema);
  e.schema_ = std::move(s);
  return e;
}
BuildError BuildError::schema_moved(uint32_t from, uint32_t to) {
  BuildError e(Kind::SchemaMoved);
  e.n1_ = from;
  e.n2_ = to;
  return e;
}
BuildError BuildError::superfile(LowerError err) {
  BuildError e(Kind::Superfile);
  e.text_ = err.text;
  e.lower_ = share(std::move(err));
  return e;
}
BuildError BuildError::storage_construction(LowerError storage_error) {
  BuildError e(Kind::StorageConstruction);
  e.text_ = storage_error.text;
  e.lower_ = share(std::move(storage_error));
  return e;
}

BuildError BuildError::from_read(const LowerError& r) {
  return make(r.unsupported_format ? Kind::Unsupported : Kind::Store, r.text);
}

BuildError BuildError::from_query(const QueryError& q) {
  if (q.kind() == QueryError::Kind::Unsupported) return make(Kind::Unsupported, q.text());
  return make(Kind::Store, q.to_string());
}

BuildError BuildError::from_term_stats(const LowerError& t) {
  if (const auto& q = t.query) {
    using QK = QueryError::Kind;
    if (q->kind() == QK::PermissionDenied) return make(Kind::PermissionDenied, t.text);
    if (q->kind() == QK::ManifestLoad && q->lower() && q->lower()->storage_variant &&
        storage_is(q->lower()->inner, StorageKind::PermissionDenied))
      return make(Kind::PermissionDenied, t.text);
    if (q->kind() == QK::Unsupported) return make(Kind::Unsupported, q->text());
    if (q->kind() == QK::SqlEngine && q->lower() &&
        q->lower()->chain_has_storage(StorageKind::PermissionDenied))
      return make(Kind::PermissionDenied, t.text);
    return make(Kind::Store, t.text);
  }
  if (t.chain_has_storage(StorageKind::PermissionDenied)) return make(Kind::PermissionDenied, t.text);
  return make(Kind::Store, t.text);
}

std::string BuildError::to_string() const {
  switch (kind_) {
    case Kind::NoDocuments: return "no documents to build";
    case Kind::HydrateIndexedTable:
      return fmt::format(
          "hydrate requires a SQL-only table with no index; this table declares {} full-text and "
          "{} vector column(s). Use `append` for an indexed table.",
          n1_, n2_);
    case Kind::HydrateTargetRows: return "hydrate target_rows must be at least 1";
    case Kind::HydrateChunkTooLarge:
      return fmt::format("a hydrate chunk has {} rows; one superfile holds at most {}", n1_, n2_);
    case Kind::HydrateInput: return fmt::format("reading a hydrate input batch: {}", text_);
    case Kind::MissingIdColumn:
      return fmt::format("schema is missing the declared id_column {}", quoted(text_));
    case Kind::IdColumnType:
      return fmt::format("id_column {} must be Decimal128(38, 0); found {}", quoted(text_), text2_);
    case Kind::ReservedIdName:
      return fmt::format(
          "user schema must not contain a column named {} — that name is reserved for the "
          "supertable-managed id column",
          quoted(text_));
    case Kind::FtsColumnMissing: return fmt::format("FTS column {} not found in schema", quoted(text_));
    case Kind::FtsColumnType:
      return fmt::format("FTS column {} must be LargeUtf8; found {}", quoted(text_), text2_);
    case Kind::Bm25Params:
      return fmt::format(
          "FTS column {}: BM25 k1 must be finite and > 0, b must be finite and in [0, 1]; got "
          "k1={}, b={}",
          quoted(text_), f32_text(f1_), f32_text(f2_));
    case Kind::VectorColumnMissing:
      return fmt::format("vector column {} not found in schema", quoted(text_));
    case Kind::VectorColumnType:
      return fmt::format("vector column {} must be FixedSizeList<Float32, {}>; found {}",
                         quoted(text_), n1_, text2_);
    case Kind::VectorDimMismatch:
      return fmt::format("vector column {} declares dim={}; schema FixedSizeList list_size is {}",
                         quoted(text_), n1_, n2_);
    case Kind::NullVectors:
      return fmt::format(
          "vector column {} contains null entries at row offsets {}; null vectors are not "
          "permitted in v1",
          quoted(text_), u64_list(offsets_));
    case Kind::VectorDimRange:
      return fmt::format("vector column {} declares dim={}; must be in [16, 4096]", quoted(text_), n1_);
    case Kind::DuplicateLogicalName:
      return fmt::format("logical name {} duplicated across fts_columns and vector_columns",
                         quoted(text_));
    case Kind::ReservedSeparator:
      return fmt::format("user column name {} contains reserved \\x1F separator", quoted(text_));
    case Kind::ReservedPrefix:
      return fmt::format("user column name {} starts with reserved prefix 'krv.'", quoted(text_));
    case Kind::Schema: return schema_ ? schema_->to_string() : std::string();
    case Kind::SchemaMoved:
      return fmt::format(
          "the table's schema moved from {} to {} while this commit was built; it is rebuilt "
          "against the current schema",
          n1_, n2_);
    case Kind::Superfile: return fmt::format("error from underlying superfile layer: {}", text_);
    case Kind::OverBudget: return text_;
    case Kind::WriterOutstanding:
      return "another SupertableWriter is already outstanding for this Supertable; drop it before "
             "acquiring a new one";
    case Kind::Store: return fmt::format("superfile store: {}", text_);
    case Kind::Unsupported: return text_;
    case Kind::PermissionDenied: return fmt::format("permission denied: {}", text_);
    case Kind::DroppedAndPurged: return "table was dropped and purged while this handle was open";
    case Kind::WriteContention: return "write contention: a concurrent writer won the commit race";
    case Kind::ThreadPool: return fmt::format("oneTBB thread pool creation failed: {}", text_);
    case Kind::ReadBack:
      return fmt::format("error reading the just-built superfile during commit: {}", text_);
    case Kind::StorageConstruction: return fmt::format("storage construction failed: {}", text_);
    case Kind::DiskCacheRoot: return fmt::format("disk cache root unwritable: {}", text_);
    case Kind::PartitionColumnMissing:
      return fmt::format("partition column missing in schema: {}", text_);
  }
  return text_;
}

bool BuildError::is_conflict() const {
  switch (kind_) {
    case Kind::Schema: return schema_ && schema_->kind() == SchemaError::Kind::SchemaConflict;
    case Kind::SchemaMoved:
    case Kind::WriterOutstanding:
    case Kind::WriteContention: return true;
    case Kind::StorageConstruction: return storage_is(lower_, StorageKind::PreconditionFailed);
    default: return false;
  }
}

bool BuildError::is_permission_denied() const {
  if (kind_ == Kind::PermissionDenied) return true;
  return kind_ == Kind::StorageConstruction && storage_is(lower_, StorageKind::PermissionDenied);
}

// ---------------------------------------------------------------- CommitError

CommitError CommitError::storage(LowerError storage_error) {
  CommitError e(Kind::Storage);
  e.text_ = storage_error.text;
  e.lower_ = share(std::move(storage_error));
  return e;
}
CommitError CommitError::build(BuildError b) {
  CommitError e(Kind::Build);
  e.build_ = std::make_shared<const BuildError>(std::move(b));
  return e;
}
CommitError CommitError::make(Kind k, std::string text) {
  CommitError e(k);
  e.text_ = std::move(text);
  return e;
}
CommitError CommitError::schema_moved(uint32_t from, uint32_t to) {
  CommitError e(Kind::SchemaMoved);
  e.from_ = from;
  e.to_ = to;
  return e;
}

std::string CommitError::to_string() const {
  switch (kind_) {
    case Kind::Storage: return fmt::format("storage error during commit: {}", text_);
    case Kind::Build: return build_ ? fmt::format("build error during commit: {}", build_->to_string())
                                    : "build error during commit";
    case Kind::Manifest: return fmt::format("manifest error: {}", text_);
    case Kind::ManifestEncode: return fmt::format("manifest encode failed: {}", text_);
    case Kind::PointerParse: return fmt::format("pointer file parse failed: {}", text_);
    case Kind::RetriesExhausted: return "write contention exhausted retries";
    case Kind::PointerDeleted: return "manifest pointer was deleted while this handle was open";
    case Kind::SealChanged: return fmt::format("input {} changed under this commit's seal", text_);
    case Kind::SchemaMoved:
      return fmt::format("the table's schema moved from {} to {} under this commit", from_, to_);
  }
  return text_;
}

bool CommitError::is_conflict() const {
  switch (kind_) {
    case Kind::Storage: return storage_is(lower_, StorageKind::PreconditionFailed);
    case Kind::RetriesExhausted:
    case Kind::SealChanged:
    case Kind::SchemaMoved: return true;
    case Kind::Build: return build_ && build_->is_conflict();
    default: return false;
  }
}

bool CommitError::is_permission_denied() const {
  if (kind_ == Kind::Storage) return storage_is(lower_, StorageKind::PermissionDenied);
  if (kind_ == Kind::Build) return build_ && build_->is_permission_denied();
  return false;
}

BuildError CommitError::into_build_error() const {
  using BK = BuildError::Kind;
  // A build failure inside the commit is the caller's own error: it keeps its kind and
  // text, so a schema refusal or an id-order fault is not disguised as a store error.
  if (kind_ == Kind::Build && build_) return *build_;
  if (kind_ == Kind::PointerDeleted) return BuildError::make(BK::DroppedAndPurged);
  if (kind_ == Kind::SchemaMoved) return BuildError::schema_moved(from_, to_);
  // A lost race, wherever it shows, is write contention (the schema mover above keeps
  // its ids).
  if (is_conflict()) return BuildError::make(BK::WriteContention);
  if (is_permission_denied()) return BuildError::make(BK::PermissionDenied, to_string());
  return BuildError::make(BK::Store, to_string());
}

// ---------------------------------------------------------------- ManifestError

std::string ManifestError::to_string() const {
  switch (kind_) {
    case Kind::PartitionBoundary: return fmt::format("superfile spans partition boundary: {}", text_);
    case Kind::AlreadyPartitioned: return fmt::format("superfile entry already partitioned: {}", text_);
    case Kind::AlreadyListed: return fmt::format("superfile {} is already listed in the manifest", text_);
    case Kind::ManifestLoad: return fmt::format("manifest load error: {}", text_);
    case Kind::UnknownPart: return fmt::format("unknown part id: {}", text_);
  }
  return text_;
}

// ---------------------------------------------------------------- OpenError

OpenError OpenError::pointer(LowerError s) {
  OpenError e(Kind::Pointer);
  e.lower_ = share(std::move(s));
  return e;
}
OpenError OpenError::manifest_load(LowerError l) {
  OpenError e(Kind::ManifestLoad);
  e.text_ = l.text;
  e.lower_ = share(std::move(l));
  return e;
}
OpenError OpenError::part_load(LowerError failure, std::string message) {
  OpenError e(Kind::PartLoad);
  e.text_ = std::move(message);
  e.lower_ = share(std::move(failure));
  return e;
}
OpenError OpenError::content_hash(std::string expected, std::string got) {
  OpenError e(Kind::ContentHash);
  e.text_ = std::move(expected);
  e.text2_ = std::move(got);
  return e;
}
OpenError OpenError::storage(LowerError s) {
  OpenError e(Kind::Storage);
  e.lower_ = share(std::move(s));
  return e;
}
OpenError OpenError::build(BuildError b) {
  OpenError e(Kind::Build);
  e.build_ = std::make_shared<const BuildError>(std::move(b));
  return e;
}
OpenError OpenError::commit(CommitError c) {
  OpenError e(Kind::Commit);
  e.commit_ = std::make_shared<const CommitError>(std::move(c));
  return e;
}

std::string OpenError::to_string() const {
  switch (kind_) {
    case Kind::Pointer: return "pointer file missing or unreadable";
    case Kind::ListParse: return "manifest list parse failed";
    case Kind::ManifestLoad: return fmt::format("manifest load error: {}", text_);
    case Kind::PartLoad: return fmt::format("manifest part load failed: {}", text_);
    case Kind::ContentHash: return fmt::format("content-hash mismatch: expected {}, got {}", text_, text2_);
    case Kind::Storage: return "storage error during open";
    case Kind::Build: return "build error during open";
    case Kind::Commit: return "commit error during open";
  }
  return text_;
}

bool OpenError::is_conflict() const {
  switch (kind_) {
    case Kind::Pointer:
    case Kind::Storage: return storage_is(lower_, StorageKind::PreconditionFailed);
    case Kind::Build: return build_ && build_->is_conflict();
    case Kind::Commit: return commit_ && commit_->is_conflict();
    default: return false;
  }
}

bool OpenError::is_permission_denied() const {
  switch (kind_) {
    case Kind::Pointer:
    case Kind::Storage: return storage_is(lower_, StorageKind::PermissionDenied);
    case Kind::ManifestLoad:
      return lower_ && lower_->storage_variant && storage_is(lower_->inner, StorageKind::PermissionDenied);
    case Kind::PartLoad: return lower_ && lower_->chain_has_storage(StorageKind::PermissionDenied);
    case Kind::Build: return build_ && build_->is_permission_denied();
    case Kind::Commit: return commit_ && commit_->is_permission_denied();
    default: return false;
  }
}

// ---------------------------------------------------------------- GcError

GcError GcError::storage(LowerError s) {
  GcError e(Kind::Storage);
  e.lower_ = share(std::move(s));
  return e;
}

std::string GcError::to_string() const {
  if (kind_ == Kind::NoStorage) return "gc requires a storage backend";
  return fmt::format("storage error during gc: {}", lower_ ? lower_->text : std::string());
}

// ---------------------------------------------------------------- CompactionError

CompactionError CompactionError::from_build(const BuildError& e) {
  if (e.kind() == BuildError::Kind::Unsupported) return make(Kind::Unsupported, e.text());
  if (e.kind() == BuildError::Kind::Superfile && e.lower() && e.lower()->unsupported)
    return make(Kind::Unsupported, e.lower()->text);
  return make(Kind::Build, e.to_string());
}

std::string CompactionError::to_string() const {
  switch (kind_) {
    case Kind::NoStorage: return "compaction requires a storage backend";
    case Kind::SuperfileNotFound: return fmt::format("superfile {} not found in manifest snapshot", text_);
    case Kind::EmptyMerge: return "empty merged superfile";
    case Kind::TombstoneSealed:
      return fmt::format("tombstone sidecar for {} already sealed by compaction {}", text_, text2_);
    case Kind::TombstoneChanged: return fmt::format("tombstone sidecar for {} changed under this job's seal", text_);
    case Kind::SealRetriesExhausted: return fmt::format("seal retries exhausted for {}", text_);
    case Kind::SealFailed: return fmt::format("seal failed: {}", text_);
    case Kind::Build: return fmt::format("failed to build superfile: {}", text_);
    case Kind::Unsupported: return text_;
    case Kind::Commit: return fmt::format("failed to commit compaction: {}", text_);
    case Kind::Refresh: return fmt::format("post-commit manifest refresh failed: {}", text_);
    case Kind::AlreadyRunning: return "compaction already in progress on this supertable handle";
    case Kind::UnsettledMarks:
      return fmt::format("tombstone sidecar for {} holds marks of the unfinished update {}, which may still undo them",
                         text_, text2_);
  }
  return text_;
}

// ---------------------------------------------------------------- OptimizeError

OptimizeError OptimizeError::make(Kind k, std::string text, std::string text2) {
  OptimizeError e(k);
  e.text_ = std::move(text);
  e.text2_ = std::move(text2);
  return e;
}
OptimizeError OptimizeError::gc(GcError g) {
  OptimizeError e(Kind::Gc);
  e.text_ = g.to_string();
  return e;
}
OptimizeError OptimizeError::wal_sweep(LowerError s) { return make(Kind::WalSweep, s.text); }

OptimizeError OptimizeError::from_compaction(const CompactionError& c) {
  using CK = CompactionError::Kind;
  switch (c.kind()) {
    case CK::NoStorage: return make(Kind::NoStorage);
    case CK::SuperfileNotFound: return make(Kind::SuperfileNotFound, c.text());
    case CK::EmptyMerge: return make(Kind::EmptyMerge);
    case CK::TombstoneSealed: return make(Kind::TombstoneSealed, c.text(), c.text2());
    case CK::TombstoneChanged:
      return make(Kind::SealFailed,
                  fmt::format("tombstone sidecar for {} changed under this job's seal", c.text()));
    case CK::SealRetriesExhausted:
      return make(Kind::SealFailed, fmt::format("seal retries exhausted for {}", c.text()));
    case CK::SealFailed: return make(Kind::SealFailed, c.text());
    case CK::Build: return make(Kind::Build, c.text());
    case CK::Unsupported: return make(Kind::Unsupported, c.text());
    case CK::Commit: return make(Kind::Commit, c.text());
    case CK::Refresh: return make(Kind::Refresh, c.text());
    case CK::AlreadyRunning: return make(Kind::AlreadyRunning);
    case CK::UnsettledMarks: return make(Kind::SealFailed, c.to_string());
  }
  return make(Kind::Build, c.to_string());
}

std::string OptimizeError::to_string() const {
  switch (kind_) {
    case Kind::NoStorage: return "optimize requires a storage backend";
    case Kind::SuperfileNotFound: return fmt::format("superfile {} not found in manifest snapshot", text_);
    case Kind::EmptyMerge: return "empty merged superfile";
    case Kind::TombstoneSealed:
      return fmt::format("tombstone sidecar for {} already sealed by compaction {}", text_, text2_);
    case Kind::SealFailed: return fmt::format("seal failed: {}", text_);
    case Kind::Build: return fmt::format("failed to build superfile: {}", text_);
    case Kind::Unsupported: return fmt::format("unsupported: {}", text_);
    case Kind::Commit: return fmt::format("failed to commit: {}", text_);
    case Kind::Refresh: return fmt::format("post-commit manifest refresh failed: {}", text_);
    case Kind::AlreadyRunning: return "optimize already in progress on this handle";
    case Kind::Gc: return fmt::format("gc failed during optimize: {}", text_);
    case Kind::WalSweep: return fmt::format("wal sweep failed during optimize: {}", text_);
  }
  return text_;
}

// ---------------------------------------------------------------- ReindexError

ReindexError ReindexError::assess(const CompactionError& c) {
  if (c.kind() == CompactionError::Kind::Unsupported) return make(Kind::Unsupported, c.text());
  return make(Kind::Assess, c.to_string());
}

std::string ReindexError::to_string() const {
  switch (kind_) {
    case Kind::NoStorage: return "reindex requires a storage backend";
    case Kind::AlreadyRunning: return "a compaction or reindex is already running";
    case Kind::Assess: return fmt::format("failed to assess superfiles: {}", text_);
    case Kind::Unsupported: return fmt::format("unsupported: {}", text_);
    case Kind::Rewrite: return fmt::format("failed to rewrite superfile {}: {}", text_, text2_);
  }
  return text_;
}

// ---------------------------------------------------------------- into KorvelError

KorvelError to_korvel(const OpenError& e) {
  if (e.is_permission_denied()) return KorvelError::permission_denied(e.to_string());
  if (e.is_conflict()) return KorvelError::conflict(e.to_string());
  return KorvelError::backend(e.to_string());
}

KorvelError superfile_build_to_korvel(const LowerError& e) {
  if (e.chain_has_storage(StorageKind::PermissionDenied)) return KorvelError::permission_denied(e.text);
  if (e.unsupported) return KorvelError::unsupported(e.text);
  if (e.backend) return KorvelError::backend(e.text);
  return korvel::error::to_korvel(SchemaError::invalid(e.text));
}

KorvelError to_korvel(const superfile::error::BuildError& e) { return superfile_build_to_korvel(to_lower(e)); }

KorvelError to_korvel(const BuildError& e) {
  using BK = BuildError::Kind;
  if (e.kind() == BK::OverBudget) return KorvelError::over_budget(e.text());
  if (e.is_conflict()) return KorvelError::conflict(e.to_string());
  if (e.is_permission_denied()) return KorvelError::permission_denied(e.to_string());
  switch (e.kind()) {
    case BK::HydrateTargetRows: return KorvelError::config(e.to_string());
    case BK::HydrateInput: return KorvelError::io(e.to_string());
    case BK::Schema:
      if (e.schema_error()->kind() == SchemaError::Kind::TableExists)
        return KorvelError::already_exists(e.to_string());
      return korvel::error::to_korvel(*e.schema_error());
    case BK::Superfile:
      return e.lower() ? superfile_build_to_korvel(*e.lower()) : KorvelError::backend(e.text());
    case BK::Store:
    case BK::ThreadPool:
    case BK::ReadBack:
    case BK::StorageConstruction:
    case BK::DiskCacheRoot: return KorvelError::backend(e.to_string());
    case BK::Unsupported: return KorvelError::unsupported(e.to_string());
    case BK::DroppedAndPurged: return KorvelError::not_found(e.to_string());
    default: return korvel::error::to_korvel(SchemaError::invalid(e.to_string()));
  }
}

KorvelError manifest_load_to_korvel(const LowerError& e, std::string message) {
  if (e.pointer_vanished) return KorvelError::not_found(std::move(message));
  if (e.storage_variant) {
    if (storage_is(e.inner, StorageKind::PermissionDenied))
      return KorvelError::permission_denied(std::move(message));
    return KorvelError::io(std::move(message));
  }
  return KorvelError::backend(std::move(message));
}

KorvelError classify_sql_engine_error(const LowerError& e, bool planning) {
  for (const LowerError* c = &e; c; c = c->inner.get())
    if (c->query) return from_query_ref(*c->query);
  if (e.resources_exhausted_root) return KorvelError::over_budget(*e.resources_exhausted_root);
  if (e.chain_has_storage(StorageKind::PermissionDenied)) return KorvelError::permission_denied(e.text);
  for (const LowerError* c = &e; c; c = c->inner.get())
    if (c->origin == LowerError::Origin::Io || c->origin == LowerError::Origin::Storage)
      return KorvelError::io(e.text);
  // The engine's own categories are told apart by the engine layer when it lands; until
  // then an error raised while planning is the query's fault, one raised while running
  // is the backend's.
  return planning ? KorvelError::query(e.text) : KorvelError::backend(e.text);
}

KorvelError from_query_ref(const QueryError& e) {
  using QK = QueryError::Kind;
  std::string m = e.to_string();
  switch (e.kind()) {
    case QK::Store:
    case QK::Parquet: return KorvelError::io(m);
    case QK::InvalidQuery: return KorvelError::query(m);
    case QK::Internal: return KorvelError::backend(m);
    case QK::Unsupported: return KorvelError::unsupported(m);
    case QK::SqlEngine:
      return e.lower() ? classify_sql_engine_error(*e.lower(), false) : KorvelError::backend(m);
    case QK::OverBudget: return KorvelError::over_budget(m);
    case QK::ManifestLoad:
      return e.lower() ? manifest_load_to_korvel(*e.lower(), m) : KorvelError::backend(m);
    case QK::PermissionDenied: return KorvelError::permission_denied(m);
  }
  return KorvelError::backend(m);
}

KorvelError to_korvel(const QueryError& e) { return from_query_ref(e); }

}  // namespace korvel::supertable::error
