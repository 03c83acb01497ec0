"""Torn and damaged store files.

A crash can cut the store file anywhere inside the records it was appending. Cutting a real file at every
byte offset inside its last transactions and reopening it must give exactly the transactions whose commit
record survived, keep the earlier bytes as they were, and let new writes land where the next open finds
them; a power loss may also leave zeros where appends never reached the disk, which are a torn tail too. A
damaged byte in the middle of the log, a damaged length field included, is no torn tail: the open refuses
with CorruptionError and leaves the file alone.
"""
import os
import struct

import pytest

from orvane_store import _native

from helpers import log_record

INTERNAL = b"\xffmlx:"


def user_pairs(store):
    return {k: v for k, v in store.scan_prefix(b"") if not k.startswith(INTERNAL)}


def all_pairs(store):
    return dict(store.scan_prefix(b""))


def write_file(path, data):
    with open(path, "wb") as f:
        f.write(data)


def read_file(path):
    with open(path, "rb") as f:
        return f.read()


@pytest.fixture(scope="module")
def history(tmp_path_factory):
    """A store written step by step. Gives the file's bytes and, after each commit, the file length and
    the whole committed content (internal pairs included) at that point. Between commits it leaves the
    records of transactions that never committed, which every replay must drop."""
    path = str(tmp_path_factory.mktemp("torn") / "history.orvane")
    points = []

    with _native.Store.open(path, durability="relaxed") as s:
        def mark():
            points.append((os.path.getsize(path), all_pairs(s)))

        mark()
        s.put(b"alpha", b"1")
        mark()
        s.put(b"beta", b"B" * 200)
        mark()
        with s.transaction() as t:
            t.put(b"gamma", b"3")
            t.put(b"alpha", b"2")
            t.delete(b"beta")
        mark()
        # A commit that fails on its second staged put leaves the first one's record uncommitted.
        t = s.transaction()
        t.put(b"lost", b"never visible")
        t.put(INTERNAL + b"user", b"refused")
        with pytest.raises(_native.ReservedKeyError):
            t.commit()
        s.delete(b"alpha")
        mark()
        with s.transaction() as t:
            t.put(b"delta", b"")
            t.put(b"epsilon", bytes(range(256)))
            t.delete(b"gamma")
        mark()
        s.put(b"zeta", b"last")
        mark()

    data = read_file(path)
    assert points[-1][0] == len(data)
    return data, points


def expected_at(points, cut):
    """The content of the longest committed prefix that fits in `cut` bytes."""
    return [content for end, content in points if end <= cut][-1]


def valid_end_at(points, cut):
    return [end for end, _ in points if end <= cut][-1]


def test_every_cut_in_the_last_transactions_opens_as_a_committed_prefix(history, tmp_path):
    data, points = history
    path = str(tmp_path / "cut.orvane")
    start = points[-4][0]
    for cut in range(start, len(data) + 1):
        want = expected_at(points, cut)
        for repair in (True, False):
            write_file(path, data[:cut])
            with _native.Store.open(path, durability="relaxed", repair_torn_tail=repair) as s:
                assert all_pairs(s) == want, (cut, repair)
            after = read_file(path)
            if repair:
                # Cut back to the last complete record, never into committed content.
                assert valid_end_at(points, cut) <= len(after) <= cut, (cut, len(after))
                assert after == data[: len(after)], cut
                assert not _native.Store.verify(path).has_torn_tail
            else:
                assert after == data[:cut], cut


def test_writes_after_opening_a_torn_file_without_repair_stay_reachable(history, tmp_path):
    data, points = history
    path = str(tmp_path / "cut.orvane")
    start = points[-3][0]
    for cut in range(start, len(data)):
        write_file(path, data[:cut])
        with _native.Store.open(path, durability="relaxed", repair_torn_tail=False) as s:
            s.put(b"after", b"x")
            t = s.transaction()
            t.put(b"after2", b"y")
            t.commit()
        want = {k: v for k, v in expected_at(points, cut).items() if not k.startswith(INTERNAL)}
        want.update({b"after": b"x", b"after2": b"y"})
        for repair in (False, True):
            with _native.Store.open(path, durability="relaxed", repair_torn_tail=repair) as s:
                assert user_pairs(s) == want, (cut, repair)
        report = _native.Store.verify(path)
        assert not report.has_torn_tail, cut
        assert read_file(path)[: valid_end_at(points, cut)] == data[: valid_end_at(points, cut)]


def flip_positions(points):
    """Every header byte and every byte of the records between the first and the fourth commit: all of
    them lie before the last complete record."""
    return list(range(64)) + list(range(points[1][0], points[3][0]))


@pytest.mark.parametrize("mask", [0x01, 0x80], ids=["low-bit", "high-bit"])
def test_a_damaged_byte_before_the_last_record_refuses_the_open_and_changes_nothing(history, tmp_path, mask):
    data, points = history
    path = str(tmp_path / "flip.orvane")
    for pos in flip_positions(points):
        damaged = bytearray(data)
        damaged[pos] ^= mask
        damaged = bytes(damaged)
        write_file(path, damaged)
        for repair in (True, False):
            with pytest.raises(_native.CorruptionError):
                _native.Store.open(path, repair_torn_tail=repair)
            assert read_file(path) == damaged, (pos, repair)
        with pytest.raises(_native.CorruptionError):
            _native.Store.verify(path)
        assert read_file(path) == damaged, pos


