/*
 * Turns a superfile error into a LowerError by walking its cause chain from the outside in, one
 * LowerError per link. Each link gets its text and its origin, and a read error also gets the
 * class that the table-level conversions test. The public overloads differ only in the kind of
 * error that starts the chain.
 */
#include "supertable/read_error_conversion.h"

#include "utils/korvel_error.h"

namespace korvel::supertable::error {

namespace se = superfile::error;

namespace {

// Following the full-text wrappers (FtsError::Read), the unsupported-format test.
bool unsupported_format(const se::ReadError& e) {
  const se::ReadError* r = &e;
  while (r->kind == se::ReadError::Kind::Fts && r->fts && r->fts->kind == se::FtsError::Kind::Read) r = &r->fts->read;
  if (r->kind == se::ReadError::Kind::RemovedAnalyzer) return true;
  return r->kind == se::ReadError::Kind::Fts && r->fts && r->fts->kind == se::FtsError::Kind::IndexTooOld;
}

// Following both read wrappers, whether the innermost read error is an internal fault.
bool internal_fault(const se::ReadError& e) {
  const se::ReadError* r = &e;
  for (;;) {
    if (r->kind == se::ReadError::Kind::Fts && r->fts && r->fts->kind == se::FtsError::Kind::Read) {
      r = &r->fts->read;
    } else if (r->kind == se::ReadError::Kind::Vector && r->vector && r->vector->kind == se::VectorError::Kind::Read) {
      r = &r->vector->read;
    } else {
      break;
    }
  }
  return r->kind == se::ReadError::Kind::WrongCodecPath || r->kind == se::ReadError::Kind::DocIdOutOfRange;
}

// Declared ahead because capture and capture_source call each other, once per link of the chain.
LowerError capture(const se::ErrorCause& c);

// Null marks the end of the chain, which is also what ends the recursion.
std::shared_ptr<const LowerError> capture_source(const se::ErrorCause& c) {
  auto next = se::source_of(c);
  if (!next) return nullptr;
  return std::make_shared<const LowerError>(capture(*next));
}

LowerError capture(const se::ErrorCause& c) {
  // A storage error leaves here through its own to_lower overload, so nothing below runs for it
  // and its causes are not walked by this function.
  if (auto* s = std::get_if<const storage::StorageError*>(&c)) return to_lower(**s);
  LowerError l;
  l.text = se::cause_text(c);
  if (auto* r = std::get_if<const se::ReadError*>(&c)) {
    l.origin = LowerError::Origin::Read;
    const se::ReadError& e = **r;
    if (auto m = e.over_budget()) l.over_budget = std::string(*m);
    // Tested on this error alone, without following wrappers, unlike the two tests after it: a
    // NegationOnly error inside an FtsError::Read does not count as an invalid query here.
    const bool invalid_query = e.kind == se::ReadError::Kind::Fts && e.fts &&
                               (e.fts->kind == se::FtsError::Kind::NegationOnly ||
                                e.fts->kind == se::FtsError::Kind::PositionsUnavailable);
    // In the order the conversions test them.
    if (invalid_query) l.cls = LowerError::Class::InvalidQuery;
    else if (unsupported_format(e)) l.cls = LowerError::Class::UnsupportedFormat;
    else if (internal_fault(e)) l.cls = LowerError::Class::Internal;
  } else if (auto* f = std::get_if<const se::FtsError*>(&c)) {
    l.origin = LowerError::Origin::Fts;
    if ((*f)->kind == se::FtsError::Kind::OverBudget) l.over_budget = (*f)->text;
  } else if (auto* v = std::get_if<const se::VectorError*>(&c)) {
    l.origin = LowerError::Origin::Vector;
    if ((*v)->kind == se::VectorError::Kind::OverBudget) l.over_budget = (*v)->text;
  } else if (std::holds_alternative<const utils::IoError*>(c)) {
    l.origin = LowerError::Origin::Io;
  } else {
    l.origin = LowerError::Origin::Other;
  }
  // Filled last and for every origin handled here, so an error of origin Other still keeps its
  // causes.
  l.inner = capture_source(c);
  return l;
}

}  // namespace

LowerError to_lower(const se::ReadError& e) { return capture(se::ErrorCause(&e)); }
LowerError to_lower(const se::FtsError& e) { return capture(se::ErrorCause(&e)); }
LowerError to_lower(const se::VectorError& e) { return capture(se::ErrorCause(&e)); }

}  // namespace korvel::supertable::error

namespace korvel::error {
// Goes through the same capture and QueryError step as a query, so both report a given read error
// alike.
KorvelError to_korvel(const superfile::error::ReadError& e) {
  namespace st = supertable::error;
  return st::to_korvel(st::QueryError::from_read(st::to_lower(e)));
}
}  // namespace korvel::error
