// Internal: write access to a VectorReader's fields for the opens that build it.
#pragma once
#include <cstdint>
#include <memory>
#include <vector>

#include "superfile/vector/ivf_subsection.h"
#include "superfile/vector/reader/vector_reader.h"
#include "superfile/vector/vector_region.h"

namespace korvel::superfile::vector::reader {

// The region and subsection magics as a bad-magic error shows them.
inline const std::vector<uint8_t> kRegionMagicBytes(kVectorRegionMagic, kVectorRegionMagic + 8);
inline const std::vector<uint8_t> kSubMagicBytes(kIvfSubsectionMagic, kIvfSubsectionMagic + 8);

struct VectorReaderBuild {
  static std::shared_ptr<VectorReader> make() { return std::shared_ptr<VectorReader>(new VectorReader()); }
  static auto& columns(VectorReader& r) { return r.columns_; }
  static auto& cell_ids(VectorReader& r) { return r.cell_ids_; }
  static auto& cell_first_cluster(VectorReader& r) { return r.cell_first_cluster_; }
  static auto& column_index(VectorReader& r) { return r.column_index_; }
  static auto& source(VectorReader& r) { return r.source_; }
  static auto& n_docs(VectorReader& r) { return r.n_docs_; }
  // The inline stable-id cache (a cold probe replaces its content with the region of
  // the column or cell it fetched).
  static void set_inline_cache(const VectorReader& r, const ColumnReader& column, Bytes b) {
    std::lock_guard l(r.inline_mu_);
    r.inline_id_cache_ = VectorReader::InlineIdCache{&column, std::move(b)};
  }
};

}  // namespace korvel::superfile::vector::reader
