"""orvane_store's key/value adapter."""

import os

from ..native import native


class Orvane:
    def __init__(self, path, durability):
        _native = native()
        self.path = os.path.join(path, "bench.orvane")
        self.store = _native.Store.open(self.path, durability=durability)

    def put_fn(self):
        return self.store.put

    def bulk(self, keys, values):
        txn = self.store.transaction()
        put = txn.put
        for k, v in zip(keys, values):
            put(k, v)
        txn.commit()

    def get_fn(self):
        return self.store.get

    def scan_fn(self):
        return self.store.scan_prefix

    def close(self):
        self.store.close()
