/*
 * Checks how errors are classified as they climb from storage, through read, query, commit and
 * build errors, to the public KorvelError. Lower layers are captured as LowerError values, which
 * carry an origin, a class, a text, and optional links such as inner or query. The wrapping
 * constructors look at those facts to pick a kind, and to_korvel or from_query_ref maps the kind
 * to the public one. Many texts are compared exactly, since a wrapper may add its own prefix, drop
 * it, or pass the inner message through unchanged.
 */
#include <gtest/gtest.h>

#include <limits>

#include "utils/korvel_error.h"
#include "supertable/table_error.h"

using namespace korvel::supertable::error;
using korvel::KorvelError;
using korvel::supertable::schema::SchemaError;
using O = LowerError::Origin;

namespace {

// Shorthand for the bottom of an error chain, where the storage kind is recorded.
LowerError storage(StorageKind k, std::string text) { return LowerError::storage(k, std::move(text)); }

// ReadError::Fts(FtsError::Read(inner)) with the facts its capture would record.
LowerError fts_wrapped(LowerError inner, std::string text) {
  // The text of this middle layer is built from the inner one. The outer text comes from the
  // caller, who must pass the full chain's wording.
  LowerError fts = LowerError::other(O::Fts, "read error: " + inner.text);
  fts.inner = std::make_shared<const LowerError>(inner);
  LowerError read = LowerError::other(O::Read, text);
  // The class is copied to the outermost layer, while the full-text layer between is left without
  // it. A classifier can then read it from the top.
  if (inner.is(LowerError::Class::UnsupportedFormat)) read.cls = LowerError::Class::UnsupportedFormat;
  read.inner = std::make_shared<const LowerError>(fts);
  return read;
}

}  // namespace

TEST(SupertableErrorQuery, ReadErrorClassification) {
  LowerError removed = LowerError::other(O::Read, "column c uses removed analyzer x");
  removed.cls = LowerError::Class::UnsupportedFormat;
  auto wrapped = fts_wrapped(removed, "FTS error: read error: column c uses removed analyzer x");
  auto q = QueryError::from_read(wrapped);
  // The class decides the kind here, not the wording, and the text passes through without a
  // prefix.
  EXPECT_EQ(q.kind(), QueryError::Kind::Unsupported);
  EXPECT_EQ(q.to_string(), wrapped.text);  // the whole chain's text

  LowerError denied = LowerError::other(O::Read, "io error during read: permission denied: k");
  // Here the outer layer has no class of its own. The denial is found only by following inner to
  // the storage error.
  denied.inner = std::make_shared<const LowerError>(storage(StorageKind::PermissionDenied, "permission denied: k"));
  EXPECT_EQ(QueryError::from_read(denied).kind(), QueryError::Kind::PermissionDenied);

  LowerError budget = LowerError::other(O::Read, "FTS error: over");
  // over_budget holds the budget message apart from the layer's own text. The public message is
  // this one, not "FTS error: over".
  budget.over_budget = "over connection memory budget: requested 5 B with 0 B in use of a 1 B limit";
  auto ob = QueryError::from_read(budget);
  EXPECT_EQ(ob.kind(), QueryError::Kind::OverBudget);
  EXPECT_EQ(ob.over_budget(), budget.over_budget);
  EXPECT_EQ(from_query_ref(ob).kind(), KorvelError::Kind::OverBudget);
  EXPECT_EQ(from_query_ref(ob).message(), *budget.over_budget);

  // With no class, budget message or storage error to go by, a read failure ends up in the general
  // Parquet kind.
  EXPECT_EQ(QueryError::from_read(LowerError::other(O::Read, "malformed superfile: x")).kind(), QueryError::Kind::Parquet);
  // The build side reaches the same verdict from the same captured error.
  BuildError b = BuildError::from_read(wrapped);
  EXPECT_EQ(b.kind(), BuildError::Kind::Unsupported);
}

