"""lotisk on its real engine (whisper.cpp) through its pipes, with the synthetic model: download
from a loopback hub into the data directory, transcription and detection with the model's known
answers, the cache across requests and release, bad models and audio (files cut short, the
program's own standard streams), and a clean stdout."""
import json
import os
import re
import shutil
import subprocess
import sys
import threading

import pytest

from log_text import escaped
from lotisk_driver import Session, replies, run
from whisper_support import (ROOT, Hub, duration, engine_env, log_lines, speak, synth_expect,
                             synth_model)

SENTENCE = "Recording and transcription work on this machine. The quick brown fox jumps."


@pytest.fixture
def hub_root(tmp_path):
    root = tmp_path / "hub"
    root.mkdir()
    shutil.copy(synth_model(), root / "ggml-synth.bin")
    return root


@pytest.fixture
def hub(hub_root):
    h = Hub(hub_root)
    yield h
    h.stop()


def check_segments(result, text="hello"):
    segs = result["segments"]
    assert segs, result
    last = 0.0
    for s in segs:
        assert set(s) == {"start", "end", "text"}
        assert s["text"] == text
        assert last <= s["start"] < s["end"]
        last = s["start"]


def test_download_transcribe_detect_release(lotisk, hub, tmp_path):
    audio = speak(tmp_path / "speech.wav", SENTENCE)
    data = tmp_path / "data"
    s = Session(lotisk, engine_env(data, hub.endpoint))
    params = {"audioPath": str(audio), "model": "synth"}
    r1 = s.request("1", "transcribe", params)
    r2 = s.request("2", "detectLanguage", params)
    r3 = s.request("3", "release")
    r4 = s.request("4", "transcribe", params)
    code, rest, err = s.finish()
    assert code == 0 and rest == b""

    assert r1["result"]["language"] == "de"
    check_segments(r1["result"])
    n = len(r1["result"]["segments"])
    expect = synth_expect()
    assert r2["result"]["language"] == expect["language"]
    assert r2["result"]["language_probability"] == pytest.approx(expect["probability"], abs=1e-6)
    assert r3 == {"id": "3", "result": {}}
    assert r4 == {"id": "4", "result": r1["result"]}
    run_lines = [
        "lotisk: loading model synth",
        "lotisk: model synth ready",
        "lotisk: transcribe start speech.wav [synth] (auto)",
        f"lotisk: transcribe done speech.wav: {n} segments, lang=de",
    ]
    assert log_lines(err) == run_lines + [
        "lotisk: detect language speech.wav [synth]",
        "lotisk: detected language de",
    ] + run_lines
    # Fetched once into the data directory's model folder; found there after the release.
    assert (data / "models" / "ggml-synth.bin").read_bytes() == synth_model().read_bytes()
    assert [p.name for p in (data / "models").iterdir()] == ["ggml-synth.bin"]
    assert hub.requests() == ["/ggerganov/whisper.cpp/resolve/main/ggml-synth.bin 200"]

    # Another process finds the file with the hub gone.
    hub.stop()
    line = json.dumps({"id": "5", "method": "transcribe", "params": params}).encode() + b"\n"
    code, out, err = run(lotisk, line, env=engine_env(data))
    assert code == 0
    assert replies(out) == [{"id": "5", "result": r1["result"]}]


def test_download_failures(lotisk, hub_root, tmp_path):
    audio = speak(tmp_path / "speech.wav", SENTENCE)
    for mode in ("missing", "short"):
        hub = Hub(hub_root, mode)
        try:
            data = tmp_path / mode
            line = json.dumps({"id": "1", "method": "transcribe",
                               "params": {"audioPath": str(audio), "model": "synth"}})
            code, out, err = run(lotisk, line.encode() + b"\n", env=engine_env(data, hub.endpoint))
        finally:
            hub.stop()
        [reply] = replies(out)
        assert reply["error"]["message"].startswith(f"download {hub.endpoint}/"), reply
        assert log_lines(err) == ["lotisk: loading model synth"]
        assert list((data / "models").iterdir()) == []  # no part file left behind


