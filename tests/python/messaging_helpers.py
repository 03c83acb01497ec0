"""Shared by the outbox, RPC and change-feed tests: stores whose slot refuses calls, and the stored layouts
of events, requests and responses (for files that hold records the public methods would never write)."""

import struct

import pytest

from orvane_store import _native

EVENT_PREFIX = b"\xffmlx:outbox:event:"
REQUEST_PREFIX = b"\xffmlx:rpc:req:"
CHANGE_PREFIX = b"\xffmlx:cdc:change:"

BUSY = (_native.StoreBusyError, "store is exclusively borrowed by an active transaction")
CLOSED = (_native.StoreClosedError, "store is closed")


@pytest.fixture(params=["busy", "closed"])
def refusing(request, store):
    """A store whose slot refuses calls, with the (class, message) it raises: borrowed by an active
    transaction, or closed."""
    if request.param == "busy":
        tx = store.transaction()
        yield store, BUSY
        tx.rollback()
    else:
        store.close()
        yield store, CLOSED


def id_key(prefix, tx_id, nonce):
    return prefix + tx_id.to_bytes(8, "big") + nonce


def lp(data):
    return struct.pack("<I", len(data)) + data


def event_value(tx_id, nonce, created_at_ms, topic, payload, fmt=1):
    return bytes([fmt]) + struct.pack("<Q", tx_id) + nonce + struct.pack("<q", created_at_ms) + lp(topic) + lp(payload)


def request_value(tx_id, nonce, created_at_ms, method, payload, deadline_ms=None, flag=None):
    if flag is None:
        flag = 0 if deadline_ms is None else 1
    deadline = b"" if deadline_ms is None else struct.pack("<q", deadline_ms)
    return (b"\x01" + struct.pack("<Q", tx_id) + nonce + struct.pack("<q", created_at_ms) + bytes([flag])
            + deadline + lp(method) + lp(payload))
