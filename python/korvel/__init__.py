"""korvel: an embedded search and analytics database.

Tables keep their rows in Parquet-based superfiles that also carry a BM25 full-text
index and a vector index; search by keyword, by vector, or both fused by reciprocal
rank, and query every table with read-only SQL.
"""

import pyarrow as _pyarrow  # noqa: F401  (loads libarrow before the native module)

from . import _korvel
from ._korvel import (  # noqa: F401
    AlreadyRunningError,
    ConflictError,
    ConnectionMemoryBudgetError,
    KorvelError,
    PanicException,
)

__all__ = [
    "KorvelError",
    "ConnectionMemoryBudgetError",
    "ConflictError",
    "AlreadyRunningError",
    "PanicException",
]
