"""lotisk on its real engine with the synthetic model: a long recording is read as a stream, so
its transcription and language detection take no more memory than a short one's, and a file
whose sample rate is too low to hold speech is refused before it is decoded."""
import os
import shutil
import subprocess
import wave

import pytest

from lotisk_driver import Session
from whisper_support import engine_env, speak, synth_model

MIB = 1024


@pytest.fixture
def data(tmp_path):
    folder = tmp_path / "data"
    (folder / "models").mkdir(parents=True)
    shutil.copy(synth_model(), folder / "models" / "ggml-synth.bin")
    return folder


def recording(path, seconds):
    """A recording like the recorder's (48 kHz stereo s16): a spoken sentence of about 2 s, then 1 s
    of silence, over and over."""
    said = speak(path.with_name("said.wav"), "Please send the notes before Friday.")
    burst = path.with_name("burst.wav")
    subprocess.run(["sox", str(said), "-r", "48000", "-c", "2", "-b", "16", str(burst),
                    "trim", "0", "2", "pad", "0", "1"], check=True)
    subprocess.run(["sox", str(burst), str(path), "repeat", str(seconds // 3 - 1)], check=True)
    burst.unlink()
    said.unlink()
    return path


def test_ten_minutes_take_the_memory_of_one(lotisk, data, tmp_path, resident_kib):
    short = recording(tmp_path / "minute.wav", 60)
    long = recording(tmp_path / "ten-minutes.wav", 600)
    s = Session(lotisk, engine_env(data))
    params = {"model": "synth"}
    first = s.request("1", "transcribe", {**params, "audioPath": str(short)})
    s.request("2", "detectLanguage", {**params, "audioPath": str(short)})
    peak_short = resident_kib(s.p.pid, peak=True)
    ten = s.request("3", "transcribe", {**params, "audioPath": str(long)})
    peak_transcribe = resident_kib(s.p.pid, peak=True)
    detected = s.request("4", "detectLanguage", {**params, "audioPath": str(long)})
    peak_detect = resident_kib(s.p.pid, peak=True)
    code, rest, err = s.finish()
    assert code == 0 and rest == b"", err

    # 9 minutes more of 16 kHz samples would be 33 MiB. A sanitizer's allocator keeps freed
    # memory on purpose, so its figures say nothing here.
    if not os.environ.get("TIRVO_SANITIZER"):
        assert peak_transcribe - peak_short < 16 * MIB, (peak_short, peak_transcribe)
        assert peak_detect - peak_short < 16 * MIB, (peak_short, peak_detect)
    segments = ten["result"]["segments"]
    # The synthetic model says one word per chunk: the whole file was read, chunk after chunk.
    assert first["result"]["segments"]
    assert len(segments) >= 600 // 30
    assert 600.0 - 60 <= segments[-1]["start"] < segments[-1]["end"] <= 600.0
    assert detected["result"]["language"] == "de"


def test_sample_rates_below_1000_hz_are_refused(lotisk, data, tmp_path):
    paths = {}
    for rate, frames in ((1, 5_000), (999, 2_000)):
        path = paths[rate] = tmp_path / f"rate{rate}.wav"
        with wave.open(str(path), "wb") as w:
            w.setnchannels(1)
            w.setsampwidth(2)
            w.setframerate(rate)
            w.writeframes(bytes(2 * frames))
    ok = tmp_path / "rate1000.wav"
    said = speak(tmp_path / "said.wav", "The quick brown fox jumps over the lazy dog.")
    subprocess.run(["sox", str(said), "-r", "1000", str(ok), "pad", "1", "1"], check=True)
    s = Session(lotisk, engine_env(data))
    replies = {rate: [s.request(f"{method}{rate}", method, {"audioPath": str(path),
                                                             "model": "synth"})
                      for method in ("transcribe", "detectLanguage")]
               for rate, path in paths.items()}
    accepted = s.request("ok", "transcribe", {"audioPath": str(ok), "model": "synth"})
    code, rest, err = s.finish()
    assert code == 0 and rest == b"", err
    for rate, got in replies.items():
        for reply in got:
            assert reply["error"]["message"] == (
                f"open audio {paths[rate]}: sample rate {rate} Hz is below the lowest supported, "
                "1000 Hz"), reply
    assert accepted["result"]["segments"], accepted
