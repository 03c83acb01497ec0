"""The extension module, loaded from the build tree."""

import os
import sys


def native():
    """The extension module, from the build tree that ORVANE_BUILD_DIR names."""
    build = os.environ.get("ORVANE_BUILD_DIR")
    if build and build not in sys.path:
        sys.path.insert(0, build)
    from orvane_store import _native

    return _native
