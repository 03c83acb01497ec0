"""Assertions, key views, a store file writer and a child interpreter runner shared by the binding tests, and
the encoder of crafted log records, which the tests share with the benchmark suite (bench/orvane_bench)."""

import os
import struct
import subprocess
import sys
from pathlib import Path

import pytest

_BENCH = str(Path(__file__).resolve().parents[2] / "bench")
if _BENCH not in sys.path:
    sys.path.append(_BENCH)

from orvane_bench.log_records import log_record  # noqa: E402 (re-exported for the tests)

# The namespace the store keeps for its own keys.
INTERNAL = b"\xffmlx:"


def run_child(code, *args, build, timeout=120, env=None, **kwargs):
    """Runs `code` with `args` in a fresh interpreter that imports the module from the build directory `build`,
    with `env` added to this process's environment; gives the finished process, its output as text."""
    env = dict(os.environ, PYTHONPATH=str(build), **(env or {}))
    return subprocess.run([sys.executable, "-c", code, *map(str, args)], env=env, capture_output=True, text=True,
                          timeout=timeout, **kwargs)


def raises_exactly(cls, text, fn, *args, **kwargs):
    """Calls fn and asserts it raises exactly `cls` with the single argument `text`; gives the exception."""
    with pytest.raises(cls) as info:
        fn(*args, **kwargs)
    assert type(info.value) is cls
    assert info.value.args == (text,)
    return info.value


def keys_under(store, prefix):
    """The committed keys of `store` that begin with `prefix`, in order."""
    return [k for k, _ in store.scan_prefix(prefix)]


def user_pairs(pairs):
    """The (key, value) pairs of `pairs` outside the internal namespace."""
    return [(k, v) for k, v in pairs if not k.startswith(INTERNAL)]


def refuses_arguments(method, qualname):
    """Asserts that `method` takes neither positional nor keyword arguments, with the interpreter's own texts."""
    with pytest.raises(TypeError) as info:
        method(1)
    assert info.value.args == (f"{qualname}() takes no arguments (1 given)",)
    with pytest.raises(TypeError) as info:
        method(extra=1)
    assert info.value.args == (f"{qualname}() takes no keyword arguments",)


def write_store_file(path, pairs):
    """Creates the store file `path` and appends to it, byte by byte, one committed transaction putting `pairs`
    (bytes keys and values, internal keys included): content that the public writes may refuse to make."""
    from orvane_store import _native

    _native.Store.open(path).close()
    records = []
    for sequence, (key, value) in enumerate(pairs, start=1):
        records.append((1, sequence, struct.pack("<I", len(key)) + key + value))
    records.append((3, len(pairs) + 1, b""))
    with open(path, "ab") as f:
        for kind, sequence, payload in records:
            f.write(log_record(kind, 1, sequence, payload))
