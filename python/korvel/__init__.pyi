"""Type stubs of the korvel package."""

import pyarrow

__all__ = [
    "connect",
    "Connection",
    "Table",
    "IndexSpec",
    "KorvelError",
    "ConnectionMemoryBudgetError",
    "ConflictError",
    "AlreadyRunningError",
    "PanicException",
]

class KorvelError(Exception):
    """Base class for korvel's errors. Catch it to handle any korvel failure."""

class ConnectionMemoryBudgetError(KorvelError):
    """Raised when an ingest or query would exceed the connection's memory budget."""

class ConflictError(KorvelError):
    """Raised when a concurrent writer won the commit race and the engine's retries ran out."""

class AlreadyRunningError(KorvelError):
    """Raised by `reindex` when an `optimize` or another reindex already holds the table."""

class PanicException(BaseException):
    """An internal fault of korvel's engine (a bug). The operation was abandoned."""

def connect(
    uri: str,
    *,
    storage_options: dict[str, str] | None = None,
    cache_dir: str | None = None,
    cache_budget_bytes: int | None = None,
    connection_memory_budget_bytes: int | None = None,
    cold_fetch_mode: str | None = None,
    validate: bool | None = None,
    api_key: str | None = None,
) -> Connection:
    """Connects to a catalog of tables: a local path, `memory://`, or `s3://`, `gs://`, `az://`
    bucket/prefix. `validate=True` reads the catalog at connect so bad credentials fail there."""

class IndexSpec:
    """Declares which columns are full-text (BM25) and which are vector (IVF kNN) indexed,
    built fluently: `IndexSpec().fts("body").vector("emb", 384, "cosine")`."""

    def __init__(self) -> None: ...
    def fts(
        self,
        column: str,
        analyzer: str | None = None,
        stored: bool = True,
        k1: float | None = None,
        b: float | None = None,
        *,
        stopwords: str | None = None,
        stemmer: str | None = None,
        positions: bool = False,
    ) -> IndexSpec:
        """A new IndexSpec with `column` full-text indexed by the "standard" analyzer.
        `stopwords`/`stemmer` may be "english"; `k1` and `b` are given together or not at all."""
    def vector(self, column: str, dim: int, metric: str) -> IndexSpec:
        """A new IndexSpec with `column` (`fixed_size_list<float32, dim>`) vector indexed under
        `metric`: "cosine", "l2sq" (or "l2") or "negdot" (or "dot")."""

class Table:
    """One table of a catalog, from `Connection.create_table` or `Connection.open_table`."""

    def schema(self) -> pyarrow.Schema:
        """The table's user columns as a pyarrow `Schema`, with their Arrow types."""

class Connection:
    """A catalog connection. `db = korvel.connect(uri)`."""

    def create_database(self) -> None:
        """Nothing to do for a local, memory or object-store catalog: its root is the database."""
    def create_table(self, name: str, schema: pyarrow.Schema, indexes: IndexSpec) -> Table:
        """Create a table from a pyarrow `Schema` and an `IndexSpec`."""
    def open_table(self, name: str) -> Table:
        """Open an existing table by name."""
    def schema(self, name: str) -> dict:
        """The table's schema document as a `dict`."""
    def drop_table(self, name: str, purge: bool = True) -> None:
        """Drop a table; `purge=True` (default) also deletes its storage, `purge=False` keeps it."""
    def list_tables(self) -> list[str]:
        """List the catalog's table names."""
    def query_sql(self, sql: str) -> pyarrow.Table:
        """Run one read-only SQL statement over the catalog's tables.

        Tables are named by their catalog names and read at their current snapshot. Exactly one
        SELECT / WITH / VALUES / EXPLAIN statement is accepted; writes go through the table's
        append / update / delete methods. The statement is charged to the connection's memory
        budget. A result without rows is an empty table with the result's columns.
        """
