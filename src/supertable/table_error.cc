#include "supertable/table_error.h"

#include <fmt/format.h>

#include <cmath>

#include "utils/kind_formats.h"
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
    if (e->origin == Origin::Read && e->is(Class::UnsupportedFormat)) return true;
  return false;
}

LowerError to_lower(const storage::StorageError& e) { return LowerError::storage(e.kind(), e.to_string()); }

LowerError to_lower(const superfile::error::BuildError& e) {
  using K = superfile::error::BuildError::Kind;
  LowerError l = LowerError::other(LowerError::Origin::SuperfileBuild, e.to_string());
  if (e.kind == K::VectorRerankCodecUnimplemented) l.cls = LowerError::Class::Unsupported;
  if (e.kind == K::VectorReadError || e.kind == K::BatchReadError || e.kind == K::Io || e.kind == K::Footer)
    l.cls = LowerError::Class::Backend;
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
  if (r.is(LowerError::Class::InvalidQuery)) return make(Kind::InvalidQuery, r.text);
  if (r.is(LowerError::Class::UnsupportedFormat)) return make(Kind::Unsupported, r.text);
  if (r.chain_has_storage(StorageKind::PermissionDenied)) return make(Kind::PermissionDenied, r.text);
  if (r.is(LowerError::Class::Internal)) return make(Kind::Internal, r.text);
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
  switch (k) {
    case Kind::NoDocuments:
    case Kind::HydrateTargetRows:
    case Kind::WriterOutstanding:
    case Kind::DroppedAndPurged:
    case Kind::WriteContention: return BuildError(k, NoPayload{});
    default: return BuildError(k, TextPayload{std::move(text)});
  }
}
BuildError BuildError::hydrate_indexed_table(uint64_t fts, uint64_t vectors) {
  return BuildError(Kind::HydrateIndexedTable, IndexCounts{fts, vectors});
}
BuildError BuildError::hydrate_chunk_too_large(uint64_t rows, uint32_t max) {
  return BuildError(Kind::HydrateChunkTooLarge, ChunkRows{rows, max});
}
BuildError BuildError::hydrate_input(LowerError err) {
  BuildError e = make(Kind::HydrateInput, err.text);
  e.lower_ = share(std::move(err));
  return e;
}
BuildError BuildError::id_column_type(std::string column, std::string found) {
  return BuildError(Kind::IdColumnType, ColumnFound{std::move(column), std::move(found)});
}
BuildError BuildError::fts_column_type(std::string column, std::string found) {
  return BuildError(Kind::FtsColumnType, ColumnFound{std::move(column), std::move(found)});
}
BuildError BuildError::bm25_params(std::string column, float k1, float b) {
  return BuildError(Kind::Bm25Params, Bm25Values{std::move(column), k1, b});
}
BuildError BuildError::vector_column_type(std::string column, uint64_t dim, std::string found) {
  return BuildError(Kind::VectorColumnType, VectorType{std::move(column), dim, std::move(found)});
}
BuildError BuildError::vector_dim_mismatch(std::string column, uint64_t dim, uint64_t list_size) {
  return BuildError(Kind::VectorDimMismatch, VectorDims{std::move(column), dim, list_size});
}
BuildError BuildError::null_vectors(std::string column, std::vector<uint64_t> offsets) {
  return BuildError(Kind::NullVectors, NullRows{std::move(column), std::move(offsets)});
}
BuildError BuildError::vector_dim_range(std::string column, uint64_t dim) {
  return BuildError(Kind::VectorDimRange, ColumnDim{std::move(column), dim});
}
BuildError BuildError::non_finite_vector(std::string column, uint64_t row, float value) {
  return BuildError(Kind::NonFiniteVector, NonFiniteValue{std::move(column), row, value});
}
BuildError BuildError::schema(SchemaError s) { return BuildError(Kind::Schema, std::move(s)); }
BuildError BuildError::schema_moved(uint32_t from, uint32_t to) {
  return BuildError(Kind::SchemaMoved, SchemaIds{from, to});
}
BuildError BuildError::superfile(LowerError err) {
  BuildError e = make(Kind::Superfile, err.text);
  e.lower_ = share(std::move(err));
  return e;
}
BuildError BuildError::storage_construction(LowerError storage_error) {
  BuildError e = make(Kind::StorageConstruction, storage_error.text);
  e.lower_ = share(std::move(storage_error));
  return e;
}

