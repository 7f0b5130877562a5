import os
import pathlib
import signal
import socket
import subprocess

import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent
BUILD = pathlib.Path(os.environ.get("TIRVO_BUILD_DIR", ROOT / "build"))


def closed_port():
    """A loopback port nothing listens on, so network lookups fail at once."""
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


@pytest.fixture(scope="session")
def mervane_bin():
    path = BUILD / "mervane" / "mervane"
    assert path.exists(), f"{path} not built"
    return str(path)


@pytest.fixture(scope="session")
def envelope_driver_bin():
    path = BUILD / "mervane" / "envelope_driver"
    assert path.exists(), f"{path} not built"
    return str(path)


@pytest.fixture
def offline_env(tmp_path):
    """Environment for a bridge that cannot reach the chat service."""
    env = {k: v for k, v in os.environ.items() if not k.lower().endswith("_proxy")}
    proxy = f"http://127.0.0.1:{closed_port()}"
    env.update(HTTPS_PROXY=proxy, HTTP_PROXY=proxy, NO_PROXY="")
    env["TIRVO_DATA_DIR"] = str(tmp_path / "data")
    return env
