"""How data handed to an append crosses into the engine: one Arrow batch, JSON rows, or
nothing; values JSON cannot carry fall back to a typed cast onto the table's columns, and
pandas frames are converted by pyarrow against the table's columns."""
import datetime
import math

import numpy as np
import pandas as pd
import pyarrow as pa
import pytest

import korvel
from korvel import _korvel

TABLE = pa.schema([("title", pa.large_utf8()), ("n", pa.int64()), ("at", pa.timestamp("us"))])


def convert(data):
    return _korvel._append_input_for_tests(data, TABLE)


def test_arrow_inputs_arrive_as_one_batch():
    batch = pa.record_batch([pa.array(["a", "b"], pa.large_utf8()), pa.array([1, 2])], names=["title", "n"])
    kind, back = convert(batch)
    assert kind == "batch" and back == pa.Table.from_batches([batch])
    chunked = pa.Table.from_batches([batch, batch, batch])
    assert chunked.column(0).num_chunks == 3
    kind, back = convert(chunked)
    assert kind == "batch" and back.num_rows == 6 and back.column(0).num_chunks == 1
    assert back.to_pylist() == chunked.to_pylist()


@pytest.mark.parametrize(
    "data",
    [
        pa.record_batch([pa.array([], pa.large_utf8())], names=["title"]),
        pa.table({"title": pa.array([], pa.large_utf8())}),
        [],
        pd.DataFrame({"title": []}),
    ],
    ids=["empty batch", "empty table", "empty list", "empty frame"],
)
def test_empty_inputs_are_empty(data):
    assert convert(data) == ("empty", None)


def test_rows_go_as_json_documents():
    kind, text = convert([{"title": "x", "meta": {"k": 1}}, {"title": "y"}])
    assert kind == "rows" and text == '[{"meta":{"k":1},"title":"x"},{"title":"y"}]'


def test_frames_arrive_as_pyarrow_converts_them_against_the_table():
    """Missing values of every pandas spelling are nulls; the table's columns keep its
    types, and columns it lacks keep pyarrow's."""
    when = pd.Timestamp("2024-05-01 12:00")
    frame = pd.DataFrame(
        {
            "title": ["a", None, pd.NA],
            "n": pd.array([1, None, 3], dtype="Int64"),
            "at": [when, pd.NaT, when],
            "x": [1.0, np.nan, 2.5],
            "s": ["a", None, "c"],
            "gone": [None, None, None],  # no value in any row: left out, as JSON rows leave it
        }
    )
    kind, back = convert(frame)
    assert kind == "batch"
    inferred = pa.Schema.from_pandas(frame[["s"]], preserve_index=False).field("s")
    typed = pa.schema([TABLE.field("title"), TABLE.field("n"), TABLE.field("at"), ("x", pa.float64()), inferred])
    assert back.schema == typed
    assert back.to_pylist() == pa.Table.from_pandas(frame, schema=typed, preserve_index=False).to_pylist()
    assert back.to_pylist() == [
        {"title": "a", "n": 1, "at": when.to_pydatetime(), "x": 1.0, "s": "a"},
        {"title": None, "n": None, "at": None, "x": None, "s": None},
        {"title": None, "n": 3, "at": when.to_pydatetime(), "x": 2.5, "s": "c"},
    ]
    with pytest.raises(ValueError, match="^rows: "):
        convert(pd.DataFrame({"n": [1.5]}))  # 1.5 does not convert safely to an integer column
    assert convert(pd.DataFrame({"title": ["a"]}, index=[7]))[1].column_names == ["title"]  # the index is no column


def test_new_frame_columns_keep_plain_values():
    """A categorical or a pandas extension column the table lacks is added with plain
    values, so later rows and frames with other categories still fit it."""
    frame = pd.DataFrame(
        {
            "title": ["a", "b"],
            "cat": pd.Categorical(["x", None]),
            "month": pd.period_range("2024-01", periods=2, freq="M"),
        }
    )
    kind, back = convert(frame)
    assert kind == "batch"
    assert back.schema.field("cat").type == pa.large_string()
    assert back.schema.field("month").type == pa.int64()
    assert back.column("cat").to_pylist() == ["x", None]


def test_a_categorical_frame_leaves_a_column_later_rows_fit(tmp_path):
    t = korvel.connect(str(tmp_path)).create_table("t", pa.schema([("k", pa.int64())]), korvel.IndexSpec())
    t.append(pd.DataFrame({"k": [1, 2], "cat": pd.Categorical(["a", "b"])}))
    t.append(pd.DataFrame({"k": range(10, 210), "cat": pd.Categorical([f"c{i}" for i in range(200)])}))
    t.append([{"k": 11, "cat": "z"}])
    assert t.schema().field("cat").type == pa.large_string()


def test_values_json_cannot_carry_use_the_table_types():
    when = datetime.datetime(2024, 5, 1, 12, 0)
    kind, back = convert([{"title": "x", "at": when}])
    assert kind == "batch"
    assert back.schema.field("at").type == pa.timestamp("us")
    assert back.to_pylist() == [{"title": "x", "at": when}]
    with pytest.raises(ValueError, match="column `other` is new"):
        convert([{"other": when}])
    with pytest.raises(ValueError, match="^rows: "):
        convert([{"n": 1.5, "at": when}])  # 1.5 does not cast safely to an integer column


@pytest.mark.parametrize(
    "data, exc, text",
    [
        ({"title": "x"}, AttributeError, None),
        (({"title": "x"},), AttributeError, None),
        ([{"n": math.nan}], ValueError, "^rows: "),
        ([{"n": math.inf}], ValueError, "^rows: "),
        ([{"other": math.nan}], ValueError, "column `other` is new"),
    ],
    ids=["dict", "tuple", "nan into an integer", "inf into an integer", "nan in a new column"],
)
def test_refused_inputs(data, exc, text):
    with pytest.raises(exc, match=text):
        convert(data)


def test_non_finite_floats_in_rows_use_the_table_types():
    table = pa.schema([("title", pa.large_utf8()), ("f", pa.float64())])
    kind, back = _korvel._append_input_for_tests([{"title": "x", "f": math.nan}, {"f": -math.inf}], table)
    assert kind == "batch" and back.schema == table
    got = back.column("f").to_pylist()
    assert math.isnan(got[0]) and got[1] == -math.inf