const std::string& BuildError::text() const {
  static const std::string none;
  return std::visit(
      [](const auto& v) -> const std::string& {
        if constexpr (requires { v.text; }) return v.text;
        else if constexpr (requires { v.column; }) return v.column;
        else return none;
      },
      payload_);
}

BuildError BuildError::from_read(const LowerError& r) {
  return make(r.is(LowerError::Class::UnsupportedFormat) ? Kind::Unsupported : Kind::Store, r.text);
}

BuildError BuildError::from_query(const QueryError& q) {
  if (q.kind() == QueryError::Kind::Unsupported) return make(Kind::Unsupported, q.text());
  // A store's refusal to let a build read its inputs stays a refusal for the caller.
  if (q.kind() == QueryError::Kind::PermissionDenied) return make(Kind::PermissionDenied, q.to_string());
  return make(Kind::Store, q.to_string());
}

BuildError BuildError::from_term_stats(const LowerError& t) {
  if (const auto& q = t.query) {
    using QK = QueryError::Kind;
    if (q->kind() == QK::PermissionDenied) return make(Kind::PermissionDenied, t.text);
    if (q->kind() == QK::ManifestLoad && q->lower() && q->lower()->is(LowerError::Class::StorageVariant) &&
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

namespace {

// The templates of the table layer's build errors, in kind order. A kind with a column
// shows it quoted; the arguments are the payload's fields in declaration order.
constexpr korvel::error::KindFormats<BuildError::Kind, 35> kBuildFormats({
    "no documents to build",  // NoDocuments
    "hydrate requires a SQL-only table with no index; this table declares {} full-text and {} vector "
    "column(s). Use `append` for an indexed table.",                                  // HydrateIndexedTable
    "hydrate target_rows must be at least 1",                                         // HydrateTargetRows
    "a hydrate chunk has {} rows; one superfile holds at most {}",                    // HydrateChunkTooLarge
    "reading a hydrate input batch: {}",                                              // HydrateInput
    "schema is missing the declared id_column {}",                                    // MissingIdColumn
    "id_column {} must be Decimal128(38, 0); found {}",                               // IdColumnType
    "user schema must not contain a column named {} — that name is reserved for the supertable-managed "
    "id column",                                                                      // ReservedIdName
    "FTS column {} not found in schema",                                              // FtsColumnMissing
    "FTS column {} must be LargeUtf8; found {}",                                      // FtsColumnType
    "FTS column {}: BM25 k1 must be finite and > 0, b must be finite and in [0, 1]; got k1={}, b={}",  // Bm25Params
    "vector column {} not found in schema",                                           // VectorColumnMissing
    "vector column {} must be FixedSizeList<Float32, {}>; found {}",                  // VectorColumnType
    "vector column {} declares dim={}; schema FixedSizeList list_size is {}",         // VectorDimMismatch
    "vector column {} contains null entries at row offsets {}; null vectors are not permitted in v1",  // NullVectors
    "vector column {} declares dim={}; must be in [16, 4096]",                        // VectorDimRange
    "logical name {} duplicated across fts_columns and vector_columns",               // DuplicateLogicalName
    "user column name {} contains reserved \\x1F separator",                        // ReservedSeparator
    "user column name {} starts with reserved prefix 'krv.'",                         // ReservedPrefix
    "{}",                                                                             // Schema
    "the table's schema moved from {} to {} while this commit was built; it is rebuilt against the current "
    "schema",                                                                         // SchemaMoved
    "error from underlying superfile layer: {}",                                      // Superfile
    "{}",                                                                             // OverBudget
    "another SupertableWriter is already outstanding for this Supertable; drop it before acquiring a new "
    "one",                                                                            // WriterOutstanding
    "superfile store: {}",                                                            // Store
    "{}",                                                                             // Unsupported
    "permission denied: {}",                                                          // PermissionDenied
    "table was dropped and purged while this handle was open",                        // DroppedAndPurged
    "write contention: a concurrent writer won the commit race",                      // WriteContention
    "oneTBB thread pool creation failed: {}",                                         // ThreadPool
    "error reading the just-built superfile during commit: {}",                       // ReadBack
    "storage construction failed: {}",                                                // StorageConstruction
    "disk cache root unwritable: {}",                                                 // DiskCacheRoot
    "partition column missing in schema: {}",                                         // PartitionColumnMissing
    "vector column {} holds a non-finite value ({}) at row {}; vector values must be finite",  // NonFiniteVector
});

// The kinds whose text payload is a column name, shown quoted.
bool quotes_column(BuildError::Kind k) {
  using K = BuildError::Kind;
  switch (k) {
    case K::MissingIdColumn:
    case K::ReservedIdName:
    case K::FtsColumnMissing:
    case K::VectorColumnMissing:
    case K::DuplicateLogicalName:
    case K::ReservedSeparator:
    case K::ReservedPrefix: return true;
    default: return false;
  }
}

}  // namespace

std::string BuildError::to_string() const {
  const auto& f = kBuildFormats;
  return std::visit(
      [&](const auto& v) -> std::string {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, NoPayload>) return f.format(kind_);
        else if constexpr (std::is_same_v<V, TextPayload>)
          return quotes_column(kind_) ? f.format(kind_, quoted(v.text)) : f.format(kind_, v.text);
        else if constexpr (std::is_same_v<V, SchemaError>) return v.to_string();
        else if constexpr (std::is_same_v<V, IndexCounts>) return f.format(kind_, v.fts, v.vectors);
        else if constexpr (std::is_same_v<V, ChunkRows>) return f.format(kind_, v.rows, v.max);
        else if constexpr (std::is_same_v<V, ColumnFound>) return f.format(kind_, quoted(v.column), v.found);
        else if constexpr (std::is_same_v<V, Bm25Values>)
          return f.format(kind_, quoted(v.column), f32_text(v.k1), f32_text(v.b));
        else if constexpr (std::is_same_v<V, VectorType>) return f.format(kind_, quoted(v.column), v.dim, v.found);
        else if constexpr (std::is_same_v<V, VectorDims>)
          return f.format(kind_, quoted(v.column), v.dim, v.list_size);
        else if constexpr (std::is_same_v<V, NullRows>) return f.format(kind_, quoted(v.column), u64_list(v.offsets));
        else if constexpr (std::is_same_v<V, ColumnDim>) return f.format(kind_, quoted(v.column), v.dim);
        else if constexpr (std::is_same_v<V, NonFiniteValue>)
          return f.format(kind_, quoted(v.column), f32_text(v.value), v.row);
        else return f.format(kind_, v.from, v.to);
      },
      payload_);
}

bool BuildError::is_conflict() const {
  switch (kind_) {
    case Kind::Schema: return schema_error() && schema_error()->kind() == SchemaError::Kind::SchemaConflict;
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

ManifestError ManifestError::manifest_load(LowerError l) {
  ManifestError e(Kind::ManifestLoad, l.text);
  e.lower_ = share(std::move(l));
  return e;
}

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
  e.hashes_ = Hashes{std::move(expected), std::move(got)};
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
    case Kind::ContentHash:
      return fmt::format("content-hash mismatch: expected {}, got {}", hashes_.expected, hashes_.got);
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
      return lower_ && lower_->is(LowerError::Class::StorageVariant) && storage_is(lower_->inner, StorageKind::PermissionDenied);
    case Kind::PartLoad: return lower_ && lower_->chain_has_storage(StorageKind::PermissionDenied);
    case Kind::Build: return build_ && build_->is_permission_denied();
    case Kind::Commit: return commit_ && commit_->is_permission_denied();
    default: return false;
  }
}

// ---------------------------------------------------------------- GcError

constexpr korvel::error::KindFormats<GcError::Kind, 2> kGcFormats({
    "storage error during gc: {}",  // Storage
    "gc requires a storage backend",  // NoStorage
});

GcError GcError::storage(LowerError s) {
  GcError e(Kind::Storage);
  e.lower_ = share(std::move(s));
  return e;
}

std::string GcError::to_string() const { return kGcFormats.format(kind_, lower_ ? lower_->text : std::string()); }

// ---------------------------------------------------------------- maintenance payloads

namespace {

const std::string kNoText;

// The first text of a payload: the text itself, or the superfile of a two-id payload.
template <class Payload>
const std::string& first_text(const Payload& p) {
  return std::visit(
      [](const auto& v) -> const std::string& {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, NoPayload>) return kNoText;
        else if constexpr (std::is_same_v<V, TextPayload>) return v.text;
        else return v.superfile;
      },
      p);
}

// A payload's fields in template order.
template <class Formats, class Kind, class Payload>
std::string format_payload(const Formats& formats, Kind k, const Payload& p) {
  return std::visit(
      [&](const auto& v) {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, NoPayload>) return formats.format(k);
        else if constexpr (std::is_same_v<V, TextPayload>) return formats.format(k, v.text);
        else if constexpr (std::is_same_v<V, SealedBy>) return formats.format(k, v.superfile, v.compaction);
        else if constexpr (std::is_same_v<V, HeldMarks>) return formats.format(k, v.superfile, v.update);
        else return formats.format(k, v.superfile, v.text);
      },
      p);
}

::korvel::error::Cause cause_of(KorvelError e) { return std::make_shared<const KorvelError>(std::move(e)); }

}  // namespace

