#include "supertable/query/fts/table_ops.h"

#include "superfile/fts/tokenize.h"
#include "supertable/manifest/manifest_load_error.h"
#include "supertable/query/exec/common/hit_resolution.h"
#include "supertable/query/fanout/stable_ids.h"
#include "supertable/query/fts/matches.h"
#include "supertable/reader_cache/disk/foreground.h"
#include "supertable/table/supertable_reader.h"
#include "runtime_bridge.h"
#include "utils/log.h"
#include "utils/trace.h"

namespace korvel::supertable::query::fts {

namespace {

constexpr std::string_view kTarget = "korvel::supertable::query::fts";

KorvelError named(std::string_view operation, const QueryError& e) {
  return error::from_query_ref(e).with_context(operation);
}

Result<SupertableReader, KorvelError> reader_of(const Supertable& table) {
  auto r = table.reader();
  if (!r) return unexpected(manifest::to_korvel(r.error()));
  return std::move(*r);
}

// The reader after the pointer check, with the held snapshot's term-index root read
// meanwhile when it is not loaded yet: a cold search needs that root first, and the
// table has seldom moved since, so the root's round trip overlaps the check's. A moved
// pointer costs only that one wasted read.
Result<SupertableReader, KorvelError> reader_with_root(const Supertable& table) {
  auto held = table.pinned_reader().snapshot();
  if (!held || !held->term_index_unloaded()) return reader_of(table);
  auto root = runtime_bridge::spawn([held] { (void)held->term_index(); });
  auto r = reader_of(table);
  (void)root.join();  // a failed load is logged by the loader; the search loads again
  return r;
}

Result<Batches, QueryError> resolve(const SupertableReader& reader, const std::vector<SuperfileHit>& hits,
                                    const Names& projection) {
  // A search's hits carry their ids: the usual result is written from them alone.
  if (!projection)
    if (auto carried = exec::common::carried_default_result(*reader.snapshot(), hits)) {
      KORVEL_TRY_ASSIGN(auto batch, std::move(*carried));
      return Batches{std::move(batch)};
    }
  auto ctx = fanout::hit_read_context(reader, runtime_metrics::op_stats::current());
  KORVEL_TRY_ASSIGN(auto batch, exec::common::resolve_hits_named(ctx, hits, projection));
  return Batches{std::move(batch)};
}

}  // namespace

Result<Batches, QueryError> bm25_search(const SupertableReader& reader, const Bm25Request& request) {
  KORVEL_TRY(exec::common::check_projection(*reader.snapshot(), request.projection));
  reader_cache::disk::ForegroundQueryGuard guard;
  KORVEL_TRY_ASSIGN(auto hits, bm25_search_scoped(reader, request));
  return resolve(reader, hits, request.projection);
}

Result<std::vector<SuperfileHit>, QueryError> token_match(const SupertableReader& reader,
                                                          const TokenMatchRequest& request) {
  reader_cache::disk::ForegroundQueryGuard guard;
  return token_match_hits(reader, request.column, request.query, request.mode);
}

Result<std::vector<SuperfileHit>, QueryError> exact_match(const SupertableReader& reader,
                                                          const ExactMatchRequest& request) {
  reader_cache::disk::ForegroundQueryGuard guard;
  return exact_match_hits(reader, request.column, request.value);
}

Result<uint64_t, QueryError> count(const SupertableReader& reader, const CountRequest& request) {
  reader_cache::disk::ForegroundQueryGuard guard;
  return token_match_count(reader, request.column, request.query, request.mode);
}

Result<Batches, KorvelError> bm25_search(const Supertable& table, const Bm25Request& request) {
  ::korvel::utils::trace::CloseOut close_out;  // released once the batches are produced, or with a failure
  // The fields are strings built before the level is known: asked first, a search with
  // debug logging off (the usual case) builds none of them.
  if (::korvel::log::enabled(::korvel::log::Level::Debug, kTarget))
    ::korvel::log::debug(kTarget, "bm25_search",
                         {{"column", request.column}, {"k", std::to_string(request.k)}, {"mode", mode_name(request.mode)}});
  KORVEL_TRY_ASSIGN(auto reader, reader_with_root(table));
  auto r = bm25_search(reader, request);
  if (!r) return unexpected(named("bm25_search", r.error()));
  std::move(close_out).finish_batches();
  return std::move(*r);
}

Result<Batches, KorvelError> token_match(const Supertable& table, const TokenMatchRequest& request) {
  ::korvel::utils::trace::CloseOut close_out;  // released once the batches are produced, or with a failure
  ::korvel::log::debug(kTarget, "token_match", {{"column", request.column}, {"mode", mode_name(request.mode)}});
  KORVEL_TRY_ASSIGN(auto reader, reader_of(table));
  auto r = [&]() -> Result<Batches, QueryError> {
    KORVEL_TRY(exec::common::check_projection(*reader.snapshot(), request.projection));
    KORVEL_TRY_ASSIGN(auto hits, token_match(reader, request));
    return resolve(reader, hits, request.projection);
  }();
  if (!r) return unexpected(named("token_match", r.error()));
  std::move(close_out).finish_batches();
  return std::move(*r);
}

Result<Batches, KorvelError> exact_match(const Supertable& table, const ExactMatchRequest& request) {
  ::korvel::utils::trace::CloseOut close_out;  // released once the batches are produced, or with a failure
  ::korvel::log::debug(kTarget, "exact_match", {{"column", request.column}});
  KORVEL_TRY_ASSIGN(auto reader, reader_of(table));
  auto r = [&]() -> Result<Batches, QueryError> {
    KORVEL_TRY(exec::common::check_projection(*reader.snapshot(), request.projection));
    KORVEL_TRY_ASSIGN(auto hits, exact_match(reader, request));
    return resolve(reader, hits, request.projection);
  }();
  if (!r) return unexpected(named("exact_match", r.error()));
  std::move(close_out).finish_batches();
  return std::move(*r);
}

Result<uint64_t, KorvelError> count(const Supertable& table, const CountRequest& request) {
  KORVEL_TRY_ASSIGN(auto reader, reader_of(table));
  auto r = count(reader, request);
  if (!r) return unexpected(named("count", r.error()));
  return *r;
}

Result<std::vector<std::string>, KorvelError> tokenize(const Supertable& table, std::string_view column,
                                                       std::string_view text) {
  KORVEL_TRY_ASSIGN(auto reader, reader_of(table));
  auto analyzer = column_analyzer(*reader.snapshot(), column);
  if (!analyzer) return unexpected(named("tokenize", analyzer.error()));
  return (*analyzer)->tokenize(text);
}

}  // namespace korvel::supertable::query::fts
