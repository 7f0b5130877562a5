import os
import subprocess

import pytest

from pendrel_pipes import run_lines
from x_server import XVFB, start_xvfb


@pytest.fixture(scope="session")
def x_display(tmp_path_factory):
    """The test command's X server when pytest runs alone; otherwise (no such server, or one of
    several pytest-xdist workers, whose window tests each need a desktop to themselves) one of
    this session's own, on a display number Xvfb picks free, stopped by its pid at the end."""
    display = os.environ.get("TIRVO_TEST_DISPLAY")
    if display and "PYTEST_XDIST_WORKER" not in os.environ:
        yield display
        return
    folder = tmp_path_factory.mktemp("xvfb")
    yield start_xvfb(folder)
    subprocess.run([XVFB, "stop", str(folder)], timeout=60)


@pytest.fixture
def run_pendrel(pendrel_bin):
    return lambda stdin, **kw: run_lines(pendrel_bin, stdin, **kw)
