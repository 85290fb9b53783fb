"""Row-by-row comparison of two SQL answers given as Arrow tables: columns by position (the
engines name computed columns differently), numbers within a relative tolerance whatever
their type (an exact decimal, a float and an integer of the same value agree), dates and
timestamps as ISO text, and order checked on the ORDER BY columns only, so that rows tied on
those keys may come in either order."""
from __future__ import annotations

import datetime as dt
import decimal
import math

REL_TOL = 1e-6
ABS_TOL = 1e-9


def _norm(v):
    if isinstance(v, bool) or v is None or isinstance(v, str):
        return v
    if isinstance(v, (int, float, decimal.Decimal)):
        return float(v)
    if isinstance(v, dt.datetime):
        # A date plus an interval comes back as a midnight timestamp from some engines.
        return v.date().isoformat() if v.time() == dt.time() and v.tzinfo is None else v.isoformat()
    if isinstance(v, dt.date):
        return v.isoformat()
    if isinstance(v, bytes):
        return v.decode("utf-8", "replace")
    return repr(v)


def rows_of(table) -> list[tuple]:
    """A pyarrow Table's rows as tuples of normalised values."""
    cols = [table.column(i).to_pylist() for i in range(table.num_columns)]
    return [tuple(_norm(c[r]) for c in cols) for r in range(table.num_rows)]


def _same(a, b, rel_tol: float) -> bool:
    if isinstance(a, float) and isinstance(b, float):
        if math.isnan(a) or math.isnan(b):
            return math.isnan(a) and math.isnan(b)
        return math.isclose(a, b, rel_tol=rel_tol, abs_tol=ABS_TOL)
    return type(a) is type(b) and a == b


def same_row(a: tuple, b: tuple, rel_tol: float = REL_TOL) -> bool:
    return len(a) == len(b) and all(_same(x, y, rel_tol) for x, y in zip(a, b))


def _sort_key(row: tuple) -> tuple:
    # None first, then by type name, so mixed columns still sort.
    return tuple((v is not None, type(v).__name__, v if v is not None else 0) for v in row)


def compare(ours: list[tuple], peer: list[tuple], order_keys: tuple[int, ...],
            rel_tol: float = REL_TOL) -> str | None:
    """None when the answers agree, else what differs first."""
    if len(ours) != len(peer):
        return f"{len(ours)} rows, expected {len(peer)}"
    if ours and len(ours[0]) != len(peer[0]):
        return f"{len(ours[0])} columns, expected {len(peer[0])}"
    if all(same_row(a, b, rel_tol) for a, b in zip(ours, peer)):
        return None
    a_sorted, b_sorted = sorted(ours, key=_sort_key), sorted(peer, key=_sort_key)
    for a, b in zip(a_sorted, b_sorted):
        if not same_row(a, b, rel_tol):
            return f"row {a!r}, expected {b!r}"
    if order_keys:
        for i, (a, b) in enumerate(zip(ours, peer)):
            if not same_row(tuple(a[k] for k in order_keys), tuple(b[k] for k in order_keys), rel_tol):
                return f"order differs at row {i}: {a!r}, expected {b!r}"
    return None
