import pytest

from pendrel_pipes import run_lines


@pytest.fixture
def run_pendrel(pendrel_bin):
    return lambda stdin, **kw: run_lines(pendrel_bin, stdin, **kw)
