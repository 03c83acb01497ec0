"""Makes the module importable from the build tree and provides the shared fixtures.

The build directory comes from ORVANE_BUILD_DIR (default: <repo>/build); it holds orvane_store/__init__.py
(copied from src/orvane_store/) and orvane_store/_native.abi3.so after `cmake --build build`.
"""
import os
import sys
from pathlib import Path

import pytest

_ROOT = Path(__file__).resolve().parents[2]
_BUILD = Path(os.environ.get("ORVANE_BUILD_DIR", _ROOT / "build")).resolve()
sys.path.insert(0, str(_BUILD))

from orvane_store import _native  # noqa: E402


@pytest.fixture
def store_path(tmp_path):
    """The path of a store file that does not exist yet."""
    return str(tmp_path / "store.orvane")


@pytest.fixture
def store(store_path):
    """A freshly created store, closed after the test (unless a transaction still holds it)."""
    s = _native.Store.open(store_path)
    yield s
    try:
        s.close()
    except _native.StoreBusyError:
        pass