TEST(SupertableErrorQuery, StoreAndOverBudget) {
  auto denied = QueryError::store(storage(StorageKind::PermissionDenied, "permission denied: data/x"));
  // A denial gets its own prefix in place of the usual store prefix, while NotFound below stays an
  // ordinary Store error.
  EXPECT_EQ(denied.to_string(), "permission denied during query: permission denied: data/x");
  EXPECT_EQ(QueryError::store(storage(StorageKind::NotFound, "not found: x")).kind(), QueryError::Kind::Store);
  EXPECT_EQ(QueryError::tombstone_cache(LowerError::other(O::Cache, "tombstone sidecar refresh failed for u: m")).to_string(),
            "superfile store error during query: tombstone cache: tombstone sidecar refresh failed for u: m");

  // An engine error wrapping no table error with a resources-exhausted root.
  LowerError engine = LowerError::other(O::SqlEngine, "Resources exhausted: pool full");
  // The root message is recorded separately, so the resulting text is "pool full" without the
  // engine's own prefix.
  engine.resources_exhausted_root = "pool full";
  EXPECT_EQ(QueryError::sql_engine(engine).over_budget(), "pool full");
  // Wrapping QueryError::OverBudget: that message wins whatever the root is.
  auto wrapped = QueryError::make(QueryError::Kind::OverBudget, "mine").into_sql_engine_error();
  wrapped.resources_exhausted_root = "root";
  EXPECT_EQ(QueryError::sql_engine(wrapped).over_budget(), "mine");
  EXPECT_EQ(from_query_ref(QueryError::sql_engine(wrapped)).kind(), KorvelError::Kind::OverBudget);
  // A plain engine error has neither source of a budget message, so none is reported.
  EXPECT_FALSE(QueryError::sql_engine(LowerError::other(O::SqlEngine, "x")).over_budget());
}

TEST(SupertableErrorBuild, CommitConversions) {
  // A build error raised inside a commit comes back as itself: same kind, same text.
  auto schema_conflict = CommitError::build(BuildError::schema(SchemaError::schema_conflict(4, 5)));
  auto conflict = schema_conflict.into_build_error();
  EXPECT_EQ(conflict.kind(), BuildError::Kind::Schema);
  // The conflict flag survives the trip through a commit error, and the open error on the next
  // line sees it too.
  EXPECT_TRUE(conflict.is_conflict());
  EXPECT_TRUE(OpenError::commit(schema_conflict).is_conflict());

  auto other_schema = CommitError::build(BuildError::schema(SchemaError::invalid("x")));
  auto own = other_schema.into_build_error();
  EXPECT_EQ(own.kind(), BuildError::Kind::Schema);
  EXPECT_EQ(own.to_string(), BuildError::schema(SchemaError::invalid("x")).to_string());
  // The commit error's own text has a prefix. into_build_error hands back the wrapped error
  // without it, so converting back and forth does not pile up prefixes.
  EXPECT_EQ(other_schema.to_string(), "build error during commit: " + own.to_string());

  auto deleted = CommitError::make(CommitError::Kind::PointerDeleted);
  // A deleted pointer has its own build kind and is not a conflict. A storage NotFound, checked at
  // the end of this test, becomes a plain Store error instead.
  EXPECT_EQ(deleted.into_build_error().kind(), BuildError::Kind::DroppedAndPurged);
  EXPECT_FALSE(OpenError::commit(deleted).is_conflict());
  EXPECT_FALSE(OpenError::commit(deleted).is_permission_denied());

  auto moved = CommitError::schema_moved(3, 4).into_build_error();
  EXPECT_EQ(moved.kind(), BuildError::Kind::SchemaMoved);
  EXPECT_EQ(moved.to_string(), "the table's schema moved from 3 to 4 while this commit was built; it is rebuilt against the current schema");

  // A failed precondition on a storage write is reported as write contention, and so is a seal
  // that changed under the commit.
  EXPECT_EQ(CommitError::storage(storage(StorageKind::PreconditionFailed, "precondition failed: p")).into_build_error().kind(),
            BuildError::Kind::WriteContention);
  auto denied = CommitError::storage(storage(StorageKind::PermissionDenied, "permission denied: p")).into_build_error();
  // Here the commit prefix is kept, because the denial's text is built from the whole commit
  // error.
  EXPECT_EQ(denied.to_string(), "permission denied: storage error during commit: permission denied: p");
  EXPECT_EQ(CommitError::make(CommitError::Kind::SealChanged, "u").into_build_error().kind(), BuildError::Kind::WriteContention);
  EXPECT_EQ(CommitError::storage(storage(StorageKind::NotFound, "not found: p")).into_build_error().kind(), BuildError::Kind::Store);
}