// ---------------------------------------------------------------- CompactionError

constexpr korvel::error::KindFormats<CompactionError::Kind, 13> kCompactionFormats({
    "compaction requires a storage backend",                        // NoStorage
    "superfile {} not found in manifest snapshot",                  // SuperfileNotFound
    "empty merged superfile",                                       // EmptyMerge
    "tombstone sidecar for {} already sealed by compaction {}",     // TombstoneSealed
    "tombstone sidecar for {} changed under this job's seal",       // TombstoneChanged
    "seal retries exhausted for {}",                                // SealRetriesExhausted
    "seal failed: {}",                                              // SealFailed
    "failed to build superfile: {}",                                // Build
    "{}",                                                           // Unsupported
    "failed to commit compaction: {}",                              // Commit
    "post-commit manifest refresh failed: {}",                      // Refresh
    "compaction already in progress on this supertable handle",     // AlreadyRunning
    "tombstone sidecar for {} holds marks of the unfinished update {}, which may still undo them",  // UnsettledMarks
});

CompactionError CompactionError::make(Kind k, std::string text) {
  switch (k) {
    case Kind::NoStorage:
    case Kind::EmptyMerge:
    case Kind::AlreadyRunning: return CompactionError(k, NoPayload{});
    default: return CompactionError(k, TextPayload{std::move(text)});
  }
}
CompactionError CompactionError::tombstone_sealed(std::string superfile, std::string compaction) {
  return CompactionError(Kind::TombstoneSealed, SealedBy{std::move(superfile), std::move(compaction)});
}
CompactionError CompactionError::unsettled_marks(std::string superfile, std::string update) {
  return CompactionError(Kind::UnsettledMarks, HeldMarks{std::move(superfile), std::move(update)});
}

