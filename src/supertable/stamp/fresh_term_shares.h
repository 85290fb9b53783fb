// Term-index shares that one optimize run's merges prepared for their outputs, held for
// that run's term-index stamp: it takes a listed superfile's share instead of walking
// that superfile's full-text region again.
//
// Owner: the optimize run, which hands it by pointer to its merge jobs and its stamp;
// nothing else sees it. Key: the output's superfile id, and a share stands in only
// under the names it was made with. Bound: kFreshTermShares, the oldest going first.
// Invalidation: a share is taken once; those not taken go with the run, and their
// scratch files with them. Off: the run passes none (diagnostics.disable_fast_paths),
// and the stamp walks every superfile.
//
// Thread-safe: merge jobs keep shares concurrently.
#pragma once
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>

#include "supertable/manifest/term_index/build.h"
#include "supertable/schema/table_schema.h"

namespace korvel::supertable::stamp {

inline constexpr size_t kFreshTermShares = 16;

class FreshTermShares {
 public:
  FreshTermShares() = default;
  FreshTermShares(const FreshTermShares&) = delete;
  FreshTermShares& operator=(const FreshTermShares&) = delete;

  // Replaces any share held for the same superfile.
  void keep(manifest::term_index::build::Contribution share, schema::LegacyNames names);
  // The share held for `id`, removed; none when there is none or it was made under other
  // names (it is dropped then all the same).
  std::optional<manifest::term_index::build::Contribution> take(manifest::SuperfileId id,
                                                                const schema::LegacyNames& names);

 private:
  struct Held {
    manifest::term_index::build::Contribution share;
    schema::LegacyNames names;
  };
  std::mutex mu_;
  std::deque<Held> held_;  // oldest first
};

}  // namespace korvel::supertable::stamp
