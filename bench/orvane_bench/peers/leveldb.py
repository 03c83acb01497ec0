"""LevelDB's key/value adapter (plyvel)."""

import functools
import os


class LevelDb:
    def __init__(self, path, sync):
        import plyvel

        self.db = plyvel.DB(os.path.join(path, "bench.leveldb"), create_if_missing=True)
        self.sync = sync

    def put_fn(self):
        return functools.partial(self.db.put, sync=self.sync)

    def bulk(self, keys, values):
        with self.db.write_batch(sync=self.sync) as batch:
            put = batch.put
            for k, v in zip(keys, values):
                put(k, v)

    def get_fn(self):
        return self.db.get

    def scan_fn(self):
        iterator = self.db.iterator

        def scan(prefix):
            return list(iterator(prefix=prefix))

        return scan

    def close(self):
        self.db.close()
