import os
import subprocess

import pytest

from pendrel_pipes import run_lines
from x_server import XVFB, start_xvfb



@pytest.fixture(scope="session")
def x_display(tmp_path_factory):
    """The test command's X server, or one of this run's own when pytest runs alone."""
    display = os.environ.get("TIRVO_TEST_DISPLAY")
    if display:
        yield display
        return
    folder = tmp_path_factory.mktemp("xvfb")
    yield start_xvfb(folder)
    subprocess.run([XVFB, "stop", str(folder)], timeout=60)


@pytest.fixture
def run_pendrel(pendrel_bin):
    return lambda stdin, **kw: run_lines(pendrel_bin, stdin, **kw)
