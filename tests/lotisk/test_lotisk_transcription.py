"""Transcription, language detection and the pipeline cache through the pipes of lotisk_fake, the
program linked with a scripted engine: exact log sequences, result objects, engine failures, and
the reserved reply stream."""
import json
import os
import time

import pytest

from lotisk_driver import Session, replies, run


class Fake:
    """The fake engine's script (rewritten whenever the test changes it) and its call record."""

    def __init__(self, tmp_path):
        self.script_path = tmp_path / "script.json"
        self.record_path = tmp_path / "record.jsonl"
        self.data_dir = tmp_path / "data"
        self.script = {"transcriptions": {}, "detections": {}, "createErrors": {}}
        self.save()

    def save(self):
        self.script_path.write_text(json.dumps(self.script))

    def env(self, **extra):
        env = dict(os.environ)
        env.update(LOTISK_FAKE_SCRIPT=str(self.script_path),
                   LOTISK_FAKE_RECORD=str(self.record_path), TIRVO_DATA_DIR=str(self.data_dir))
        env.update(extra)
        return env

    def calls(self):
        if not self.record_path.exists():
            return []
        return [json.loads(line) for line in self.record_path.read_text().splitlines()]


@pytest.fixture
def fake(tmp_path):
    return Fake(tmp_path)


@pytest.fixture(scope="module")
def lotisk_fake(built):
    return built("lotisk_fake")


def seg(text, start, end):
    return {"text": text, "start": start, "end": end}


def test_cache_across_requests_and_release(fake, lotisk_fake):
    fake.script["transcriptions"]["/audio/day one/talk.wav"] = {"results": [
        {"language": "", "segments": [seg("<|0.00|> Hello there. <|2.00|>", 0.0, 2.0)]},
        {"language": "en", "segments": [seg("<|endoftext|>", 2.0, 3.0),
                                         seg(" General Kenobi", 3.0, 4.5)]},
    ]}
    fake.script["detections"]["/audio/day one/talk.wav"] = {
        "language": "en", "logProb": {"en": -0.05, "de": -3.5}}
    fake.save()
    s = Session(lotisk_fake, fake.env())
    path = "/audio/day one/talk.wav"
    r1 = s.request("1", "transcribe", {"audioPath": path, "model": "large-v3-turbo"})
    r2 = s.request("2", "detectLanguage", {"audioPath": path, "model": "large-v3-v20240930_turbo",
                                           "language": "de"})
    r3 = s.request("3", "release")
    r4 = s.request("4", "transcribe", {"audioPath": path, "model": "large-v3-turbo",
                                       "language": "en"})
    code, rest, err = s.finish()
    assert code == 0 and rest == b""

    assert r1 == {"id": "1", "result": {"language": "en", "segments": [
        {"start": 0.0, "end": 2.0, "text": "Hello there."},
        {"start": 3.0, "end": 4.5, "text": "General Kenobi"}]}}
    assert r2["result"]["language"] == "en"
    assert r2["result"]["language_probability"] == pytest.approx(0.951229, abs=1e-6)
    assert r3 == {"id": "3", "result": {}}
    assert r4["result"] == r1["result"]

    v = "large-v3-v20240930_turbo"
    assert err.decode() == (
        f"lotisk: loading model {v}\n"
        f"lotisk: model {v} ready\n"
        f"lotisk: transcribe start talk.wav [{v}] (auto)\n"
        f"lotisk: transcribe done talk.wav: 2 segments, lang=en\n"
        f"lotisk: detect language talk.wav [{v}]\n"
        f"lotisk: detected language en\n"
        f"lotisk: loading model {v}\n"
        f"lotisk: model {v} ready\n"
        f"lotisk: transcribe start talk.wav [{v}] lang=en\n"
        f"lotisk: transcribe done talk.wav: 2 segments, lang=en\n")

    calls = fake.calls()
    assert [c["call"] for c in calls] == ["create", "transcribe", "detect", "destroy", "create",
                                          "transcribe"]
    create = calls[0]
    assert create == {"call": "create", "variant": v,
                      "downloadFolder": str(fake.data_dir / "models"), "verbose": False,
                      "logLevelError": True, "downloadMissing": True,
                      "backgroundDownload": False}
    assert calls[1]["audioPath"] == path and calls[1]["language"] is None
    assert calls[5]["language"] == "en" and not calls[5]["autoDetectLanguage"]
    assert not (fake.data_dir / "models").exists()  # neither created nor tested