def test_bad_models_and_variants_are_error_replies(lotisk, tmp_path):
    data = tmp_path / "data"
    models = data / "models"
    models.mkdir(parents=True)
    good = synth_model().read_bytes()
    (models / "ggml-cut.bin").write_bytes(good[: len(good) // 2])
    (models / "ggml-garbage.bin").write_bytes(b"\x00garbage" * 1000)
    shutil.copy(synth_model("conv-f32"), models / "ggml-f32conv.bin")
    shutil.copy(synth_model("no-dash"), models / "ggml-nodash.bin")
    shutil.copy(synth_model(), models / "ggml-synth.bin")
    # Text contexts whisper.cpp cannot decode with: 2 crashed every transcription, 8 gave no text,
    # 16 a cut-off one.
    for n in (2, 8, 16):
        subprocess.run([sys.executable, str(ROOT / "scripts" / "synth_ggml_model.py"),
                        str(models / f"ggml-ctx{n}.bin"), "--text-ctx", str(n)], check=True)
    audio = speak(tmp_path / "speech.wav", SENTENCE)
    files = ["cut", "garbage", "f32conv", "nodash", "ctx2", "ctx8", "ctx16"]
    bad = [*files, "", "../x", "a/b", ".hidden", "a\u0000b"]
    s = Session(lotisk, engine_env(data))
    for i, model in enumerate(bad):
        r = s.request(str(i), "transcribe", {"audioPath": str(audio), "model": model})
        assert "error" in r, (model, r)
        if model in files:
            assert r["error"]["message"].startswith(f"load model {models}/ggml-{model}.bin: ")
            if model.startswith("ctx"):
                assert r["error"]["message"].endswith(
                    f"unsupported context sizes 1500/{model[3:]}"), r
        else:  # a NUL byte is shown escaped, not cut off
            shown = model.replace("\0", "\\u0000")
            assert r["error"]["message"] == f'invalid model variant "{shown}"'
    ok = s.request("ok", "transcribe", {"audioPath": str(audio), "model": "synth"})
    code, rest, err = s.finish()
    assert code == 0 and rest == b""
    check_segments(ok["result"])
    lines = log_lines(err)
    assert lines[: len(bad)] == [
        "lotisk: loading model " + escaped(m.encode()).decode() for m in bad]
    assert lines[len(bad):len(bad) + 2] == ["lotisk: loading model synth",
                                            "lotisk: model synth ready"]
    assert not any("whisper" in line for line in lines), lines
    # Bad files are left where they are.
    assert sorted(p.name for p in models.iterdir()) == sorted(
        f"ggml-{m}.bin" for m in (*files, "synth"))


def test_audio_formats_rates_and_chunks(lotisk, tmp_path):
    data = tmp_path / "data"
    (data / "models").mkdir(parents=True)
    shutil.copy(synth_model(), data / "models" / "ggml-synth.bin")
    files = {
        "tel.wav": ["-r", "8000"],
        "cd.flac": ["-r", "44100", "-c", "2"],
        "voice.ogg": ["-r", "22050"],
        "float.wav": ["-r", "16000", "-e", "floating-point", "-b", "32"],
    }
    paths = {name: speak(tmp_path / name, SENTENCE, extra=extra) for name, extra in files.items()}
    # The recorder's file: 48 kHz stereo s16, speech, 4 s of silence, speech; the microphone
    # channel silent.
    one = speak(tmp_path / "one.wav", SENTENCE)
    paths["one.wav"] = one
    gap = tmp_path / "gap.wav"
    subprocess.run(["sox", str(one), str(gap), "pad", "0", "4"], check=True)
    rec = tmp_path / "capture.wav"
    subprocess.run(["sox", str(gap), str(one), "-r", "48000", "-b", "16", str(rec),
                    "remix", "1", "0"], check=True)
    paths["capture.wav"] = rec

    s = Session(lotisk, engine_env(data))
    results = {name: s.request(name, "transcribe", {"audioPath": str(p), "model": "synth"})
               for name, p in paths.items()}
    missing = s.request("missing", "transcribe",
                        {"audioPath": str(tmp_path / "absent.wav"), "model": "synth"})
    (tmp_path / "text.mp3").write_text("not audio, just text " * 20)
    undecodable = s.request("undecodable", "detectLanguage",
                            {"audioPath": str(tmp_path / "text.mp3"), "model": "synth"})
    after = s.request("after", "transcribe", {"audioPath": str(rec), "model": "synth"})
    code, rest, err = s.finish()
    assert code == 0 and rest == b""
    for name, r in results.items():
        assert r["result"]["language"] == "de", (name, r)
        check_segments(r["result"])
    # The synthetic model says "hello" from 0 to 2 s of each window it decodes. The recording's
    # two sentences are decoded together, the pause between them cut out: in one window, whose
    # "hello" lies where it does for the first sentence alone.
    times = [(seg["start"], seg["end"]) for seg in results["capture.wav"]["result"]["segments"]]
    alone = [(seg["start"], seg["end"]) for seg in results["one.wav"]["result"]["segments"]]
    assert len(times) == len(alone) == 1, (times, alone)
    assert abs(times[0][0] - alone[0][0]) < 0.05 and abs(times[0][1] - alone[0][1]) < 0.05, \
        (times, alone)
    assert missing["error"]["message"].startswith(f"open audio {tmp_path}/absent.wav: ")
    assert undecodable["error"]["message"].startswith(f"open audio {tmp_path}/text.mp3: ")
    assert after["result"] == results["capture.wav"]["result"]


def test_language_parameter(lotisk, tmp_path):
    data = tmp_path / "data"
    (data / "models").mkdir(parents=True)
    shutil.copy(synth_model(), data / "models" / "ggml-synth.bin")
    audio = speak(tmp_path / "speech.wav", SENTENCE)
    cases = [("de", "de"), ("english", "en"), ("", "de"), ("xx", None)]
    s = Session(lotisk, engine_env(data))
    got = [s.request(str(i), "transcribe",
                     {"audioPath": str(audio), "model": "synth", "language": lang})
           for i, (lang, _) in enumerate(cases)]
    code, rest, err = s.finish()
    assert code == 0
    for (lang, want), r in zip(cases, got):
        if want is None:
            assert r["error"]["message"] == 'unknown language "xx"', r
        else:
            assert r["result"]["language"] == want, (lang, r)
            check_segments(r["result"])
    starts = [line for line in log_lines(err) if "transcribe start" in line]
    assert starts == [f"lotisk: transcribe start speech.wav [synth] lang={lang}"
                      for lang, _ in cases]


def reply_within(session, seconds=60):
    """The next reply line, which must come within `seconds` (the process is killed if not)."""
    timer = threading.Timer(seconds, session.p.kill)
    timer.start()
    try:
        raw = session.p.stdout.readline()
    finally:
        timer.cancel()
    assert raw.endswith(b"\n"), f"no reply within {seconds} s"
    return json.loads(raw)


def reply_fd(pid, stdout):
    """The descriptor lotisk writes its replies to: the one on the pipe of `stdout` (fd 1 itself
    goes to standard error)."""
    pipe = os.fstat(stdout.fileno())
    for name in os.listdir(f"/proc/{pid}/fd"):
        st = os.stat(f"/proc/{pid}/fd/{name}")
        if (st.st_dev, st.st_ino) == (pipe.st_dev, pipe.st_ino):
            return int(name)
    pytest.fail("no descriptor on the reply pipe")


# (audio path, the stream it is named as, or None for any standard stream)
OWN_STREAMS = [
    ("/dev/stdin", "input"),
    ("/proc/self/fd/0", "input"),
    ("/proc/self/fd/1", None),
    ("/proc/self/fd/2", None),
    ("/dev/stdout", None),
    ("/dev/stderr", None),
    ("reply fd", "output"),
]


@pytest.mark.parametrize("method", ["transcribe", "detectLanguage"])
def test_own_standard_streams_are_refused_and_the_next_request_answered(lotisk, tmp_path, method):
    data = tmp_path / "data"
    (data / "models").mkdir(parents=True)
    shutil.copy(synth_model(), data / "models" / "ggml-synth.bin")
    audio = speak(tmp_path / "speech.wav", SENTENCE)
    s = Session(lotisk, engine_env(data))
    expected = s.request("expected", method, {"audioPath": str(audio), "model": "synth"})
    assert "result" in expected, expected
    fd = reply_fd(s.p.pid, s.p.stdout)  # moved off fd 1 before the first reply
    for i, (path, stream) in enumerate(OWN_STREAMS):
        path = f"/proc/self/fd/{fd}" if path == "reply fd" else path
        # The next request follows at once, in the same write: it must not be read as audio.
        s.send(json.dumps({"id": f"own{i}", "method": method,
                           "params": {"audioPath": path, "model": "synth"}}) + "\n" +
               json.dumps({"id": f"next{i}", "method": method,
                           "params": {"audioPath": str(audio), "model": "synth"}}))
        own, after = reply_within(s), reply_within(s)
        message = own.get("error", {}).get("message", "")
        assert message.startswith(f"open audio {path}: this is the transcriber's own standard "
                                  f"{stream or ''}"), own
        assert message.endswith(", not an audio file"), own
        assert after == {"id": f"next{i}", "result": expected["result"]}, after
    code, rest, err = s.finish()
    assert code == 0 and rest == b""
    assert not any("malformed" in line for line in log_lines(err)), err


def test_a_flac_file_cut_short_is_an_error_naming_how_far_it_was_read(lotisk, tmp_path):
    data = tmp_path / "data"
    (data / "models").mkdir(parents=True)
    shutil.copy(synth_model(), data / "models" / "ggml-synth.bin")
    whole = speak(tmp_path / "speech.flac", SENTENCE, extra=["-r", "16000"])
    length = duration(whole)
    cut = tmp_path / "cut.flac"
    cut.write_bytes(whole.read_bytes()[: whole.stat().st_size // 2])
    s = Session(lotisk, engine_env(data))
    got = s.request("cut", "transcribe", {"audioPath": str(cut), "model": "synth"})
    code, rest, err = s.finish()
    assert code == 0 and rest == b""
    message = got.get("error", {}).get("message", "")
    m = re.fullmatch(rf"decode audio {re.escape(str(cut))}: could be read only to ([0-9.]+) s of "
                     r"([0-9.]+) s: .+", message)
    assert m, got
    assert 0 < float(m[1]) < length * 0.75 and float(m[2]) == pytest.approx(length, abs=0.05), got


def test_a_short_file_through_a_named_pipe_whose_writer_is_gone_at_once(lotisk, tmp_path):
    """The whole file fits in the pipe: the writer has written it and closed its end by the time
    the transcriber looks, which must still read it."""
    data = tmp_path / "data"
    (data / "models").mkdir(parents=True)
    shutil.copy(synth_model(), data / "models" / "ggml-synth.bin")
    files = [speak(tmp_path / f"short.{kind}", "Hello there.", extra=["-r", "16000"])
             for kind in ("wav", "flac")]
    s = Session(lotisk, engine_env(data))
    for path in files:
        expected = s.request("file", "transcribe", {"audioPath": str(path), "model": "synth"})
        assert "result" in expected, expected
        for i in range(10):
            fifo = tmp_path / f"{path.name}-{i}.fifo"
            os.mkfifo(fifo)

            def write():
                with open(fifo, "wb") as w:
                    w.write(path.read_bytes())

            writer = threading.Thread(target=write)
            writer.start()
            s.send(json.dumps({"id": "pipe", "method": "transcribe",
                               "params": {"audioPath": str(fifo), "model": "synth"}}))
            got = reply_within(s)
            writer.join()
            assert got == {"id": "pipe", "result": expected["result"]}, (path.name, i, got)
    code, rest, err = s.finish()
    assert code == 0 and rest == b""
