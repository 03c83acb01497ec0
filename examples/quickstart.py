"""A short tour: open a store, write, read, scan and commit a transaction."""
import os
import tempfile

from orvane_store import _native

with tempfile.TemporaryDirectory() as tmp:
    path = os.path.join(tmp, "example.orvane")
    with _native.Store.open(path) as store:
        store.put(b"user:1", b"ada")
        store.put(b"user:2", b"grace")
        txn = store.transaction()
        txn.put(b"user:3", b"barbara")
        txn.delete(b"user:1")
        txn.commit()
        print("user:2 ->", store.get(b"user:2"))
        print("users:", [k for k, _ in store.scan_prefix(b"user:")])
    report = _native.Store.verify(path)
    print(report)
