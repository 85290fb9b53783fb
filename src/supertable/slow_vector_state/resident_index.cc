#include "supertable/slow_vector_state/resident_index.h"

#include "superfile/vector/resident_envelope.h"
#include "utils/log.h"
#include "supertable/slow_vector_state/log_target.h"
#include "utils/int128.h"

namespace korvel::supertable::slow_vector_state {

namespace {

void log_hydrated(const ResidentIndexKind& idx) {
  if (const auto* flat = std::get_if<superfile::vector::Sq4FlatIndex>(&idx)) {
    log::debug(kTarget, "flat: resident index hydrated",
               {{"rows", std::to_string(flat->ids().size())},
                {"dim", std::to_string(flat->dim())},
                {"residual", flat->scorer().residual_plane() ? "true" : "false"},
                {"resident_mib", std::to_string(flat->resident_bytes() >> 20)}});
    return;
  }
  const auto& g = std::get<superfile::vector::HnswIndex>(idx);
  log::debug(kTarget, "hnsw: resident graph hydrated (stamped)",
             {{"nodes", std::to_string(g.ids.size())},
              {"dim", std::to_string(g.dim)},
              {"base_degree", std::to_string(g.graph.m0)},
              {"ef", std::to_string(g.ef)}});
}
// Hands the map to the decoder without copying: the Bytes (and with it the map) lives
// as long as any slice the index keeps.
superfile::vector::SharedBytes share_mapping(Bytes bytes) {
  auto keep = std::make_shared<const Bytes>(std::move(bytes));
  return superfile::vector::SharedBytes(std::shared_ptr<const void>(keep), keep->data(), keep->size());
}
}  // namespace

Result<std::shared_ptr<const ResidentVectorIndex>, SlowVectorStateError> hydrate_resident_index(
    storage::StorageProvider& provider, const RoutingRef& ref, uint8_t plane_code) {
  KORVEL_TRY_ASSIGN(ResidentBlob blob, fetch_resident_index_blob(provider, ref));
  // A mapped bundle is decoded in place (the payload is a slice of the map); a fetched
  // one is copied once into a buffer the index owns.
  superfile::vector::SharedBytes shared =
      blob.mapped ? share_mapping(std::move(blob.bytes))
                  : superfile::vector::SharedBytes(std::vector<uint8_t>(blob.bytes.data(),
                                                                        blob.bytes.data() + blob.bytes.size()));
  blob.bytes = Bytes();
  auto env = superfile::vector::decode_resident_envelope(shared, true);
  if (!env) return unexpected(SlowVectorStateError::parse("graph bundle frame"));
  auto out = std::make_shared<ResidentVectorIndex>();
  out->max_id = static_cast<StableId>(env->max_id);
  out->population_key = env->population_key;
  out->uri = ref.uri;
  if (env->kind == 1) {
    if (auto g = superfile::vector::decode_hnsw(env->payload, plane_code)) out->index.emplace(std::move(*g));
  } else if (env->kind == 2) {
    if (auto f = superfile::vector::Sq4FlatIndex::decode(env->payload)) out->index.emplace(std::move(*f));
  }
  if (out->index) log_hydrated(*out->index);
  return std::shared_ptr<const ResidentVectorIndex>(std::move(out));
}

}  // namespace korvel::supertable::slow_vector_state
