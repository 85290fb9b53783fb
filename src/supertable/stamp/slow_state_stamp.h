// Stamping the slow vector state of a hidden vector-index table: the state blob (every
// committed entry, plus an optional pending part such as a drain checkpoint or an
// upload pin) and its centroid section are rewritten from the current manifest and
// named by a manifest commit of their own, together with the resident-index reference
// (kept) and the centroid-router reference decided here.
//
// A router reference survives only while the centroid section it was built over is the
// one just written: a router over an older section does not reach newly drained
// clusters, so it is republished (when asked) or dropped for readers to rebuild.
//
// Blocking; the commit retries lost races on the table's commit-attempt budget.
#pragma once
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "supertable/manifest/list/manifest.h"
#include "supertable/manifest/manifest_snapshot.h"
#include "supertable/slow_vector_state/pending_set.h"
#include "supertable/slow_vector_state/slow_vector_state.h"
#include "supertable/table_error.h"

namespace korvel::supertable::table {
class SupertableInner;
}

namespace korvel::supertable::stamp {

struct SlowStateStampReport {
  bool committed = false;       // a new manifest names the state
  bool router_published = false;  // a router section was built and stored by this call
};

// The router decided for one centroid section, kept across the attempts of one stamp so
// a lost race does not build the same router again.
struct RouterMemo {
  std::string section_uri;
  std::optional<manifest::list::RoutingRef> router;
};

// The router reference a stamp writing `section` names: the memo's decision for the same
// section; else the base's router when the base names exactly this section; else what
// `publish` gives when `republish` is set; else none. Records the decision in `memo`.
std::optional<manifest::list::RoutingRef> decide_router(
    std::optional<RouterMemo>& memo, const manifest::list::Manifest* base, const manifest::list::RoutingRef& section,
    bool republish, const std::function<std::optional<manifest::list::RoutingRef>()>& publish);

// Stamps the state of `hidden` with `pending` in place of whatever pending part it held.
// Without storage nothing happens (the pending part is dropped). With neither entries nor a pending part nor a state named by the manifest
// there is nothing to record. `republish`: build a router section when the manifest
// names none that fits the new centroid section.
Result<SlowStateStampReport, error::BuildError> stamp_slow_vector_state(
    const std::shared_ptr<table::SupertableInner>& hidden, std::optional<slow_vector_state::PendingDrainState> pending,
    bool republish);

// Edits the documents of the pending part (pending_set.h) the base state holds, anew for
// each attempt, so documents other processes saved meanwhile are kept. `edit` also gets
// the entries the base lists. Fails when the base's state cannot be read.
using PendingEdit =
    std::function<void(std::vector<slow_vector_state::PendingDocument>& documents, const manifest::EntryList& listed)>;
Result<SlowStateStampReport, error::BuildError> stamp_pending_documents(
    const std::shared_ptr<table::SupertableInner>& hidden, const PendingEdit& edit, bool republish);

}  // namespace korvel::supertable::stamp
