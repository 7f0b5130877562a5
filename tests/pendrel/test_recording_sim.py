"""Recording control of `pendrel_sim`, whose audio layer, capture stream and displays are scripted
through PENDREL_SIM_SCRIPT: the failures a real sound server and display cannot produce on
demand, seen through the pipes (replies, log lines, the file left behind, the exit status)."""
import json
import os
import struct
import time

import pytest

from pendrel_pipes import request, run_lines

DISPLAY = {"windows": {"displays": [{"id": 1, "frame": [0, 0, 1280, 800]}]}}
DESK = {"uid": "D1", "name": "Desk Mic", "default": True}


def run_sim(bin_, tmp_path, script, lines, timeout=60):
    path = tmp_path / "script.json"
    path.write_text(json.dumps(script))
    env = dict(os.environ, PENDREL_SIM_SCRIPT=str(path))
    return run_lines(bin_, b"".join(line + b"\n" for line in lines), env=env, timeout=timeout)


def start(tmp_path, id_=7):
    return request("s", "start", {"recordingId": id_, "outDir": str(tmp_path / "out")})


def header_sizes(path):
    data = path.read_bytes()
    return len(data), struct.unpack_from("<I", data, 4)[0], struct.unpack_from("<I", data, 40)[0]


@pytest.mark.parametrize("script, message", [
    ({"audio": {"permission": "denied"}}, "microphone permission denied"),
    ({"audio": {"permission": "restricted"}}, "microphone permission denied"),
    ({"audio": {"permission": "notDetermined", "permissionAnswer": False}},
     "microphone permission denied"),
])
def test_permission_refused(pendrel_sim_bin, tmp_path, script, message):
    (tmp_path / "out").mkdir()
    run = run_sim(pendrel_sim_bin, tmp_path, dict(DISPLAY, **script), [start(tmp_path)])
    assert run.reply("s")["error"]["message"] == message
    assert not (tmp_path / "out" / "capture.wav").exists()


@pytest.mark.parametrize("script, message", [
    ({}, "no display available to capture system audio"),
    (dict(DISPLAY, capture={"makeGivesNothing": True}), "screen-recording permission denied"),
    (dict(DISPLAY, capture={"startError": "Connection refused"}), "Connection refused"),
    (dict(DISPLAY, capture={"addOutputError": "No such entity"}), "No such entity"),
])
def test_capture_that_does_not_start_leaves_a_bare_header(pendrel_sim_bin, tmp_path, script,
                                                          message):
    (tmp_path / "out").mkdir()
    run = run_sim(pendrel_sim_bin, tmp_path, script, [
        start(tmp_path), request("t", "stop", {"recordingId": 7})])
    assert run.code == 0
    assert run.reply("s")["error"]["message"] == message
    assert run.reply("t")["error"]["message"] == "recording 7 is not active"
    assert header_sizes(tmp_path / "out" / "capture.wav") == (44, 36, 0)


def test_microphone_that_does_not_start(pendrel_sim_bin, tmp_path):
    (tmp_path / "out").mkdir()
    script = dict(DISPLAY, audio={"devices": [dict(DESK, startStatus=-12)]})
    run = run_sim(pendrel_sim_bin, tmp_path, script, [
        start(tmp_path), request("t", "stop", {"recordingId": 7})])
    assert run.reply("s")["result"] == {}
    stopped = run.reply("t")["result"]
    assert stopped["mic_channels"] == [] and stopped["size_bytes"] == 44
    assert stopped["path"] == str(tmp_path / "out" / "capture.wav")
    log = [l.decode() for l in run.log]
    assert "pendrel: mic Desk Mic [D1] start failed (-12); skipping" in log
    assert "pendrel: recording 7 active mics: " in log
    assert "pendrel: recording 7 stopped: 0 mic channel(s) [], 0ms, 44 bytes" in log
    data = (tmp_path / "out" / "capture.wav").read_bytes()
    assert struct.unpack_from("<H", data, 22)[0] == 2  # the microphone channel stays, silent


def test_missing_directory(pendrel_sim_bin, tmp_path):
    run = run_sim(pendrel_sim_bin, tmp_path, DISPLAY, [start(tmp_path)])
    path = tmp_path / "out" / "capture.wav"
    assert run.reply("s")["error"]["message"] == \
        f"microphone unavailable: cannot open {path} for writing"


def test_a_stream_stop_that_never_completes_delays_stop_by_five_seconds(pendrel_sim_bin,
                                                                       tmp_path):
    (tmp_path / "out").mkdir()
    script = dict(DISPLAY, capture={"stopHangs": True})
    begin = time.monotonic()
    run = run_sim(pendrel_sim_bin, tmp_path, script, [
        start(tmp_path), request("t", "stop", {"recordingId": 7})])
    took = time.monotonic() - begin
    assert "result" in run.reply("t")
    assert 4.9 <= took < 8


def test_end_of_input_finalises_the_recording(pendrel_sim_bin, tmp_path):
    (tmp_path / "out").mkdir()
    script = dict(DISPLAY, audio={"devices": [DESK]})
    run = run_sim(pendrel_sim_bin, tmp_path, script, [start(tmp_path)])
    assert run.code == 0
    assert [r["id"] for r in run.replies] == ["s"]
    assert b"pendrel: recording 7 stopped: 1 mic channel(s) [ch1=Desk Mic buffers=0 peak=0.0], " \
           b"0ms, 44 bytes" in run.log
    assert header_sizes(tmp_path / "out" / "capture.wav") == (44, 36, 0)