@pytest.mark.parametrize("length", [1, 24, 25, 30, 4096])
def test_a_zero_tail_is_a_torn_tail(history, tmp_path, length):
    # Appends that never reached the disk before a power loss read back as zeros up to the end of the file.
    data, points = history
    path = str(tmp_path / "zeros.orvane")
    for repair in (True, False):
        write_file(path, data + bytes(length))
        report = _native.Store.verify(path)
        assert (report.valid_bytes, report.file_bytes, report.has_torn_tail) == (len(data), len(data) + length, True)
        with _native.Store.open(path, durability="relaxed", repair_torn_tail=repair) as s:
            assert all_pairs(s) == points[-1][1]
        assert read_file(path) == (data if repair else data + bytes(length)), repair


@pytest.mark.parametrize("junk, torn", [
    (b"x" * 24, True),
    (b"MLX1" + b"\xff" * 30, True),
    (b"x" * 25, False),
    (bytes(30) + b"x", False),
    (bytes(30) + log_record(3, 99, 99, b""), False),
], ids=["short-foreign", "head-past-the-end", "foreign", "zeros-then-foreign", "zeros-then-record"])
def test_foreign_bytes_after_the_log_are_cut_only_when_they_can_be_a_torn_tail(history, tmp_path, junk, torn):
    data, points = history
    path = str(tmp_path / "tail.orvane")
    write_file(path, data + junk)
    if torn:
        with _native.Store.open(path) as s:
            assert all_pairs(s) == points[-1][1]
        assert read_file(path) == data
    else:
        for repair in (True, False):
            with pytest.raises(_native.CorruptionError, match="invalid magic"):
                _native.Store.open(path, repair_torn_tail=repair)
        assert read_file(path) == data + junk


def test_a_torn_value_holding_a_store_file_opens_as_a_committed_prefix_at_every_cut(history, tmp_path):
    # A value may hold a whole store file, such as a backup kept as an object: record after record, with
    # sequences above this store's. A crash that cuts its append short anywhere leaves a torn tail and
    # nothing else: the embedded records never pass for this log's own.
    image, _ = history
    path = str(tmp_path / "embedded.orvane")
    with _native.Store.open(path, durability="relaxed") as s:
        s.put(b"a", b"1")
        committed = all_pairs(s)
        end = os.path.getsize(path)
        s.put(b"backup", image)
    data = read_file(path)
    for cut in range(end + 1, len(data)):
        write_file(path, data[:cut])
        valid = _native.Store.verify(path).valid_bytes
        with _native.Store.open(path, durability="relaxed") as s:
            assert all_pairs(s) == committed, cut
        assert end <= valid <= cut and read_file(path) == data[:valid], cut


def record_starts(data):
    """The offsets of the records of a store file that ends on a record boundary."""
    starts, pos = [], 64
    while pos < len(data):
        starts.append(pos)
        pos += 29 + struct.unpack_from("<I", data, pos + 21)[0]
    assert pos == len(data)
    return starts


TRUNCATED = "log error: record is truncated or has an invalid length"


@pytest.mark.parametrize("which, change, after, message", [
    ("middle", 0x40 << 24, b"", TRUNCATED),
    ("middle", 0x40 << 24, bytes(4096), TRUNCATED),
    ("middle", 0x40 << 24, b"junk" * 10, TRUNCATED),
    ("middle", 1 << 16, b"", TRUNCATED),
    ("last", 0x40 << 24, b"", TRUNCATED),
    ("last", 0x40 << 24, bytes(100), TRUNCATED),
    ("middle", -1, b"", "log error: record checksum mismatch"),
], ids=["middle", "middle-then-zeros", "middle-then-junk", "middle-length-byte-2", "last", "last-then-zeros",
        "shorter"])
def test_a_damaged_length_is_no_torn_tail(history, tmp_path, which, change, after, message):
    # A length field that runs past the end of the file hides the records behind it: cutting them off as a
    # torn tail would lose committed transactions. The record has a damaged length when a shorter length
    # makes it whole, its checksum matching, and the log goes on from there.
    data, points = history
    starts = record_starts(data)
    at = starts[len(starts) // 2] if which == "middle" else starts[-1]
    (length,) = struct.unpack_from("<I", data, at + 21)
    damaged = data[: at + 21] + struct.pack("<I", length + change) + data[at + 25 :] + after
    path = str(tmp_path / "length.orvane")
    write_file(path, damaged)
    for repair in (True, False):
        with pytest.raises(_native.CorruptionError) as info:
            _native.Store.open(path, repair_torn_tail=repair)
        assert str(info.value).startswith(message)
        assert read_file(path) == damaged, repair
    with pytest.raises(_native.CorruptionError) as info:
        _native.Store.verify(path)
    assert str(info.value).startswith(message)
    assert read_file(path) == damaged
