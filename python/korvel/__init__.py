"""korvel: an embedded search and analytics database.

Tables keep their rows in Parquet-based superfiles that also carry a BM25 full-text
index and a vector index; search by keyword, by vector, or both fused by reciprocal
rank, and query every table with read-only SQL.

    import korvel, pyarrow as pa
    db = korvel.connect("./data")          # or "memory://", "s3://bucket/prefix"
    docs = db.create_table("docs", pa.schema([("body", pa.large_utf8())]),
                           korvel.IndexSpec().fts("body"))
    docs.append([{"body": "the quick brown fox"}, {"body": "a lazy dog"}])
    docs.bm25_search("body", "fox", 10)    # a pyarrow Table of _id and score
"""

import pyarrow as _pyarrow  # noqa: F401  (loads libarrow before the native module)

from . import _korvel
from ._korvel import (  # noqa: F401
    AlreadyRunningError,
    ConflictError,
    Connection,
    ConnectionMemoryBudgetError,
    GcReport,
    IndexSpec,
    KorvelError,
    MutationStats,
    OptimizeOptions,
    OptimizeReport,
    PanicException,
    PlannedRepair,
    ReindexOptions,
    ReindexReport,
    StalenessReport,
    Table,
    connect,
)

__all__ = [
    "connect",
    "Connection",
    "Table",
    "IndexSpec",
    "GcReport",
    "MutationStats",
    "OptimizeOptions",
    "OptimizeReport",
    "ReindexOptions",
    "ReindexReport",
    "PlannedRepair",
    "StalenessReport",
    "KorvelError",
    "ConnectionMemoryBudgetError",
    "ConflictError",
    "AlreadyRunningError",
    "PanicException",
]

# Experimental benchmark servers (raw TCP, no authentication).
from ._korvel import bench_serve_build_tcp, bench_serve_tcp  # noqa: E402,F401

__all__ += ["bench_serve_tcp", "bench_serve_build_tcp"]