CompactionError CompactionError::from_build(const BuildError& e) {
  CompactionError c = make(Kind::Build, e.to_string());
  if (e.kind() == BuildError::Kind::Unsupported) c = make(Kind::Unsupported, e.text());
  if (e.kind() == BuildError::Kind::Superfile && e.lower() && e.lower()->is(LowerError::Class::Unsupported))
    c = make(Kind::Unsupported, e.lower()->text);
  c.cause_ = cause_of(to_korvel(e));
  return c;
}

CompactionError CompactionError::refresh(const BuildError& e) {
  CompactionError c = make(Kind::Refresh, e.to_string());
  c.cause_ = cause_of(to_korvel(e));
  return c;
}

const std::string& CompactionError::text() const { return first_text(payload_); }

std::string CompactionError::to_string() const { return format_payload(kCompactionFormats, kind_, payload_); }

// ---------------------------------------------------------------- OptimizeError

constexpr korvel::error::KindFormats<OptimizeError::Kind, 12> kOptimizeFormats({
    "optimize requires a storage backend",                     // NoStorage
    "superfile {} not found in manifest snapshot",             // SuperfileNotFound
    "empty merged superfile",                                  // EmptyMerge
    "tombstone sidecar for {} already sealed by compaction {}",  // TombstoneSealed
    "seal failed: {}",                                         // SealFailed
    "failed to build superfile: {}",                           // Build
    "unsupported: {}",                                         // Unsupported
    "failed to commit: {}",                                    // Commit
    "post-commit manifest refresh failed: {}",                 // Refresh
    "optimize already in progress on this handle",             // AlreadyRunning
    "gc failed during optimize: {}",                           // Gc
    "wal sweep failed during optimize: {}",                    // WalSweep
});

OptimizeError OptimizeError::make(Kind k, std::string text) {
  switch (k) {
    case Kind::NoStorage:
    case Kind::EmptyMerge:
    case Kind::AlreadyRunning: return OptimizeError(k, NoPayload{});
    default: return OptimizeError(k, TextPayload{std::move(text)});
  }
}
OptimizeError OptimizeError::gc(GcError g) { return make(Kind::Gc, g.to_string()); }
OptimizeError OptimizeError::wal_sweep(LowerError s) { return make(Kind::WalSweep, s.text); }

