"""A plain dict, the in-memory limit, as a key/value adapter."""

import bisect

from ..keys import prefix_upper_bound


class Dict:
    """A plain dict: the in-memory limit. Prefix scans use a sorted key list
    built once after loading, with bisect, as a Python program would."""

    def __init__(self, path):
        self.d = {}
        self.sorted_keys = None

    def put_fn(self):
        return self.d.__setitem__

    def bulk(self, keys, values):
        self.d.update(zip(keys, values))

    def get_fn(self):
        return self.d.get

    def scan_fn(self):
        d = self.d
        sk = self.sorted_keys = sorted(d)
        lo_of = bisect.bisect_left

        def scan(prefix):
            hi = prefix_upper_bound(prefix)
            i = lo_of(sk, prefix)
            j = len(sk) if hi is None else lo_of(sk, hi, i)
            return [(k, d[k]) for k in sk[i:j]]

        return scan

    def close(self):
        pass
