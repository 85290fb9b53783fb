// Two independent parts of one query's work run at once: the caller runs its own part
// while an awake korvel-io helper takes the other, and the caller takes the other part
// itself when no helper has started it by then, so a helper that is still waking up
// costs the query nothing. Blocking: returns when both parts are done.
#pragma once
#include <functional>

namespace korvel::supertable::query::vector {

// Runs `mine` on the calling thread and `other` beside it when `helper` is set (else both
// on the calling thread, `mine` first). Neither may throw.
void run_side_by_side(bool helper, const std::function<void()>& mine, const std::function<void()>& other);

}  // namespace korvel::supertable::query::vector
