"""Orvane Store: an embedded, single-file, transactional data store."""
from . import _native  # noqa: F401

__all__ = ["_native"]