def test_language_parameter(fake, lotisk_fake):
    fake.script["transcriptions"]["a.wav"] = {"results": [{"language": "de", "segments": []}]}
    fake.save()
    lines = [{"id": "n", "method": "transcribe",
              "params": {"audioPath": "a.wav", "model": "base", "language": 5}},
             {"id": "e", "method": "transcribe",
              "params": {"audioPath": "a.wav", "model": "base", "language": ""}}]
    code, out, err = run(lotisk_fake, "".join(json.dumps(m) + "\n" for m in lines).encode(),
                         fake.env())
    assert code == 0
    assert replies(out) == [{"id": "n", "result": {"segments": [], "language": "de"}},
                            {"id": "e", "result": {"segments": [], "language": "de"}}]
    assert err.decode().splitlines()[2:] == [
        "lotisk: transcribe start a.wav [base] (auto)",
        "lotisk: transcribe done a.wav: 0 segments, lang=de",
        "lotisk: transcribe start a.wav [base] lang=",
        "lotisk: transcribe done a.wav: 0 segments, lang=de"]
    transcribes = [c for c in fake.calls() if c["call"] == "transcribe"]
    assert [(c["language"], c["autoDetectLanguage"]) for c in transcribes] == [(None, True),
                                                                             ("", False)]


def test_reply_bytes(fake, lotisk_fake):
    # Engine text cut inside a character is repaired, not dropped; "/" is escaped; times keep the
    # digits of their single-precision values.
    fake.script["transcriptions"]["x/y.flac"] = {"results": [{"language": "en", "segments": [
        {"textHex": "20 32 34 2f 37 20 6f 6b c3".replace(" ", ""), "start": 1.52, "end": 2.5}]}]}
    fake.save()
    code, out, err = run(lotisk_fake, b'{"id":"t","method":"transcribe","params":'
                         b'{"audioPath":"x/y.flac","model":"tiny"}}\n', fake.env())
    assert code == 0
    assert replies(out) == [{"id": "t", "result": {"language": "en", "segments": [
        {"start": 1.5199999809265137, "end": 2.5, "text": "24/7 ok\ufffd"}]}}]
    assert b'"start":1.5199999809265137' in out
    assert '"text":"24\\/7 ok\ufffd"'.encode() in out
    assert err.decode().endswith("lotisk: transcribe done y.flac: 1 segments, lang=en\n")


def test_engine_failures(fake, lotisk_fake):
    fake.script["createErrors"]["tiny"] = "download ggml-tiny.bin: HTTP 404"
    fake.script["transcriptions"]["ok.wav"] = {"results": [{"language": "en", "segments": []}]}
    fake.script["transcriptions"]["gone.wav"] = {"error": "open gone.wav: No such file"}
    fake.script["detections"]["gone.wav"] = {"error": "open gone.wav: No such file"}
    fake.save()
    s = Session(lotisk_fake, fake.env())
    req = {"audioPath": "ok.wav", "model": "tiny"}
    assert s.request("1", "transcribe", req) == {
        "id": "1", "error": {"message": "download ggml-tiny.bin: HTTP 404"}}
    assert s.request("2", "transcribe", req)["error"]["message"] == \
        "download ggml-tiny.bin: HTTP 404"
    del fake.script["createErrors"]["tiny"]
    fake.save()
    assert s.request("3", "transcribe", req)["result"] == {"segments": [], "language": "en"}
    assert s.request("4", "transcribe", {"audioPath": "gone.wav", "model": "tiny"}) == {
        "id": "4", "error": {"message": "open gone.wav: No such file"}}
    assert s.request("5", "detectLanguage", {"audioPath": "gone.wav", "model": "tiny"}) == {
        "id": "5", "error": {"message": "open gone.wav: No such file"}}
    code, _, err = s.finish()
    assert code == 0
    assert err.decode() == (
        "lotisk: loading model tiny\n"
        "lotisk: loading model tiny\n"
        "lotisk: loading model tiny\n"
        "lotisk: model tiny ready\n"
        "lotisk: transcribe start ok.wav [tiny] (auto)\n"
        "lotisk: transcribe done ok.wav: 0 segments, lang=en\n"
        "lotisk: transcribe start gone.wav [tiny] (auto)\n"
        "lotisk: detect language gone.wav [tiny]\n")
    assert [c["call"] for c in fake.calls()].count("create") == 3