TEST(SupertableErrorBuild, IntoKorvelError) {
  struct Case { BuildError e; KorvelError::Kind kind; };
  // Schema errors do not share one public kind: a schema conflict becomes Conflict, an existing
  // table AlreadyExists, and a taken name Schema. Storage construction likewise splits into
  // PermissionDenied and Backend by storage kind. A change to one mapping must leave the others in
  // the table as they are.
  std::vector<Case> cases = {
      {BuildError::make(BuildError::Kind::OverBudget, "refused"), KorvelError::Kind::OverBudget},
      {BuildError::schema(SchemaError::schema_conflict(1, 2)), KorvelError::Kind::Conflict},
      {BuildError::schema(SchemaError::table_exists("t")), KorvelError::Kind::AlreadyExists},
      {BuildError::schema(SchemaError::name_taken("a")), KorvelError::Kind::Schema},
      {BuildError::make(BuildError::Kind::WriterOutstanding), KorvelError::Kind::Conflict},
      {BuildError::storage_construction(storage(StorageKind::PermissionDenied, "p")), KorvelError::Kind::PermissionDenied},
      {BuildError::storage_construction(storage(StorageKind::Permanent, "p")), KorvelError::Kind::Backend},
      {BuildError::make(BuildError::Kind::HydrateTargetRows), KorvelError::Kind::Config},
      {BuildError::hydrate_input(LowerError::other(O::Other, "x")), KorvelError::Kind::Io},
      {BuildError::make(BuildError::Kind::Unsupported, "u"), KorvelError::Kind::Unsupported},
      {BuildError::make(BuildError::Kind::DroppedAndPurged), KorvelError::Kind::NotFound},
      {BuildError::make(BuildError::Kind::ReservedIdName, "_id"), KorvelError::Kind::Schema},
      {BuildError::make(BuildError::Kind::Store, "s"), KorvelError::Kind::Backend},
  };
  for (const auto& c : cases) EXPECT_EQ(to_korvel(c.e).kind(), c.kind) << c.e.to_string();
  EXPECT_EQ(to_korvel(BuildError::make(BuildError::Kind::OverBudget, "refused")).message(), "refused");
  auto k = to_korvel(BuildError::schema(SchemaError::table_exists("t")));
  // The public message is the schema error's own text, with no build prefix in front.
  EXPECT_EQ(k.message(), "table `t` already exists");
  auto invalid = to_korvel(BuildError::make(BuildError::Kind::FtsColumnMissing, "body"));
  // The build error holds no SchemaError, so the conversion makes one of kind Invalid for callers
  // that ask for the schema detail.
  EXPECT_EQ(korvel::error::schema_error_of(invalid)->kind(), SchemaError::Kind::Invalid);
  EXPECT_EQ(invalid.message(), "FTS column \"body\" not found in schema");

  LowerError io = LowerError::other(O::SuperfileBuild, "io error during build: x");
  // The outer layer is classed as Backend, but a storage denial sits two levels further down. The
  // denial wins, so the search must cover the whole chain before the class is used.
  io.cls = LowerError::Class::Backend;
  LowerError os = LowerError::other(O::Io, "os");
  os.inner = std::make_shared<const LowerError>(storage(StorageKind::PermissionDenied, "permission denied: k"));
  io.inner = std::make_shared<const LowerError>(os);
  EXPECT_EQ(to_korvel(BuildError::superfile(io)).kind(), KorvelError::Kind::PermissionDenied);
}

TEST(SupertableErrorBuild, Texts) {
  EXPECT_EQ(BuildError::make(BuildError::Kind::ReservedSeparator, "a\x1f" "b").to_string(),
            "user column name \"a\\u{1f}b\" contains reserved \\x1F separator");
  // k1 must be above 0, so 0 itself is refused, and b = 1.5 lies outside [0, 1]. The float 0.0f is
  // printed as 0.
  EXPECT_EQ(BuildError::bm25_params("t", 0.0f, 1.5f).to_string(),
            "FTS column \"t\": BM25 k1 must be finite and > 0, b must be finite and in [0, 1]; got k1=0, b=1.5");
  EXPECT_EQ(BuildError::null_vectors("v", {1, 5}).to_string(),
            "vector column \"v\" contains null entries at row offsets [1, 5]; null vectors are not permitted in v1");
  EXPECT_EQ(BuildError::non_finite_vector("v", 3, -std::numeric_limits<float>::infinity()).to_string(),
            "vector column \"v\" holds a non-finite value (-inf) at row 3; vector values must be finite");
  EXPECT_EQ(BuildError::vector_column_type("v", 16, "FixedSizeList(\"item\": Float64, 16)").to_string(),
            "vector column \"v\" must be FixedSizeList<Float32, 16>; found FixedSizeList(\"item\": Float64, 16)");
  // An unsupported query error keeps its text as it is, while another kind is put behind the
  // "superfile store: " prefix.
  EXPECT_EQ(BuildError::from_query(QueryError::make(QueryError::Kind::Unsupported, "old")).to_string(), "old");
  EXPECT_EQ(BuildError::from_query(QueryError::make(QueryError::Kind::InvalidQuery, "q")).to_string(), "superfile store: invalid query: q");
}

