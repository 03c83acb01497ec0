"""The stores the workloads run on, and their key/value variants by name.

Each adapter is what a Python developer would write against that store: the write, read and scan functions
are the ones the workloads call in their loops. The key/value adapters have one module per store; the queue,
stream, job, tick and workflow adapters, orvane_store's beside sqlite3's, one module per family."""

from .dict import Dict
from .leveldb import LevelDb
from .lmdb import Lmdb
from .orvane import Orvane
from .sqlite import Sqlite


# Store variants by name: name -> factory(dir).
STORES = {
    "orvane-relaxed": lambda p: Orvane(p, "relaxed"),
    "orvane-data": lambda p: Orvane(p, "data"),
    "orvane-strict": lambda p: Orvane(p, "strict"),
    "sqlite3-off": lambda p: Sqlite(p, "OFF"),
    "sqlite3-normal": lambda p: Sqlite(p, "NORMAL"),
    "sqlite3-full": lambda p: Sqlite(p, "FULL"),
    "lmdb-nosync": lambda p: Lmdb(p, False),
    "lmdb-sync": lambda p: Lmdb(p, True),
    "leveldb-nosync": lambda p: LevelDb(p, False),
    "leveldb-sync": lambda p: LevelDb(p, True),
    "dict": lambda p: Dict(p),
}
