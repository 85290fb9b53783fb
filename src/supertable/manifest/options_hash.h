// The 32-byte options hash recorded in the manifest list: BLAKE3 over a tagged encoding
// of the table's identity options (the id column and the partition strategy). Every
// process that opens the table checks its own options against it. An older, wider form
// (schema and index declarations too) is still accepted on verify, never written.
//
// Tagged encoding: a label is one length byte then ASCII; a text or byte string is a
// u64 little-endian length then the bytes; numbers are little-endian at their width; a
// float is its IEEE bits. No separators, no padding.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "supertable/manifest/list/manifest.h"
#include "supertable/manifest/part/content_hash.h"

namespace korvel::supertable::options {
struct SupertableOptions;
}

namespace korvel::supertable::manifest::options_hash {

// The option fields the hashes cover, as taken from the table options.
struct HashedOptions {
  struct FtsColumn {
    std::string name;
    bool stop_english = false;
    bool stem_english = false;
    bool positions = true;
    bool stored = true;
  };
  struct VectorColumn {
    std::string name;
    uint64_t dim = 0;
    uint64_t seed = 0;
    std::string metric;  // "cosine", "l2sq" or "negdot"
  };
  struct SchemaField {
    std::string name;
    std::string type_debug;  // the data type's debug rendering, e.g. "Int64", "Utf8"
    bool nullable = true;
  };
  std::string id_column;
  std::vector<FtsColumn> fts_columns;
  std::vector<VectorColumn> vector_columns;
  std::vector<SchemaField> schema_fields;  // used only by the legacy hash
};

struct Mismatch {
  std::string current;  // 64 hex digits
  std::string stored;
};

// Appends the strategy's tagged encoding. Fails only for a VectorCell whose centroids
// were stripped of their floats (a programming fault, "invariant: " text).
Result<void, std::string> push_strategy(std::string& buf, const list::PartitionStrategy& strategy);
Result<part::ContentHash, std::string> compute_options_hash(const HashedOptions& options,
                                                            const list::PartitionStrategy& strategy);
Result<part::ContentHash, std::string> compute_legacy_options_hash(const HashedOptions& options,
                                                                   const list::PartitionStrategy& strategy);
// Accepts a zero hash, the current hash or the legacy hash; else the mismatch.
Result<void, Mismatch> verify_options_hash(const HashedOptions& options, const list::PartitionStrategy& strategy,
                                           const part::ContentHash& stored);

// The hashed fields of the table options: the id column, the full-text and vector
// declarations in declared order, and the fields of the declared Arrow schema.
HashedOptions hashed_options_of(const options::SupertableOptions& options);
Result<part::ContentHash, std::string> compute_options_hash(const options::SupertableOptions& options,
                                                            const list::PartitionStrategy& strategy);
Result<void, Mismatch> verify_options_hash(const options::SupertableOptions& options,
                                           const list::PartitionStrategy& strategy, const part::ContentHash& stored);

}  // namespace korvel::supertable::manifest::options_hash
