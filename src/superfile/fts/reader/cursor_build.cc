#include "superfile/fts/reader/cursor_build.h"

#include <fmt/format.h>

namespace korvel::superfile::fts::reader {

FetchedTermMemo::Lookup FetchedTermMemo::lookup(const std::string& term) const {
  auto it = map_.find(term);
  if (it == map_.end()) return {};
  if (!it->second) return {Found::Absent, nullptr};
  const auto& s = *it->second;
  return {std::holds_alternative<FetchedTermSlot::Inline>(s.v) ? Found::Inline : Found::Fetched, &s};
}

uint64_t FetchedTermMemo::df(const std::string& term) const {
  auto l = lookup(term);
  if (l.found == Found::Inline) return 1;
  if (l.found == Found::Fetched) return std::get<FetchedTermSlot::Fetched>(l.slot->v).df;
  return 0;
}

bool FetchedTermMemo::covers(const std::vector<std::string>& terms) const {
  for (const auto& t : terms)
    if (!map_.contains(t)) return false;
  return true;
}

std::pair<std::vector<std::string>, std::vector<uint32_t>> dedup_terms_with_qtf(const std::vector<std::string>& terms) {
  std::vector<std::string> u;
  std::vector<uint32_t> q;
  for (const auto& t : terms) {
    size_t i = 0;
    while (i < u.size() && u[i] != t) ++i;
    if (i < u.size()) {
      ++q[i];
    } else {
      u.push_back(t);
      q.push_back(1);
    }
  }
  return {std::move(u), std::move(q)};
}

namespace {
struct Resolved {
  enum class Kind { Absent, Inline, Body, Fetch } kind = Kind::Absent;
  uint32_t doc = 0, payload = 0;
  Bytes body;
  bool short_form = false;
  size_t fetch_index = 0;
  std::optional<float> idf;
};
}  // namespace

Result<std::vector<std::optional<TermCursor>>, FtsError> build_term_cursors_opt(
    const FtsReader& reader, uint32_t column_id, const std::vector<std::string>& terms, const CursorBuildInputs& in) {
  if (column_id >= reader.columns.size()) return unexpected(FtsError::invariant("column id below the column count"));
  const ColumnMeta& col = reader.columns[column_id];
  if (in.mode == CursorMode::Scored) KORVEL_TRY(reader.ensure_norms(column_id));
  const bool need_dict = !(in.memo && in.memo->covers(terms));
  Bytes dict_bytes;
  std::optional<utils::terms::TermBlocks> dict;
  if (need_dict) {
    if (in.dict_bytes) {
      dict_bytes = *in.dict_bytes;
    } else {
      KORVEL_TRY_ASSIGN(dict_bytes, reader.dict_bytes());
    }
    KORVEL_TRY_ASSIGN(auto d, FtsReader::open_dict(dict_bytes));
    dict.emplace(std::move(d));
  }
  std::vector<Resolved> res(terms.size());
  std::vector<std::pair<uint64_t, uint64_t>> plan;
  for (size_t i = 0; i < terms.size(); ++i) {
    Resolved& r = res[i];
    if (in.global_idf)
      if (auto it = in.global_idf->find(terms[i]); it != in.global_idf->end()) r.idf = it->second;
    if (in.memo) {
      auto l = in.memo->lookup(terms[i]);
      if (l.found == FetchedTermMemo::Found::Absent) continue;
      if (l.found == FetchedTermMemo::Found::Inline) {
        const auto& s = std::get<FetchedTermSlot::Inline>(l.slot->v);
        r.kind = Resolved::Kind::Inline;
        r.doc = s.doc;
        r.payload = s.payload;
        continue;
      }
      if (l.found == FetchedTermMemo::Found::Fetched) {
        const auto& s = std::get<FetchedTermSlot::Fetched>(l.slot->v);
        r.kind = Resolved::Kind::Body;
        r.body = s.body;
        r.short_form = s.short_form;
        continue;
      }
    }
    if (!dict) return unexpected(FtsError::invariant("dictionary opened for un-memoed terms"));
    auto e = dict->lookup(utils::terms::make_key(col.name, terms[i]));
    if (!e) return unexpected(FtsError::malformed(fmt::format("term dictionary parse failed: {}", e.error().message)));
    if (!*e) continue;
    if (auto* il = std::get_if<utils::terms::InlineEntry>(&**e)) {
      r.kind = Resolved::Kind::Inline;
      r.doc = il->doc;
      r.payload = il->payload;
    } else {
      const auto& pe = std::get<utils::terms::PostingsEntry>(**e);
      r.kind = Resolved::Kind::Fetch;
      r.short_form = pe.short_form;
      r.fetch_index = plan.size();
      plan.emplace_back(pe.offset, pe.len);
    }
  }
  KORVEL_TRY_ASSIGN(auto bodies, reader.fetch_term_postings(plan));
  if (bodies.size() != plan.size()) return unexpected(FtsError::invariant("one fetched range per PFOR term"));
  std::vector<std::optional<TermCursor>> out;
  out.reserve(terms.size());
  for (size_t i = 0; i < terms.size(); ++i) {
    Resolved& r = res[i];
    const uint32_t qtf = in.qtf && i < in.qtf->size() ? (*in.qtf)[i] : 1;
    switch (r.kind) {
      case Resolved::Kind::Absent:
        out.emplace_back();
        break;
      case Resolved::Kind::Inline: {
        KORVEL_TRY_ASSIGN(auto c, TermCursor::new_inline(r.doc, col.positions ? 1 : r.payload, col, r.idf, qtf, in.mode));
        out.emplace_back(std::move(c));
        break;
      }
      case Resolved::Kind::Body:
      case Resolved::Kind::Fetch: {
        Bytes body = r.kind == Resolved::Kind::Body ? r.body : bodies[r.fetch_index];
        KORVEL_TRY_ASSIGN(auto c, TermCursor::for_body(std::move(body), r.short_form, col, r.idf, qtf, in.mode,
                                                               in.short_bounds));
        out.emplace_back(std::move(c));
        break;
      }
    }
  }
  return out;
}

Result<std::vector<TermCursor>, FtsError> build_term_cursors(const FtsReader& reader, uint32_t column_id,
                                                             const std::vector<std::string>& terms,
                                                             const CursorBuildInputs& in) {
  CursorBuildInputs i2 = in;
  i2.dict_bytes = nullptr;
  KORVEL_TRY_ASSIGN(auto opt, build_term_cursors_opt(reader, column_id, terms, i2));
  std::vector<TermCursor> out;
  for (auto& c : opt)
    if (c) out.push_back(std::move(*c));
  return out;
}

Result<std::shared_ptr<const OrCursorSet>, FtsError> build_or_cursor_set(const FtsReader& reader,
                                                                         std::string_view column,
                                                                         const std::vector<std::string>& terms,
                                                                         const GlobalIdf* global_idf,
                                                                         const FetchedTermMemo* memo) {
  KORVEL_TRY_ASSIGN(uint32_t id, reader.resolve_column_id(column));
  auto set = std::make_shared<OrCursorSet>();
  set->column = id;
  if (terms.empty()) return set;
  CursorBuildInputs in;
  in.global_idf = global_idf;
  in.memo = memo;
  KORVEL_TRY_ASSIGN(set->cursors, build_term_cursors(reader, id, terms, in));
  for (uint32_t i = 0; i < set->cursors.size(); ++i) set->cursors[i].slot = i;
  return set;
}

}  // namespace korvel::superfile::fts::reader
