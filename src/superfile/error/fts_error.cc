/*
 * Sorts a full-text error by its kind into a KorvelError category, carrying the display text along
 * as the message.
 */
#include "superfile/error/fts_error.h"

#include "utils/korvel_error.h"

namespace korvel::error {
KorvelError to_korvel(const superfile::error::FtsError& e) {
  using K = superfile::error::FtsError::Kind;
  switch (e.kind) {
    case K::UnknownColumn:
    case K::NegationOnly:
    case K::PositionsUnavailable:
      return KorvelError::query(e.to_string());
    case K::OverBudget:
      return KorvelError::over_budget(e.to_string());
    case K::IndexTooOld:
      return KorvelError::unsupported(e.to_string());
    case K::Invariant:
      // Passes the bare text, because to_string would already put "invariant: " in front.
      return KorvelError::invariant(e.text);
    default:
      return KorvelError::io(e.to_string());
  }
}
}  // namespace korvel::error
