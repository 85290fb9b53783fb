"""How data handed to an append crosses into the engine: one Arrow batch, JSON rows, or
nothing; values JSON cannot carry fall back to a typed cast onto the table's columns."""
import datetime
import math

import pandas as pd
import pyarrow as pa
import pytest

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


def test_rows_and_frames_go_as_json_documents():
    kind, text = convert([{"title": "x", "meta": {"k": 1}}, {"title": "y"}])
    assert kind == "rows" and text == '[{"meta":{"k":1},"title":"x"},{"title":"y"}]'
    kind, text = convert(pd.DataFrame({"title": ["a"], "n": [3]}))
    assert kind == "rows" and text == '[{"n":3,"title":"a"}]'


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
    ],
    ids=["dict", "tuple", "nan", "inf"],
)
def test_refused_inputs(data, exc, text):
    with pytest.raises(exc, match=text):
        convert(data)
