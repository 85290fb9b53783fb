/*
 * Merges row ids into the deleted list of the hidden table's manifest through commit_stamp. The
 * callback derives a new snapshot from the base it is given, or returns an empty optional when
 * there is nothing to commit.
 */
#include "supertable/mutations/hidden_record.h"

#include <algorithm>
#include <vector>

#include "supertable/hidden_deleted.h"
#include "supertable/mutations/stamp_commit.h"
#include "supertable/table/supertable.h"
#include "utils/log.h"
#include "supertable/mutations/log_target.h"
#include "utils/int128.h"

namespace korvel::supertable::mutations {

Result<void, TombstonePhaseError> record_hidden_deleted_ids(const table::SupertableInner& table,
                                                            std::span<const StableId> ids) {
  const auto& hidden = table.hidden_index();
  if (ids.empty() || !hidden || !hidden->inner()->options()->storage) return {};
  auto stamped = commit_stamp(
      hidden->inner(),
      [&](const manifest::ManifestSnapshot& base) -> Result<std::optional<manifest::ManifestSnapshot>, error::CommitError> {
        // The list is read from the base inside the callback, because a retry brings a newer base
        // whose ids must be kept as well.
        auto stored = hidden_deleted::deleted_user_ids(base);
        if (!stored) {
          log::warn(kTarget,
                    "supertable: hidden vector-index deleted-set record failed (user-table delete is durable; vector "
                    "search may return deleted rows until the list is repaired)",
                    {{"error", stored.error().to_string()}});
          return std::optional<manifest::ManifestSnapshot>{};
        }
        std::vector<StableId> merged(**stored);
        const size_t before = merged.size();
        merged.insert(merged.end(), ids.begin(), ids.end());
        std::sort(merged.begin(), merged.end());
        merged.erase(std::unique(merged.begin(), merged.end()), merged.end());
        // Equal size means that no id was new, given a stored list without repeats, which is what
        // this code writes. Stored {3, 5} with {5, 7} gives {3, 5, 7}, 3 against 2, and commits;
        // with {5} alone the size stays 2 and nothing is written.
        if (merged.size() == before) return std::optional<manifest::ManifestSnapshot>{};
        return std::optional<manifest::ManifestSnapshot>(base.with_deleted_user_ids(hidden_deleted::encode_deleted_ids(merged)));
      });
  // The conflict flag travels beside the text, so callers can still tell a lost race from other
  // failures.
  if (!stamped) return unexpected(TombstonePhaseError::hidden_record(stamped.error().to_string(), stamped.error().is_conflict()));
  return {};
}

}  // namespace korvel::supertable::mutations
