// Diagnostic recorders of the vector search fan-out: which cells it ranked (fine
// scores), which it admitted, and the sizes it cut the global shortlist to. They record
// only while a reader has switched recording on (enable()), so a long-running process
// never accumulates records nobody reads; take() hands the records over and clears them.
#pragma once
#include <cstdint>
#include <utility>
#include <vector>

namespace korvel::test_helpers {

namespace admit_trace {
void enable(bool on);
// Whether records are kept: callers skip building them otherwise.
bool recording();
// Appends the admitted cells (in no particular order).
void record_admit(std::vector<uint32_t> cells);
// Appends the number of cells of the grid prefix beside one admission's estimates.
void record_prefix(uint64_t cells);
std::vector<uint64_t> take_prefixes();
// Appends the fine ranking of cells, best first.
void record_fine(std::vector<std::pair<uint32_t, float>> ranking);
std::vector<std::vector<uint32_t>> take_admits();
std::vector<std::vector<std::pair<uint32_t, float>>> take_fines();
}  // namespace admit_trace

namespace served_shortlist_probe {
void enable(bool on);
// Appends (shortlist length, best candidates kept per cell group).
void record(uint64_t shortlist_len, uint64_t per_group);
std::vector<std::pair<uint64_t, uint64_t>> take();
}  // namespace served_shortlist_probe

}  // namespace korvel::test_helpers
