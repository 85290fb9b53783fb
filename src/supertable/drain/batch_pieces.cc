#include "supertable/drain/drain_run.h"

#include <fmt/format.h>

#include <algorithm>

namespace korvel::supertable::drain::detail {

Result<PieceRows, BuildError> load_piece(const table::SupertableInner& user, const DrainBatch& batch,
                                         const LoadPiece& piece, std::string_view column, size_t in_flight) {
  const Instant now = std::chrono::steady_clock::now();
  const superfile::vector::LocalRowRange range = piece.rows.value_or(superfile::vector::LocalRowRange{});
  std::vector<FlatSourceRows> slots(piece.last - piece.first);
  KORVEL_TRY(runtime_bridge::bounded_fan_out<BuildError>(
      slots.size(), in_flight,
      [&](size_t i) -> Result<void, BuildError> {
        auto got = load_source_flat(user, *batch.superfiles[piece.first + i], column, now, range);
        if (!got) return unexpected(std::move(got).error());
        slots[i] = std::move(*got);
        return {};
      },
      [](std::string_view text) { return BuildError::store(std::string(text)); }));
  // The rows are put in order by their (stable id, batch position) keys and copied once,
  // the first copy of each id kept: what a stable sort of the rows would give.
  struct Key {
    StableId id;
    uint32_t slot, row;
  };
  std::vector<Key> keys;
  PieceRows out;
  auto& flat = out.rows;
  std::vector<uint32_t> shifts(slots.size(), 0);
  for (uint32_t s = 0; s < slots.size(); ++s) {
    const auto& rows = slots[s].rows;
    if (rows.size() == 0) continue;
    if (flat.dim == 0) {
      flat.dim = rows.dim;
      flat.rabitq_len = rows.rabitq_len;
    } else if (rows.dim != flat.dim || rows.rabitq_len != flat.rabitq_len) {
      return unexpected(BuildError::store(fmt::format(
          "drain: superfile {} holds vectors of dim {} (1-bit codes of {} bytes), the batch's others {} ({})",
          batch.superfiles[piece.first + s]->superfile_id.to_string(), rows.dim, rows.rabitq_len, flat.dim,
          flat.rabitq_len)));
    }
    shifts[s] = uint32_t(flat.rulers.size());
    flat.rulers.insert(flat.rulers.end(), rows.rulers.begin(), rows.rulers.end());
    for (uint32_t i = 0; i < rows.size(); ++i) keys.push_back({static_cast<StableId>(rows.ids[i]), s, i});
  }
  std::sort(keys.begin(), keys.end(), [](const Key& a, const Key& b) {
    return a.id != b.id ? a.id < b.id : (a.slot != b.slot ? a.slot < b.slot : a.row < b.row);
  });
  keys.erase(std::unique(keys.begin(), keys.end(), [](const Key& a, const Key& b) { return a.id == b.id; }),
             keys.end());
  flat.reserve(keys.size());
  out.own.reserve(keys.size());
  for (const Key& k : keys) {
    const auto& s = slots[k.slot];
    flat.push_row(s.rows, k.row, shifts[k.slot]);
    out.own.push_back(k.row < s.cells.size() ? s.cells[k.row] : kNoCell);
  }
  return out;
}



// The superfiles the next piece tries first, from the cursor (not inside a superfile).
size_t first_span(const DrainBatch& batch, const PieceCursor& at) {
  return std::clamp<size_t>(at.span, 1, batch.superfiles.size() - at.superfile);
}
// The rows of one superfile the next piece tries first, from the cursor.
uint64_t first_rows(const DrainBatch& batch, const PieceCursor& at) {
  const auto& entry = *batch.superfiles[at.superfile];
  const uint64_t left = entry.n_docs > at.row ? entry.n_docs - at.row : 0;
  return std::clamp<uint64_t>(at.rows, 1, std::max<uint64_t>(left, 1));
}
// `rows` rows of the cursor's superfile from the cursor's row.
LoadPiece row_range(const DrainBatch& batch, const PieceCursor& at, uint64_t rows) {
  const auto& entry = *batch.superfiles[at.superfile];
  const uint64_t left = entry.n_docs > at.row ? entry.n_docs - at.row : 0;
  // The last range stays open, so a damaged row id past the documents is still seen.
  return LoadPiece{at.superfile, at.superfile + 1,
                   superfile::vector::LocalRowRange{at.row, rows >= left ? UINT64_MAX : at.row + rows}};
}

// The next piece of `batch` that the budget holds, and its reservation: from the
// cursor, as many superfiles as the last piece took (twice as many once one fit),
// halved until they fit; then row ranges of one superfile, halved the same way. Only a
// single row that does not fit (with the object it is read from) fails.
Result<std::pair<LoadPiece, memory::Reservation>, BuildError> reserve_piece(memory::ConnectionMemoryBudget& budget,
                                                                           const DrainBatch& batch, uint64_t dim,
                                                                           PieceCursor& at, size_t b) {
  if (at.row == 0) {
    for (size_t span = first_span(batch, at);; span /= 2) {
      const LoadPiece piece{at.superfile, at.superfile + span, std::nullopt};
      if (auto r = budget.try_reserve(piece_estimate(batch, piece, dim))) {
        at.span = span;
        return std::pair(piece, std::move(*r));
      }
      if (span == 1) break;
    }
    at.span = 1;
    at.rows = (batch.superfiles[at.superfile]->n_docs + 1) / 2;
  }
  const auto& entry = *batch.superfiles[at.superfile];
  for (uint64_t rows = first_rows(batch, at);; rows = (rows + 1) / 2) {
    const LoadPiece piece = row_range(batch, at, rows);
    auto r = budget.try_reserve(piece_estimate(batch, piece, dim));
    if (r) {
      at.rows = rows;
      return std::pair(piece, std::move(*r));
    }
    if (rows == 1)
      return unexpected(BuildError::make(
          BuildError::Kind::OverBudget,
          fmt::format("drain batch {}: a single row of superfile {} cannot be read within the connection's memory "
                      "budget (its object is read whole): {}",
                      b + 1, entry.superfile_id.to_string(), r.error().to_string())));
  }
}

// The piece reserve_piece would try first, reserved beside what the budget holds
// already; none when the budget has no room for it.
std::optional<std::pair<LoadPiece, memory::Reservation>> reserve_first_piece(memory::ConnectionMemoryBudget& budget,
                                                                             const DrainBatch& batch, uint64_t dim,
                                                                             PieceCursor& at) {
  if (at.row == 0) {
    const size_t span = first_span(batch, at);
    const LoadPiece piece{at.superfile, at.superfile + span, std::nullopt};
    auto r = budget.try_reserve(piece_estimate(batch, piece, dim));
    if (!r) return std::nullopt;
    at.span = span;
    return std::pair(piece, std::move(*r));
  }
  const uint64_t rows = first_rows(batch, at);
  const LoadPiece piece = row_range(batch, at, rows);
  auto r = budget.try_reserve(piece_estimate(batch, piece, dim));
  if (!r) return std::nullopt;
  at.rows = rows;
  return std::pair(piece, std::move(*r));
}

// Moves the cursor past `piece`; true when the batch has more to read.
bool advance(PieceCursor& at, const LoadPiece& piece, const DrainBatch& batch) {
  if (piece.rows && piece.rows->last < batch.superfiles[piece.first]->n_docs) {
    at.row = piece.rows->last;
  } else {
    at.superfile = piece.last;
    at.row = 0;
    at.span = std::min(at.span * 2, batch.superfiles.size());
  }
  return at.superfile < batch.superfiles.size();
}
}  // namespace korvel::supertable::drain::detail
