"""LMDB's key/value adapter (py-lmdb)."""

import os


class Lmdb:
    def __init__(self, path, sync):
        import lmdb

        self.env = lmdb.open(os.path.join(path, "bench.lmdb"), map_size=1 << 36, sync=sync, metasync=sync)
        self.read_txn = None

    def put_fn(self):
        begin = self.env.begin

        def put(k, v):
            with begin(write=True) as txn:
                txn.put(k, v)

        return put

    def bulk(self, keys, values):
        with self.env.begin(write=True) as txn:
            txn.cursor().putmulti(zip(keys, values))

    def _reader(self):
        if self.read_txn is None:
            self.read_txn = self.env.begin()
        return self.read_txn

    def get_fn(self):
        return self._reader().get

    def scan_fn(self):
        cursor = self._reader().cursor()

        def scan(prefix):
            out = []
            if cursor.set_range(prefix):
                for k, v in cursor.iternext():
                    if not k.startswith(prefix):
                        break
                    out.append((k, v))
            return out

        return scan

    def close(self):
        if self.read_txn is not None:
            self.read_txn.abort()
        self.env.close()
