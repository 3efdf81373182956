import os
import sys

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "..", "peers"))


def pytest_collection_modifyitems(config, items):
    # These tests load and unload kernel drivers: they run only inside the test guest.
    if os.environ.get("PORTVANE_GUEST") != "1":
        skip = pytest.mark.skip(reason="runs only inside the qemu guest (tests/qemu/real_kernel.py test)")
        for item in items:
            item.add_marker(skip)
