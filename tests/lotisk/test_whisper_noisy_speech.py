"""lotisk on its real engine with real Whisper weights and real speech: the sample telephone call
of the pyannote.audio wheel (30 s, two speakers, with its reference transcript; fetched by
scripts/fetch-speech-sample.sh) under a steady background sound mixed in here, German and French
after long stretches of silence or music, a file that can be read only once (a named pipe, WAV or
FLAC), and a FLAC file with a damaged byte."""
import array
import json
import math
import os
import random
import re
import select
import signal
import subprocess

import pytest

from lotisk_driver import Session
from test_whisper_real_speech import GERMAN, base_data, base_model, float_samples, weights_dir, \
    write_float_wav  # noqa: F401 (fixtures)
from whisper_support import engine_env, log_lines, speak

RATE = 16000


def speech_sample():
    """The call's WAV file and its reference words."""
    folder = weights_dir() / "speech-sample"
    assert (folder / "sample.wav").exists(), \
        f"the speech sample is not in {folder}: run scripts/fetch-speech-sample.sh " \
        "(scripts/setup.sh does)"
    reference = []
    for line in (folder / "sample.stm").read_text().splitlines():
        reference += words(" ".join(line.split()[5:]))
    return folder / "sample.wav", reference


@pytest.fixture(scope="module")
def call():
    """The call's samples (16 kHz float) and its reference words."""
    wav, reference = speech_sample()
    return float_samples(wav), reference


def words(text):
    return re.findall(r"[a-z']+", text.lower())


def heard(reference, result):
    """The share of the reference words heard, each word counted as often as it was said."""
    said = {}
    for w in (w for seg in result["segments"] for w in words(seg["text"])):
        said[w] = said.get(w, 0) + 1
    hits = 0
    for w in reference:
        if said.get(w, 0) > 0:
            said[w] -= 1
            hits += 1
    return hits / len(reference)


def rms(samples):
    return math.sqrt(sum(x * x for x in samples) / len(samples))


def mixed(speech, noise, snr_db):
    """speech with noise added at snr_db below it (RMS over the whole file)."""
    gain = rms(speech) / rms(noise) / 10 ** (snr_db / 20)
    return array.array("f", [s + gain * n for s, n in zip(speech, noise)])


def hum(n):
    return [math.sin(2 * math.pi * 100 * i / RATE) + 0.5 * math.sin(2 * math.pi * 200 * i / RATE)
            for i in range(n)]


def white(n):
    rnd = random.Random(25)
    return [rnd.gauss(0, 1) for _ in range(n)]


def request(session, id_, method, params, timeout):
    """One request whose reply must come within timeout seconds."""
    session.send(json.dumps({"id": id_, "method": method, "params": params}))
    ready, _, _ = select.select([session.p.stdout], [], [], timeout)
    if not ready:
        os.kill(session.p.pid, signal.SIGKILL)
        session.p.wait()
        pytest.fail(f"no reply to {method} within {timeout} s")
    return json.loads(session.p.stdout.readline())


def transcribe(lotisk, data, path, method="transcribe"):
    s = Session(lotisk, engine_env(data))
    got = s.request("1", method, {"audioPath": str(path), "model": "base"})
    code, rest, err = s.finish()
    assert code == 0 and rest == b"", err
    assert "result" in got, got
    return got["result"]


# (name, noise, SNR in dB, least share of the reference words lotisk must hear). whisper-cli (the
# same whisper.cpp and model, 4 threads, no detector) heard 81% of them clean, 84% under the hum at
# 6 dB, 69% under white noise at 6 dB and 77% at 12 dB; lotisk 85%, 84%, 69% and 84%. The energy
# chunker the detector replaced heard 14% (hum) and 12% (white noise at 6 dB).
NOISES = [
    ("clean", None, None, 0.75),
    ("hum at 6 dB", hum, 6, 0.7),
    ("white noise at 6 dB", white, 6, 0.5),
    ("white noise at 12 dB", white, 12, 0.65),
]


@pytest.mark.parametrize("name,noise,snr,least", NOISES, ids=[n[0] for n in NOISES])
def test_speech_under_steady_noise_is_heard(lotisk, base_data, call, tmp_path, name, noise, snr,
                                            least):
    speech, reference = call
    samples = speech if noise is None else mixed(speech, noise(len(speech)), snr)
    path = write_float_wav(tmp_path / "call.wav", RATE, samples)
    result = transcribe(lotisk, base_data, path)
    share = heard(reference, result)
    assert share >= least, (share, result)
    assert result.get("language") == "en", result
    last = 0.0
    for seg in result["segments"]:
        assert last <= seg["start"] <= seg["end"] <= 30.0, result
        last = seg["end"]


