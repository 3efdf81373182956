import os
import sys

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "..", "peers"))


IN_GUEST = os.environ.get("PORTVANE_GUEST") == "1"
skipped = []


def pytest_collection_modifyitems(config, items):
    # These tests load and unload kernel drivers: they run only inside the test guest.
    if not IN_GUEST:
        skip = pytest.mark.skip(reason="runs only inside the qemu guest (tests/qemu/real_kernel.py test)")
        for item in items:
            item.add_marker(skip)


# Inside the guest every check can run: a skip there is a check that did not, and the run
# fails (the exit status is what the host-side harness and CI count).
def pytest_runtest_logreport(report):
    if IN_GUEST and report.skipped:
        skipped.append(report.nodeid)


def pytest_sessionfinish(session, exitstatus):
    if skipped and exitstatus == pytest.ExitCode.OK:
        session.exitstatus = pytest.ExitCode.TESTS_FAILED


def pytest_terminal_summary(terminalreporter):
    if skipped:
        terminalreporter.write_line("FAILED: skipped in the guest: " + ", ".join(skipped), red=True)
