"""The recorder over a host's non-blocking pipe ends, and a host's or the sound server's text in its
log lines. The last case runs `pendrel_sim`, whose sound server is scripted, so that a microphone's
name can hold control characters."""
import json
import os
import time

import pytest

from pendrel_pipes import request
from pipe_modes import late_request, many_replies, run


def status(id_):
    return request(id_, "status", {"recordingId": 1})


MANY, MANY_IDS = many_replies(status)
JUNK = b"x" * (1 << 20)  # a malformed line, logged whole
FOLDER = "out\npendrel: recording 4 stopped\x1b[2J"
MIC = {"uid": "D1", "name": "Desk\x1b]0;owned\x07\nMic", "default": True}


def replace_capture_file(folder):
    """A step: once the recording's file exists, another file takes its name."""
    def step(_):
        path = folder / "capture.wav"
        deadline = time.monotonic() + 30
        while not path.exists() and time.monotonic() < deadline:
            time.sleep(0.01)
        os.rename(path, folder / "kept.wav")
        path.write_bytes(b"the user's")
    return step


def cancel_of_a_replaced_file(tmp_path):
    folder = tmp_path / FOLDER
    folder.mkdir()
    return [request("s", "start", {"recordingId": 4, "outDir": str(folder)}) + b"\n",
            replace_capture_file(folder), request("c", "cancel", {"recordingId": 4}) + b"\n"]


# (name, program, the child's non-blocking ends, steps (or a function of tmp_path giving them),
# seconds before stdout and stderr are read, reply ids, log lines each written once)
CASES = [
    ("late first request", "pendrel", {"stdin"}, late_request(status("late")), 0, ["late"], []),
    ("paused reader", "pendrel", {"stdout", "stderr"}, MANY + [JUNK + b"\n"], 1.5, MANY_IDS,
     ["pendrel: malformed request: " + JUNK.decode()]),
    ("all non-blocking", "pendrel", {"stdin", "stdout", "stderr"}, late_request(status("x")), 1.5,
     ["x"], []),
    ("control characters in a path and a name", "pendrel_sim", set(), cancel_of_a_replaced_file, 0,
     ["s", "c"],
     ["pendrel: recording 4 active mics: Desk\\x1b]0;owned\\a\\nMic [D1] -> ch1",
      "pendrel: recording 4 cancelled: {tmp}/out\\npendrel: recording 4 stopped\\x1b[2J/capture.wav"
      " is no longer its file; nothing removed"]),
]


@pytest.mark.parametrize("program, nonblocking, steps, pause, ids, log", [c[1:] for c in CASES],
                         ids=[c[0] for c in CASES])
def test_pipe_modes(built, tmp_path, program, nonblocking, steps, pause, ids, log):
    script = tmp_path / "script.json"
    script.write_text(json.dumps({"windows": {"displays": [{"id": 1, "frame": [0, 0, 1280, 800]}]},
                                  "audio": {"devices": [MIC]}}))
    env = dict(os.environ, PENDREL_SIM_SCRIPT=str(script))
    if callable(steps):
        steps = steps(tmp_path)
    code, out, err = run([built(program)], steps, nonblocking, env=env, pause=pause)
    assert code == 0
    assert out.endswith(b"\n")
    lines = [json.loads(line) for line in out.split(b"\n")[:-1]]
    replies = [r for r in lines if "id" in r]
    assert [r["id"] for r in replies] == ids
    assert all("error" not in r for r in replies), replies[:3]
    got = err.decode().split("\n")
    assert got[-1] == "" and all(line.startswith("pendrel: ") for line in got[:-1]), got
    for line in log:
        assert got.count(line.format(tmp=tmp_path)) == 1, got
