import os
import pathlib
import socket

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


def built_path(name):
    """The path of a program built in this tree: "mervane", "pendrel", "lotisk" or a test build
    beside one of them (looked up in each program's build folder)."""
    for folder in ("mervane", "pendrel", "lotisk", "sidecar"):
        path = BUILD / folder / name
        if path.exists():
            return str(path)
    raise AssertionError(f"{name} not built under {BUILD}")


@pytest.fixture(scope="session")
def built():
    """built("pendrel") gives the path of that built program."""
    return built_path


@pytest.fixture(scope="session")
def pendrel_bin():
    return built_path("pendrel")


@pytest.fixture(scope="session")
def pendrel_sim_bin():
    return built_path("pendrel_sim")


@pytest.fixture(scope="session")
def mervane_bin():
    return built_path("mervane")


@pytest.fixture(scope="session")
def envelope_driver_bin():
    return built_path("envelope_driver")


@pytest.fixture
def offline_env(tmp_path):
    """Environment for a bridge that cannot reach the chat service."""
    env = {k: v for k, v in os.environ.items() if not k.lower().endswith("_proxy")}
    proxy = f"http://127.0.0.1:{closed_port()}"
    env.update(HTTPS_PROXY=proxy, HTTP_PROXY=proxy, NO_PROXY="")
    env["TIRVO_DATA_DIR"] = str(tmp_path / "data")
    return env


def _resident_kib(pid, peak=False):
    field = "VmHWM:" if peak else "VmRSS:"
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field):
                return int(line.split()[1])
    raise AssertionError(f"no {field}")


@pytest.fixture(scope="session")
def resident_kib():
    """resident_kib(pid) gives a process's resident memory in KiB; resident_kib(pid, peak=True)
    its peak so far."""
    return _resident_kib
