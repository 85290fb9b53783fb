// FilterColumns: what index-side planning needs to know about a table's columns while it
// reads filters: which columns are full-text indexed, each one's analyzer, and each
// column's field id (so a superfile written before a rename is read under the name it
// stored the field by). Built once per scan or search from the snapshot it reads, or by
// hand in tests; copies share the lookups. Read-only, safe to share across threads.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

#include "superfile/fts/tokenize.h"

namespace korvel::supertable::manifest {
class ManifestSnapshot;
}

namespace korvel::supertable::query::filter {

using superfile::fts::tokenize::Tokenizer;
using TokenizerPtr = std::shared_ptr<const Tokenizer>;

struct FilterColumns {
  std::unordered_set<std::string> fts_columns;                         // full-text indexed names
  std::function<TokenizerPtr(std::string_view)> analyzer;              // null result: none
  std::function<std::optional<uint32_t>(std::string_view)> field_id;  // null result: unknown

  // The columns of the snapshot's schema in force, with its analyzers and field ids.
  static FilterColumns from_snapshot(std::shared_ptr<const manifest::ManifestSnapshot> snapshot);

  bool is_fts(std::string_view column) const { return fts_columns.count(std::string(column)) != 0; }
  TokenizerPtr analyzer_for(std::string_view column) const { return analyzer ? analyzer(column) : nullptr; }
  std::optional<uint32_t> field_id_for(std::string_view column) const {
    return field_id ? field_id(column) : std::nullopt;
  }
};

}  // namespace korvel::supertable::query::filter
