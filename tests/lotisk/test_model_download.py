"""lotisk's model downloads through its pipes against the loopback hub, for a variant the engine
knows no SHA-1 of ("base.en", served as the synthetic model): whatever the hub sends, only a
working model is left in the model folder."""
import json
import shutil

import pytest

from lotisk_driver import replies, run
from whisper_support import Hub, engine_env, log_lines, speak, synth_model

VARIANT = "base.en"
FILE = "ggml-base.en.bin"
URL_PATH = f"/ggerganov/whisper.cpp/resolve/main/{FILE}"


@pytest.fixture(scope="module")
def lotisk(built):
    return built("lotisk")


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
    hub = Hub(hub_root)
    try:
        code, out, err = run(lotisk, request("3", audio), env=engine_env(data, hub.endpoint))
    finally:
        hub.stop()
    [reply] = replies(out)
    assert reply["result"]["segments"], reply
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
