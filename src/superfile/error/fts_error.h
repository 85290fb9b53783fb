// FtsError and ReadError: every failure of reading and querying the full-text region of
// one superfile. The types live with the other superfile read errors (read_error.h); a
// structural fault of the region is `FtsError::Read` wrapping `ReadError::Malformed`, a
// failed byte-range read is `FtsError::RangeFetch` naming the range. Programming faults
// are `Invariant` ("invariant: ").
#pragma once
#include "superfile/error/read_error.h"

namespace korvel::error {
class KorvelError;

// Corrupt or unreadable regions are Io; unknown columns and bad queries are Query;
// budget refusals OverBudget; an old index Unsupported; programming faults invariant.
KorvelError to_korvel(const superfile::error::FtsError& e);
}  // namespace korvel::error
