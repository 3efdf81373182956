import os
import sys

import pytest

sys.path.insert(0, os.path.dirname(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "peers"))

from sandbox import Sandbox  # noqa: E402


@pytest.fixture
def sandbox():
    box = Sandbox()
    yield box
    box.close()


@pytest.fixture
def bare_sandbox():
    """A namespace without the fake vhci_hcd tree (and with a modprobe that fails)."""
    box = Sandbox(fake_vhci=False)
    yield box
    box.close()


@pytest.fixture
def syslog_sandbox():
    """A namespace whose /dev/log the test reads (Sandbox.syslog_lines)."""
    box = Sandbox(syslog=True)
    yield box
    box.close()


@pytest.fixture
def vhci_sandbox():
    """A namespace whose vhci_hcd files are served by a FakeVhci (Sandbox.vhci)."""
    box = Sandbox(fake_vhci="fuse")
    yield box
    box.close()
