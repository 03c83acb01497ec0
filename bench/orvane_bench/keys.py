"""The keys and values every store gets, made from a fixed seed before the clock starts. Keys come in two
layouts: 16 random bytes, or an 8-byte prefix shared by SCAN_GROUP keys and 8 random bytes, in shuffled
order."""

import random


KEY_BYTES = 16
VALUE_BYTES = 100
SCAN_GROUP = 100  # keys under each scanned prefix
BATCH = 1000  # puts per transaction where a store is loaded in batches
SEED = 20240611


def random_keys(n, seed=SEED):
    blob = random.Random(seed).randbytes(n * KEY_BYTES)
    keys = [blob[i : i + KEY_BYTES] for i in range(0, n * KEY_BYTES, KEY_BYTES)]
    if len(set(keys)) != n:  # never expected with 128 random bits
        raise RuntimeError("duplicate random keys")
    return keys


def random_values(n, seed=SEED + 1):
    blob = random.Random(seed).randbytes(n * VALUE_BYTES)
    return [blob[i : i + VALUE_BYTES] for i in range(0, n * VALUE_BYTES, VALUE_BYTES)]


def grouped_keys(n, seed=SEED + 2):
    """Keys made of an 8-byte group prefix and 8 random bytes, SCAN_GROUP per group."""
    rng = random.Random(seed)
    groups = max(1, n // SCAN_GROUP)
    prefixes = set()
    while len(prefixes) < groups:
        prefixes.add(rng.randbytes(8))
    prefixes = sorted(prefixes)
    keys = []
    for p in prefixes:
        suffixes = set()
        while len(suffixes) < SCAN_GROUP:
            suffixes.add(rng.randbytes(8))
        keys.extend(p + s for s in suffixes)
    rng.shuffle(keys)
    return keys, prefixes


def shared_keys(n):
    """`n` keys of the shared-prefix layout: the grouped keys of whole groups, cut to `n` after the shuffle.
    Gives the keys and the prefixes."""
    keys, prefixes = grouped_keys(-(-n // SCAN_GROUP) * SCAN_GROUP)
    return keys[:n], prefixes


def layout_keys(n, layout):
    """The keys of a workload in `layout`: "random" or "shared"."""
    return random_keys(n) if layout == "random" else shared_keys(n)[0]


def prefix_upper_bound(prefix):
    """The smallest key above every key that begins with `prefix`, or None."""
    b = bytearray(prefix)
    while b and b[-1] == 0xFF:
        b.pop()
    if not b:
        return None
    b[-1] += 1
    return bytes(b)