def music(seconds):
    """A tune: plucked notes of a melody (four harmonics, decaying) over a bass line, 0.4 s each."""
    melody = [262, 330, 392, 523, 440, 349, 294, 247]
    out = array.array("f")
    note = int(0.4 * RATE)
    for k in range(int(seconds / 0.4)):
        f, bass = melody[k % len(melody)], melody[(k // 4) % len(melody)] / 4
        for i in range(note):
            t = i / RATE
            v = sum(math.sin(2 * math.pi * f * h * t) / h for h in range(1, 5)) * math.exp(-5 * t)
            out.append(0.15 * v + 0.1 * math.sin(2 * math.pi * bass * t))
    return out


@pytest.fixture(scope="module")
def languages(tmp_path_factory):
    """German and French said after long openings without speech: {name: path}."""
    folder = tmp_path_factory.mktemp("languages")
    german = speak(folder / "german.wav", GERMAN, "de", ["-r", "16000"])
    # The base model takes some French sentences in espeak-ng's voice for Thai even alone; this one
    # is French.
    french = speak(folder / "french.wav", "Bonjour mesdames et messieurs. Aujourd'hui, nous allons "
                   "parler de l'avenir de notre ville et de la construction de nouveaux logements "
                   "pour les familles.", "fr", ["-r", "16000"])
    tune = write_float_wav(folder / "tune.wav", RATE, music(35))
    out = {}
    for name, opening, speech in [("de after 29 s of silence", 29, german),
                                  ("de after 35 s of silence", 35, german),
                                  ("fr after 35 s of silence", 35, french),
                                  ("de after 35 s of music", tune, german)]:
        path = folder / (re.sub(r"\W+", "-", name) + ".wav")
        if isinstance(opening, int):
            subprocess.run(["sox", str(speech), str(path), "pad", str(opening), "0"], check=True)
        else:
            subprocess.run(["sox", str(opening), str(speech), str(path)], check=True)
        out[name] = path
    return out


def test_language_is_that_of_the_speech_after_silence_or_music(lotisk, base_data, languages):
    s = Session(lotisk, engine_env(base_data))
    got = {}
    for name, path in languages.items():
        params = {"audioPath": str(path), "model": "base"}
        got[name] = (s.request(name, "detectLanguage", params),
                     s.request(name, "transcribe", params))
    code, rest, err = s.finish()
    assert code == 0 and rest == b"", err
    for name, (detected, transcribed) in got.items():
        want = name[:2]
        assert detected.get("result", {}).get("language") == want, (name, detected)
        assert transcribed.get("result", {}).get("language") == want, (name, transcribed)


def flac(samples, path):
    """samples as a 16-bit FLAC file (by way of a float WAV beside it)."""
    wav = write_float_wav(path.with_suffix(".wav"), RATE, samples)
    subprocess.run(["sox", str(wav), "-b", "16", str(path)], check=True)
    return path


@pytest.mark.parametrize("kind", ["wav", "flac"])
def test_a_named_pipe_is_read_once(lotisk, base_data, call, tmp_path, kind):
    speech, reference = call
    if kind == "flac":
        take = flac(speech, tmp_path / "take.flac")
    else:
        take = write_float_wav(tmp_path / "take.wav", RATE, speech)
    s = Session(lotisk, engine_env(base_data))
    replies = []
    for i, method in enumerate(["transcribe", "detectLanguage"]):
        fifo = tmp_path / f"speech-{i}.fifo"
        os.mkfifo(fifo)
        writer = subprocess.Popen(["sh", "-c", f"cat '{take}' > '{fifo}'"])
        replies.append(request(s, str(i), method, {"audioPath": str(fifo), "model": "base"}, 120))
        writer.wait(timeout=30)
    code, rest, err = s.finish()
    assert code == 0 and rest == b"", err
    transcribed, detected = (r.get("result", r) for r in replies)
    assert heard(reference, transcribed) >= 0.8, transcribed
    assert transcribed.get("language") == "en" and detected.get("language") == "en", replies


def test_a_damaged_flac_is_read_past_the_damage(lotisk, base_data, call, tmp_path):
    speech, reference = call
    damaged = bytearray(flac(speech, tmp_path / "call.flac").read_bytes())
    damaged[len(damaged) // 2] ^= 0xFF  # inside a frame at about 16 s
    path = tmp_path / "damaged.flac"
    path.write_bytes(damaged)
    s = Session(lotisk, engine_env(base_data))
    got = request(s, "1", "transcribe", {"audioPath": str(path), "model": "base"}, 120)
    code, rest, err = s.finish()
    assert code == 0 and rest == b"", err
    result = got.get("result", got)
    # The call's last words end at 29.8 s; the damage takes a frame of 0.26 s.
    assert result["segments"] and result["segments"][-1]["end"] > 27.0, result
    assert heard(reference, result) >= 0.7, result
    assert any(line.startswith(f"lotisk: {path}: damaged FLAC data from ")
               for line in log_lines(err)), err


def test_music_and_a_steady_tone_alone_give_no_segments(lotisk, base_data, tmp_path):
    tone = tmp_path / "tone.wav"
    subprocess.run(["sox", "-n", "-r", "16000", str(tone), "synth", "20", "sine", "440", "gain",
                    "-n", "-6"], check=True)
    paths = {"music": write_float_wav(tmp_path / "music.wav", RATE, music(35)), "tone": tone}
    s = Session(lotisk, engine_env(base_data))
    got = {name: s.request(name, "transcribe", {"audioPath": str(p), "model": "base"})
           for name, p in paths.items()}
    code, rest, err = s.finish()
    assert code == 0 and rest == b"", err
    for name, r in got.items():
        assert r.get("result", {}).get("segments") == [], (name, r)