TEST(SupertableErrorTermStats, Conversion) {
  LowerError open = LowerError::other(O::TermStats, "term-stats open: permission denied during query: x");
  // The cause is linked through query, not inner, so the conversion has to look at both links.
  open.query = std::make_shared<const QueryError>(QueryError::make(QueryError::Kind::PermissionDenied, "x"));
  EXPECT_EQ(BuildError::from_term_stats(open).kind(), BuildError::Kind::PermissionDenied);
  LowerError unsup = LowerError::other(O::TermStats, "term-stats open: old");
  unsup.query = std::make_shared<const QueryError>(QueryError::make(QueryError::Kind::Unsupported, "old"));
  // The text is the query error's own "old", without the "term-stats open: " part.
  EXPECT_EQ(BuildError::from_term_stats(unsup).to_string(), "old");
  LowerError st = LowerError::other(O::TermStats, "term-stats storage error: permission denied: k");
  // The storage variant has no query link. The denial is found through inner.
  st.inner = std::make_shared<const LowerError>(storage(StorageKind::PermissionDenied, "permission denied: k"));
  EXPECT_EQ(BuildError::from_term_stats(st).kind(), BuildError::Kind::PermissionDenied);
  // With neither link set, the error becomes a store error that keeps the full text.
  EXPECT_EQ(BuildError::from_term_stats(LowerError::other(O::TermStats, "term-stats artifact hash mismatch")).to_string(),
            "superfile store: term-stats artifact hash mismatch");
}

TEST(SupertableErrorMaintenance, CompactionOptimizeReindex) {
  auto unsup = CompactionError::make(CompactionError::Kind::Unsupported, "too old");
  EXPECT_EQ(unsup.to_string(), "too old");
  // The compaction error prints its bare text, and each outer layer adds "unsupported: " itself.
  EXPECT_EQ(ReindexError::assess(unsup).to_string(), "unsupported: too old");
  EXPECT_EQ(OptimizeError::from_compaction(unsup).to_string(), "unsupported: too old");
  // Commit, seal and tombstone failures keep their own meaning inside an optimize error. They are
  // not folded into one general compaction message.
  EXPECT_EQ(OptimizeError::from_compaction(CompactionError::make(CompactionError::Kind::Commit, "lost")).to_string(),
            "failed to commit: lost");
  EXPECT_EQ(OptimizeError::from_compaction(CompactionError::make(CompactionError::Kind::TombstoneChanged, "u1")).to_string(),
            "seal failed: tombstone sidecar for u1 changed under this job's seal");
  EXPECT_EQ(OptimizeError::from_compaction(CompactionError::tombstone_sealed("u1", "c2")).to_string(),
            "tombstone sidecar for u1 already sealed by compaction c2");
  EXPECT_EQ(OptimizeError::gc(GcError::no_storage()).to_string(), "gc failed during optimize: gc requires a storage backend");
  // A compaction error without a counterpart in ReindexError is wrapped with a general prefix and
  // its own text.
  EXPECT_EQ(ReindexError::assess(CompactionError::make(CompactionError::Kind::EmptyMerge)).to_string(),
            "failed to assess superfiles: empty merged superfile");
  EXPECT_EQ(CompactionError::from_build(BuildError::make(BuildError::Kind::NoDocuments)).to_string(),
            "failed to build superfile: no documents to build");
}

