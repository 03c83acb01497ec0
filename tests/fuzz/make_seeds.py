#!/usr/bin/env python3
"""Writes the small seed corpus of every fuzz target into tests/fuzz/corpus/<target>/.

Each seed is a well-formed (or deliberately cut or damaged) instance of what its target decodes, built
here from the byte layouts, so the fuzzer starts next to the interesting branches. Run it again after a
layout changes; the output is deterministic. It writes only its own seeds, over their old versions: the other
files of a target's folder (inputs a fuzzer found and that were kept) stay, and a seed dropped from the list
below must be deleted by hand.
"""
import hashlib
import os
import struct
import sys
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.append(os.path.join(HERE, "..", "..", "bench"))

from orvane_bench.log_records import log_record  # noqa: E402 (the encoder the tests and the benchmark share)

CORPUS = os.path.join(HERE, "corpus")
INTERNAL = b"\xffmlx:"


def crc(data):
    return struct.pack("<I", zlib.crc32(data) & 0xFFFFFFFF)


def header(major=1, minor=0, store_id=bytes(range(16)), created=1700000000000, reserved=0, damage=False):
    body = b"OSTORE01" + struct.pack("<HH", major, minor) + store_id + struct.pack("<QQ", created, reserved)
    body += bytes(16)
    out = body + crc(body)
    if damage:
        out = out[:50] + b"\x01" + out[51:]
    return out


def record(kind, tx, seq, payload):
    return log_record(kind, tx, seq, payload)


def put(key, value):
    return struct.pack("<I", len(key)) + key + value


def delete(key):
    return struct.pack("<I", len(key)) + key


def change_value(tx, seq, key, value=None):
    out = struct.pack("<BQIBI", 1, tx, seq, 0 if value is not None else 1, len(key)) + key
    if value is None:
        return out + b"\x00"
    return out + b"\x01" + struct.pack("<Q", len(value)) + hashlib.sha256(value).digest()


def change_key(tx, seq):
    return INTERNAL + b"cdc:change:" + struct.pack(">QI", tx, seq)


def component(*parts):
    return b"".join(struct.pack(">I", len(p)) + p for p in parts)


def log_sample():
    """A short log: a committed put with its change record, a committed delete, then a pending put."""
    out = record(1, 1, 1, put(b"k", b"v"))
    out += record(1, 1, 2, put(change_key(1, 0), change_value(1, 0, b"k", b"v")))
    out += record(3, 1, 3, b"")
    out += record(2, 2, 4, delete(b"k"))
    out += record(3, 2, 5, b"")
    out += record(1, 3, 6, put(b"pending", b"p"))
    return out


def with_length(log, at, length):
    """`log` with the length field of the record at offset `at` replaced."""
    return log[: at + 21] + struct.pack("<I", length) + log[at + 25 :]


def seeds():
    log = log_sample()
    middle = len(record(1, 1, 1, put(b"k", b"v")))  # the change record's put
    last = len(log) - len(record(1, 3, 6, put(b"pending", b"p")))
    embedded = record(1, 4, 7, put(b"backup", header() + log + record(3, 3, 8, b"")))
    return {
        "header": {
            "valid": header(),
            "minor7": header(minor=7, reserved=9),
            "major2": header(major=2),
            "bad_crc": header(damage=True),
            "short": header()[:40],
        },
        "record": {
            "put": record(1, 1, 1, put(b"k", b"v")),
            "delete": record(2, 7, 9, delete(b"key")),
            "commit": record(3, 7, 9, b""),
            "kind4": record(4, 1, 1, b"x"),
            "bad_delete": delete(b"k") + b"!",
        },
        "recovery": {
            "empty": b"",
            "log": log,
            "torn": log + record(1, 4, 7, put(b"t", b"x" * 20))[:30],
            "after_commit": record(3, 1, 1, b"") + record(1, 1, 2, put(b"a", b"b")),
            "non_monotonic": record(3, 1, 5, b"") + record(3, 2, 5, b""),
            "zeros": log + bytes(30),
            "zeros_then_byte": log + bytes(30) + b"\x01",
            "torn_embedded_store": log + embedded[: len(embedded) - 40],
            "damaged_length": with_length(log, middle, 1 << 30),
            "damaged_length_then_zeros": with_length(log, middle, 1 << 30) + bytes(64),
            "damaged_length_last": with_length(log, last, 1 << 30),
            "shorter_length": with_length(log, middle, 3),
        },
        "cdc": {
            "put": change_value(5, 2, b"key", b"value"),
            "delete": change_value(5, 3, INTERNAL + b"q:x"),
            "empty_value": change_value(1, 0, b"", b""),
        },
        "collections": {
            "definition": b"\x00" + b"\x01" + struct.pack("<II", 1, 5) + b"bytes",
            "migration": b"\x01" + b"\x01" + struct.pack("<III", 1, 2, 4) + b"json",
            "index_declaration": b"\x02\x01\x01",
            "record": b"\x03" + b"\x01" + struct.pack("<IH", 3, 1) + b"val"
            + struct.pack("<H", 2) + b"by" + struct.pack("<I", 1) + b"x",
            "record_key": b"\x04" + component(b"pk"),
            "index_entry": b"\x05" + component(b"value", b"pk"),
        },
        "objects": {
            "data": b"\x00" + b"\x01" + struct.pack("<Q", 5) + b"hello",
            "reference": b"\x01" + component(b"name"),
            "metadata": b"\x02" + b"\x01" + struct.pack("<I", 2)
            + struct.pack("<II", 4, 1) + b"kind" + b"a"
            + struct.pack("<II", 15, 10) + b"expires_at_unix" + b"1700000000",
            "expiry": b"\x03" + b"-42",
        },
        "checksum": {
            "short": b"123456789",
            "record_sized": bytes(range(256)) * 2 + b"tail",
        },
        # Read through FuzzedDataProvider: any bytes make a run; these just give it a varied start.
        # FuzzedDataProvider takes integers from the end of the input, so the steps of "queue" are
        # written in reverse: no replayed start (0), an ascending load of 4100 keys (step 4, mode 2,
        # count 0x1004), which splits a full root on the right edge, then 200 removals from the right
        # end (step 9, end 0). "replay" starts from a replayed map (1) of 3 transactions, the first
        # a large one, whose keys and values the bytes before it choose.
        "kvmap": {
            "empty": b"",
            "counting": bytes(range(256)),
            "mixed": bytes((i * 131 + 7) % 256 for i in range(600)),
            "queue": bytes(reversed([0, 4, 2, 0x10, 0x04, 9, 0, 0x00, 0xC8])),
            "replay": bytes((i * 61 + 3) % 256 for i in range(900)) + bytes(reversed([1, 3, 0, 0, 0x01, 0x20])),
        },
        "stored": {
            "empty": b"",
            "counting": bytes(range(64)),
            "mixed": bytes((i * 37 + 11) % 256 for i in range(400)),
        },
    }


def main():
    for target, files in seeds().items():
        # Seeds of the same name are written over; every other file (inputs the fuzzers found and that were
        # kept, seeds of other writers) stays.
        folder = os.path.join(CORPUS, target)
        os.makedirs(folder, exist_ok=True)
        for name, data in files.items():
            with open(os.path.join(folder, name), "wb") as f:
                f.write(data)


if __name__ == "__main__":
    main()