def test_stdout_carries_only_replies(fake, lotisk_fake):
    # The engine writes to fd 1 while it creates a pipeline: that text lands on stderr.
    fake.script["createStdout"] = "engine noise on stdout\n"
    fake.script["detections"]["a.wav"] = {"language": "de", "logProb": {}}
    fake.save()
    code, out, err = run(lotisk_fake, b'{"id":"1","method":"detectLanguage","params":'
                         b'{"audioPath":"a.wav","model":"base"}}\n', fake.env())
    assert code == 0
    assert replies(out) == [{"id": "1", "result": {"language": "de"}}]
    assert err.decode() == ("lotisk: loading model base\n"
                            "engine noise on stdout\n"
                            "lotisk: model base ready\n"
                            "lotisk: detect language a.wav [base]\n"
                            "lotisk: detected language de\n")


def test_requests_wait_for_each_other(fake, lotisk_fake):
    # A slow transcription holds up the requests behind it; input closed meanwhile still gets
    # every reply, in order, and then the exit.
    fake.script["transcriptions"]["slow.wav"] = {
        "delayMs": 500, "results": [{"language": "en", "segments": [seg("done", 0.0, 1.0)]}]}
    fake.script["detections"]["slow.wav"] = {"language": "en", "logProb": {"en": 0.0}}
    fake.save()
    stdin = (b'{"id":"1","method":"transcribe","params":{"audioPath":"slow.wav","model":"m"}}\n'
             b'{"id":"2","method":"release"}\n'
             b'{"id":"3","method":"detectLanguage","params":{"audioPath":"slow.wav","model":"m"}}')
    t = time.monotonic()
    code, out, err = run(lotisk_fake, stdin, fake.env())
    assert time.monotonic() - t >= 0.5
    assert code == 0
    assert [(r["id"], "result" in r) for r in replies(out)] == [("1", True), ("2", True),
                                                                ("3", True)]
    assert replies(out)[2]["result"] == {"language": "en", "language_probability": 1.0}
    assert err.decode().count("lotisk: loading model m\n") == 2


def test_model_folder_from_data_dir(fake, lotisk_fake, tmp_path):
    fake.script["detections"]["a.wav"] = {"language": "en", "logProb": {}}
    fake.save()
    line = b'{"id":"1","method":"detectLanguage","params":{"audioPath":"a.wav","model":"base"}}\n'
    cwd = tmp_path / "cwd"
    cwd.mkdir()
    cases = [("unset", None, None), ("empty", "", str(cwd / "models")),
             ("relative", "rel/d", str(cwd / "rel" / "d" / "models")),
             ("absolute", "/abs/d", "/abs/d/models")]
    for name, value, folder in cases:
        env = fake.env()
        if value is None:
            del env["TIRVO_DATA_DIR"]
        else:
            env["TIRVO_DATA_DIR"] = value
        fake.record_path.unlink(missing_ok=True)
        assert run(lotisk_fake, line, env, cwd=cwd)[0] == 0, name
        assert fake.calls()[0]["downloadFolder"] == folder, name