TEST(SupertableErrorOpen, Classification) {
  // Neither of the first two errors carries a storage error, so both questions must answer false.
  EXPECT_FALSE(OpenError::list_parse().is_conflict());
  EXPECT_FALSE(OpenError::content_hash("a", "b").is_permission_denied());
  EXPECT_EQ(OpenError::content_hash("a", "b").to_string(), "content-hash mismatch: expected a, got b");
  EXPECT_TRUE(OpenError::pointer(storage(StorageKind::PreconditionFailed, "p")).is_conflict());
  auto denied = OpenError::storage(storage(StorageKind::PermissionDenied, "p"));
  EXPECT_EQ(to_korvel(denied).kind(), KorvelError::Kind::PermissionDenied);
  // The message of a denied open stops at the wrapper's text and does not include the storage text
  // "p".
  EXPECT_EQ(to_korvel(denied).message(), "storage error during open");
  LowerError load = LowerError::other(O::ManifestLoad, "storage error during part load: permission denied: x");
  // This class marks the load error as a wrapper around a storage error, which is held in inner.
  load.cls = LowerError::Class::StorageVariant;
  load.inner = std::make_shared<const LowerError>(storage(StorageKind::PermissionDenied, "permission denied: x"));
  EXPECT_TRUE(OpenError::manifest_load(load).is_permission_denied());
  LowerError part = LowerError::other(O::Io, "io");
  // The same storage error is shared here under a plain Io layer with no class set, and part_load
  // still finds the denial.
  part.inner = load.inner;
  EXPECT_TRUE(OpenError::part_load(part, "m").is_permission_denied());
  EXPECT_EQ(to_korvel(OpenError::list_parse()).kind(), KorvelError::Kind::Backend);
  // Running out of commit retries is reported as a conflict, the public kind a lost race also
  // gets.
  EXPECT_EQ(to_korvel(OpenError::commit(CommitError::make(CommitError::Kind::RetriesExhausted))).kind(), KorvelError::Kind::Conflict);

  LowerError vanished = LowerError::other(O::ManifestLoad, "manifest pointer was deleted while this handle was open");
  // The class makes this NotFound. The next check has a similar text but no class and stays
  // Backend, so the wording has no influence.
  vanished.cls = LowerError::Class::PointerVanished;
  EXPECT_EQ(from_query_ref(QueryError::manifest_load(vanished)).kind(), KorvelError::Kind::NotFound);
  EXPECT_EQ(from_query_ref(QueryError::manifest_load(LowerError::other(O::ManifestLoad, "pointer not found"))).kind(),
            KorvelError::Kind::Backend);
}

#include "storage/storage_error.h"
#include "superfile/error/build_error.h"

// Uses real errors from the storage and superfile layers, not hand-made LowerError values, so it
// shows that to_lower records the facts the other tests fill in by hand.
TEST(SupertableErrorLinkedLayers, StorageAndSuperfileBuildCaptures) {
  auto denied = to_lower(korvel::storage::StorageError::permission_denied("data/x"));
  // to_lower carries the storage kind across. Without it, the query error below could not tell a
  // denial from another store failure.
  EXPECT_EQ(denied.storage_kind, StorageKind::PermissionDenied);
  EXPECT_EQ(QueryError::store(denied).to_string(), "permission denied during query: permission denied: data/x");
  auto pre = to_lower(korvel::storage::StorageError::precondition_failed("_supertable/pointer"));
  EXPECT_EQ(CommitError::storage(pre).into_build_error().kind(), BuildError::Kind::WriteContention);
  EXPECT_TRUE(OpenError::pointer(pre).is_conflict());

  // This BuildError belongs to the superfile layer and differs from the supertable one of the same
  // name. to_korvel accepts both.
  auto io = korvel::superfile::error::BuildError::from_io(korvel::utils::IoError::other("disk full"));
  EXPECT_EQ(to_korvel(io).kind(), KorvelError::Kind::Backend);
  auto dup = korvel::superfile::error::BuildError::duplicate_column_name("a");
  auto k = to_korvel(dup);
  EXPECT_EQ(k.kind(), KorvelError::Kind::Schema);
  EXPECT_EQ(k.message(), dup.to_string());
  // The direct conversion and the one wrapped in a supertable BuildError must give the same kind
  // and message.
  auto wrapped = to_korvel(BuildError::superfile(to_lower(dup)));
  EXPECT_EQ(wrapped.kind(), KorvelError::Kind::Schema);
  EXPECT_EQ(wrapped.message(), dup.to_string());  // the wrapped error's text, not the wrapper's
}
