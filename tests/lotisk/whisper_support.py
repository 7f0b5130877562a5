"""Shared by the process tests of lotisk on its real engine: the loopback model hub, audio made
with espeak-ng and sox, and the synthetic models built beside the engine."""
import json
import os
import pathlib
import signal
import subprocess
import sys

HERE = pathlib.Path(__file__).resolve().parent
ROOT = HERE.parent.parent
BUILD = pathlib.Path(os.environ.get("TIRVO_BUILD_DIR", ROOT / "build"))
ENGINE_BUILD = BUILD / "lotisk" / "engine"


def synth_model(kind=""):
    """A synthetic model file made by the build ("" for the normal one, or english, conv-f32,
    no-dash)."""
    path = ENGINE_BUILD / (f"ggml-synth-{kind}.bin" if kind else "ggml-synth.bin")
    assert path.exists(), f"{path} not built"
    return path


def synth_expect():
    return json.loads((ENGINE_BUILD / "ggml-synth.json").read_text())


class Hub:
    """tests/lotisk/hub_server.py serving `root`; stopped by its pid."""

    def __init__(self, root, mode="normal"):
        self.log = pathlib.Path(root) / ".requests.log"
        self.p = subprocess.Popen([sys.executable, str(HERE / "hub_server.py"), str(root),
                                   "--mode", mode, "--log", str(self.log)],
                                  stdout=subprocess.PIPE)
        self.port = int(self.p.stdout.readline())
        self.endpoint = f"http://127.0.0.1:{self.port}"

    def requests(self):
        return self.log.read_text().splitlines() if self.log.exists() else []

    def stop(self):
        if self.p.poll() is None:
            os.kill(self.p.pid, signal.SIGTERM)
            self.p.wait(timeout=10)
        self.p.stdout.close()


def engine_env(data_dir, endpoint=None):
    """The environment of a lotisk that keeps its models below data_dir and reaches only the
    loopback hub (or nothing)."""
    env = {k: v for k, v in os.environ.items() if not k.lower().endswith("_proxy")}
    env["no_proxy"] = "127.0.0.1,localhost"
    env["TIRVO_DATA_DIR"] = str(data_dir)
    env["HF_ENDPOINT"] = endpoint or "http://127.0.0.1:9"
    return env


def speak(path, text, voice="en", extra=()):
    """espeak-ng says text into a WAV file (22.05 kHz mono); sox converts when extra is given
    (sox arguments for the output, e.g. ["-r", "8000"]), by the path's suffix."""
    path = pathlib.Path(path)
    raw = path.with_name(path.stem + ".espeak.wav")
    subprocess.run(["espeak-ng", "-v", voice, "-w", str(raw), text], check=True)
    if path.suffix == ".wav" and not extra:
        raw.rename(path)
    else:
        subprocess.run(["sox", str(raw), *extra, str(path)], check=True)
        raw.unlink()
    return path


def duration(path):
    return float(subprocess.run(["soxi", "-D", str(path)], check=True, capture_output=True,
                                text=True).stdout)


def log_lines(stderr):
    return stderr.decode().splitlines()
