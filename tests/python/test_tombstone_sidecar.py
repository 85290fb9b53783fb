"""Tombstone sidecar bytes read by an independent Roaring implementation.

The golden sidecar under tests/cpp/data/tombstones is what the engine's encoder must
produce (checked by the C++ tests); here the same bytes are taken apart with `struct`
and `pyroaring`, and rebuilt from scratch, so the bitmap really is the portable,
cross-implementation serialization.
"""
import pathlib
import struct
import uuid

import pytest

pyroaring = pytest.importorskip("pyroaring")

DATA = pathlib.Path(__file__).resolve().parents[1] / "cpp" / "data" / "tombstones"
EXPECTED = set([1, 5] + [65536 + v for v in range(0, 10000, 2)] + [131072 + v for v in range(100, 300)])
COMPACTION = uuid.UUID("0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0")


def read_hex(name):
    return bytes.fromhex("".join((DATA / name).read_text().split()))


def parse_sidecar(raw):
    assert raw[:8] == b"KRVTOMB\x00"
    (version,) = struct.unpack_from("<I", raw, 8)
    flag = raw[12]
    pos = 13
    seal = None
    if flag == 1:
        cid = uuid.UUID(bytes=raw[pos : pos + 16])
        (millis,) = struct.unpack_from("<q", raw, pos + 16)
        seal = (cid, millis)
        pos += 24
    (length,) = struct.unpack_from("<I", raw, pos)
    pos += 4
    assert pos + length == len(raw), "nothing may follow the bitmap"
    return version, seal, raw[pos : pos + length]


def test_golden_sidecar_bitmap_reads_with_pyroaring():
    version, seal, bitmap = parse_sidecar(read_hex("mixed_sealed.hex"))
    assert version == 1
    assert seal == (COMPACTION, 1700000000123)
    assert set(pyroaring.BitMap.deserialize(bitmap)) == EXPECTED


def test_pyroaring_writes_the_same_bytes():
    bm = pyroaring.BitMap(EXPECTED)
    bm.run_optimize()
    raw = read_hex("mixed_sealed.hex")
    _, _, bitmap = parse_sidecar(raw)
    assert bm.serialize() == bitmap
    header = b"KRVTOMB\x00" + struct.pack("<IB", 1, 1) + COMPACTION.bytes
    header += struct.pack("<qI", 1700000000123, len(bitmap))
    assert header + bm.serialize() == raw
    assert read_hex("pyroaring_bitmap.hex") == bitmap


def test_empty_sidecar_golden():
    raw = bytes.fromhex("4b5256544f4d4200" "01000000" "00" "08000000" "3a30000000000000")
    _, seal, bitmap = parse_sidecar(raw)
    assert seal is None
    assert len(pyroaring.BitMap.deserialize(bitmap)) == 0
    assert pyroaring.BitMap().serialize() == bitmap
