"""Torn and damaged store files.

A crash can cut the store file anywhere inside the records it was appending. Cutting a real file at every
byte offset inside its last transactions and reopening it must give exactly the transactions whose commit
record survived, keep the earlier bytes as they were, and let new writes land where the next open finds
them. A damaged byte in the middle of the log is no torn tail: the open refuses with CorruptionError and
leaves the file alone.
"""
import os
import struct
import zlib

import pytest

from orvane_store import _native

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


def test_foreign_bytes_after_the_log_are_cut_only_when_shorter_than_a_record_head(history, tmp_path):
    data, points = history
    path = str(tmp_path / "tail.orvane")
    for junk, torn in [(b"\0" * 24, True), (b"\0" * 25, False), (b"MLX1" + b"\xff" * 30, True)]:
        write_file(path, data + junk)
        if torn:
            with _native.Store.open(path) as s:
                assert all_pairs(s) == points[-1][1]
            assert read_file(path) == data
        else:
            with pytest.raises(_native.CorruptionError):
                _native.Store.open(path)
            assert read_file(path) == data + junk


def log_record(kind, tx_id, sequence, payload):
    head = b"MLX1" + struct.pack("<BQQI", kind, tx_id, sequence, len(payload)) + payload
    return head + struct.pack("<I", zlib.crc32(head))


def test_a_torn_value_that_holds_a_log_record_still_opens_as_a_committed_prefix(tmp_path):
    # A value may hold a store file of its own, such as a backup of a busier store kept as an object: its
    # records carry higher sequences than this store has reached. A crash that tears such a value's
    # append is still only a torn tail, except for the one cut that ends exactly where the embedded
    # record ends: those bytes are the same as a damaged length followed by a valid last record, so the
    # open refuses them and leaves the file untouched rather than cut what may be committed data.
    path = str(tmp_path / "embedded.orvane")
    foreign = log_record(1, 5, 10**12, struct.pack("<I", 1) + b"k" + b"v")
    with _native.Store.open(path, durability="relaxed") as s:
        s.put(b"a", b"1")
        committed = all_pairs(s)
        end = os.path.getsize(path)
        s.put(b"file", b"head" + foreign + b"tail")
    data = read_file(path)
    ambiguous = data.index(foreign) + len(foreign)
    for cut in range(end, len(data)):
        write_file(path, data[:cut])
        if cut == ambiguous:
            with pytest.raises(_native.CorruptionError):
                _native.Store.open(path)
            assert read_file(path) == data[:cut]
            continue
        with _native.Store.open(path) as s:
            assert all_pairs(s) == committed, cut
