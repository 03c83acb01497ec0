"""Log records of a store file crafted byte by byte, and a walker over a file image. Used by the recovery
workloads and by the tests, which write files the public writes would not make.

A record is b"MLX1", its kind (u8), transaction id and sequence (u64 each) and payload length (u32), all
little-endian, then the payload and the CRC-32 of all the bytes before it. A file image is a 64-byte header
followed by records. Nothing here imports the store module."""

import struct
import zlib


def log_record(kind, tx_id, sequence, payload=b""):
    """The bytes of one record of `kind` (1 put, 2 delete, 3 commit) in transaction `tx_id`."""
    head = b"MLX1" + struct.pack("<BQQI", kind, tx_id, sequence, len(payload)) + payload
    return head + struct.pack("<I", zlib.crc32(head))


def log_records(data):
    """Walks the log records of a store file image, checking each CRC-32 as the
    raw reference does; gives the number of records."""
    unpack = struct.Struct("<I").unpack_from
    crc32 = zlib.crc32
    view = memoryview(data)
    pos, end, count = 64, len(data), 0
    while pos + 25 <= end:
        n = unpack(data, pos + 21)[0]
        stop = pos + 25 + n
        if stop + 4 > end:
            break
        if crc32(view[pos:stop]) != unpack(data, stop)[0]:
            raise RuntimeError(f"bad record CRC at offset {pos}")
        pos = stop + 4
        count += 1
    return count