OptimizeError OptimizeError::from_compaction(const CompactionError& c) {
  using CK = CompactionError::Kind;
  OptimizeError e = [&] {
    switch (c.kind()) {
      case CK::NoStorage: return make(Kind::NoStorage);
      case CK::SuperfileNotFound: return make(Kind::SuperfileNotFound, c.text());
      case CK::EmptyMerge: return make(Kind::EmptyMerge);
      case CK::TombstoneSealed: return OptimizeError(Kind::TombstoneSealed, std::get<SealedBy>(c.payload()));
      case CK::TombstoneChanged:
      case CK::SealRetriesExhausted:
      case CK::UnsettledMarks: return make(Kind::SealFailed, c.to_string());
      case CK::SealFailed: return make(Kind::SealFailed, c.text());
      case CK::Build: return make(Kind::Build, c.text());
      case CK::Unsupported: return make(Kind::Unsupported, c.text());
      case CK::Commit: return make(Kind::Commit, c.text());
      case CK::Refresh: return make(Kind::Refresh, c.text());
      case CK::AlreadyRunning: return make(Kind::AlreadyRunning);
    }
    return make(Kind::Build, c.to_string());
  }();
  if (c.cause()) e.cause_ = cause_of(*c.cause());
  return e;
}

const std::string& OptimizeError::text() const { return first_text(payload_); }

std::string OptimizeError::to_string() const { return format_payload(kOptimizeFormats, kind_, payload_); }

// ---------------------------------------------------------------- ReindexError

constexpr korvel::error::KindFormats<ReindexError::Kind, 5> kReindexFormats({
    "reindex requires a storage backend",          // NoStorage
    "a compaction or reindex is already running",  // AlreadyRunning
    "failed to assess superfiles: {}",             // Assess
    "unsupported: {}",                             // Unsupported
    "failed to rewrite superfile {}: {}",          // Rewrite
});

ReindexError ReindexError::make(Kind k, std::string text) {
  if (k == Kind::NoStorage || k == Kind::AlreadyRunning) return ReindexError(k, NoPayload{});
  return ReindexError(k, TextPayload{std::move(text)});
}
ReindexError ReindexError::rewrite(std::string superfile, std::string text) {
  return ReindexError(Kind::Rewrite, RewriteFailure{std::move(superfile), std::move(text)});
}

ReindexError ReindexError::assess(const CompactionError& c) {
  ReindexError e = c.kind() == CompactionError::Kind::Unsupported ? make(Kind::Unsupported, c.text())
                                                                  : make(Kind::Assess, c.to_string());
  if (c.cause()) e.cause_ = cause_of(*c.cause());
  return e;
}

const std::string& ReindexError::text() const {
  if (const auto* r = std::get_if<RewriteFailure>(&payload_)) return r->text;
  return first_text(payload_);
}

std::string ReindexError::to_string() const { return format_payload(kReindexFormats, kind_, payload_); }

// ---------------------------------------------------------------- into KorvelError

KorvelError to_korvel(const OpenError& e) {
  if (e.is_permission_denied()) return KorvelError::permission_denied(e.to_string());
  if (e.is_conflict()) return KorvelError::conflict(e.to_string());
  return KorvelError::backend(e.to_string());
}

KorvelError to_korvel(const OptimizeError& e) {
  if (e.kind() == OptimizeError::Kind::Unsupported) return KorvelError::unsupported(e.text());
  KorvelError out = KorvelError::backend(e.to_string());
  if (const KorvelError* c = e.cause()) {
    if (c->find(KorvelError::Kind::OverBudget)) out = KorvelError::over_budget(e.to_string());
    else if (c->find(KorvelError::Kind::PermissionDenied)) out = KorvelError::permission_denied(e.to_string());
    out = std::move(out).caused_by(*c);
  }
  return out;
}

KorvelError superfile_build_to_korvel(const LowerError& e) {
  if (e.chain_has_storage(StorageKind::PermissionDenied)) return KorvelError::permission_denied(e.text);
  if (e.is(LowerError::Class::Unsupported)) return KorvelError::unsupported(e.text);
  if (e.is(LowerError::Class::Backend)) return KorvelError::backend(e.text);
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
  if (e.is(LowerError::Class::PointerVanished)) return KorvelError::not_found(std::move(message));
  if (e.is(LowerError::Class::StorageVariant)) {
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
