"""lotisk's model downloads through its pipes against the loopback hub, for a variant the engine
knows no SHA-1 of ("base.en", served as the synthetic model): whatever the hub sends, only a
working model is left in the model folder, a stalled hub ends in an error reply, and the part
file of a killed download is removed by the next download."""
import json
import os
import select
import shutil
import signal
import subprocess
import time

import pytest

from lotisk_driver import replies, run
from whisper_support import Hub, engine_env, log_lines, speak, synth_model

VARIANT = "base.en"
FILE = "ggml-base.en.bin"
URL_PATH = f"/ggerganov/whisper.cpp/resolve/main/{FILE}"


@pytest.fixture(scope="module")
def audio(tmp_path_factory):
    return speak(tmp_path_factory.mktemp("audio") / "speech.wav", "Hello there.")


@pytest.fixture
def hub_root(tmp_path):
    root = tmp_path / "hub"
    root.mkdir()
    shutil.copy(synth_model(), root / FILE)
    return root


def request(id_, audio):
    msg = {"id": id_, "method": "transcribe", "params": {"audioPath": str(audio), "model": VARIANT}}
    return json.dumps(msg).encode() + b"\n"


def names(folder):
    return sorted(p.name for p in folder.iterdir()) if folder.exists() else []


def transcribe_from_a_good_hub(lotisk, audio, hub_root, data):
    """A new process transcribes, fetching the model from a hub that sends it whole."""
    hub = Hub(hub_root)
    try:
        _, out, _ = run(lotisk, request("g", audio), env=engine_env(data, hub.endpoint))
    finally:
        hub.stop()
    [reply] = replies(out)
    assert reply["result"]["segments"], reply


def read_line(p, deadline):
    """One line of p's stdout, or None when none comes before the deadline (time.monotonic())."""
    line = b""
    fd = p.stdout.fileno()
    while not line.endswith(b"\n"):
        ready, _, _ = select.select([fd], [], [], max(0.0, deadline - time.monotonic()))
        if not ready:
            return None
        chunk = os.read(fd, 1)
        if not chunk:
            return None
        line += chunk
    return line


@pytest.mark.parametrize("mode,error", [
    ("html", "not a ggml model file (bad magic)"),
    ("cut", "truncated in"),
    ("overlong", "truncated in"),
    ("zeros", "more than 4294967296 bytes"),
    ("status203", "HTTP 203"),
])
def test_bad_hub_response_leaves_no_model(lotisk, audio, hub_root, tmp_path, mode, error):
    data = tmp_path / "data"
    hub = Hub(hub_root, mode)
    try:
        code, out, err = run(lotisk, request("1", audio) + request("2", audio),
                             env=engine_env(data, hub.endpoint))
        fetches = hub.requests()
    finally:
        hub.stop()
    assert code == 0
    for r in replies(out):
        message = r["error"]["message"]
        assert message.startswith(f"download {hub.endpoint}{URL_PATH}: "), r
        assert error in message, r
    assert names(data / "models") == []
    # Nothing was kept: the second request fetched again.
    assert [line.split()[0] for line in fetches] == [URL_PATH, URL_PATH]
    assert log_lines(err) == [f"lotisk: loading model {VARIANT}"] * 2

    # A later process fetches again, from a hub that sends the model.
    transcribe_from_a_good_hub(lotisk, audio, hub_root, data)
    assert names(data / "models") == [FILE]


@pytest.mark.parametrize("mode", ["nolength", "slow"])
def test_slow_or_lengthless_hub_still_delivers(lotisk, audio, hub_root, tmp_path, mode):
    data = tmp_path / "data"
    hub = Hub(hub_root, mode)
    try:
        code, out, err = run(lotisk, request("1", audio), env=engine_env(data, hub.endpoint))
    finally:
        hub.stop()
    [reply] = replies(out)
    assert reply["result"]["segments"], reply
    assert (data / "models" / FILE).read_bytes() == synth_model().read_bytes()
    assert names(data / "models") == [FILE]


def test_stalled_hub_ends_in_an_error_and_the_queue_moves_on(lotisk, audio, hub_root, tmp_path):
    data = tmp_path / "data"
    hub = Hub(hub_root, "stall")
    p = subprocess.Popen([lotisk], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE, env=engine_env(data, hub.endpoint))
    try:
        p.stdin.write(request("1", audio) + b'{"id":"2","method":"release"}\n')
        p.stdin.flush()
        # The transfer stalls after 1000 bytes; it ends once 60 s pass at under 1 KB/s.
        deadline = time.monotonic() + 120
        first, second = read_line(p, deadline), read_line(p, deadline)
    finally:
        if p.poll() is None:
            os.kill(p.pid, signal.SIGKILL)
        p.communicate(timeout=60)
        hub.stop()
    assert first is not None, "no reply from a stalled download"
    message = json.loads(first)["error"]["message"]
    assert message.startswith(f"download {hub.endpoint}{URL_PATH}: stalled"), message
    assert second is not None and json.loads(second) == {"id": "2", "result": {}}
    assert names(data / "models") == []


def test_killed_download_leaves_a_part_file_the_next_download_removes(lotisk, audio, hub_root,
                                                                      tmp_path):
    data = tmp_path / "data"
    models = data / "models"
    hub = Hub(hub_root, "stall")
    p = subprocess.Popen([lotisk], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE, env=engine_env(data, hub.endpoint))
    part = models / f".{FILE}.part.{p.pid}"
    try:
        p.stdin.write(request("1", audio))
        p.stdin.flush()
        deadline = time.monotonic() + 30
        while not (part.exists() and part.stat().st_size == 1000):
            assert time.monotonic() < deadline, names(models)
            time.sleep(0.05)
        os.kill(p.pid, signal.SIGTERM)
        p.communicate(timeout=30)
    finally:
        if p.poll() is None:
            os.kill(p.pid, signal.SIGKILL)
            p.communicate(timeout=30)
        hub.stop()
    assert p.returncode == -signal.SIGTERM
    assert part.exists()
    # A part file of a process that is still running (this one) stays.
    live = models / f".ggml-small.en.bin.part.{os.getpid()}"
    live.write_bytes(b"partial")

    transcribe_from_a_good_hub(lotisk, audio, hub_root, data)
    assert names(models) == sorted([FILE, live.name])
