"""The bridge over a host's non-blocking pipe ends, and a host's text in its log lines."""
import json
import os

import pytest

from pipe_modes import late_request, many_replies, run


def ping(id_):
    return json.dumps({"id": id_, "method": "ping"}).encode()


MANY, MANY_IDS = many_replies(ping)
FORGED = "d\n[mervane] stdin closed, exiting\x1b[2J"

# (name, the child's non-blocking ends, data folder name, steps, seconds before stdout and stderr
# are read, reply ids, the data folder's name as its log line shows it)
CASES = [
    ("late first request", {"stdin"}, "data", late_request(ping("late")), 0, ["late"], "data"),
    ("paused reader", {"stdout", "stderr"}, "data", MANY, 1.5, MANY_IDS, "data"),
    ("all non-blocking", {"stdin", "stdout", "stderr"}, "data", late_request(ping("x")), 1.5,
     ["x"], "data"),
    ("control characters in a path", set(), FORGED, [ping("p") + b"\n"], 0, ["p"],
     "d\\n[mervane] stdin closed, exiting\\x1b[2J"),
]


@pytest.mark.parametrize("nonblocking, folder, steps, pause, ids, shown",
                         [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_pipe_modes(mervane_bin, offline_env, tmp_path, nonblocking, folder, steps, pause, ids,
                    shown):
    # A folder left readable by others is tightened, with a log line naming it.
    wa = tmp_path / folder / "whatsapp"
    os.makedirs(wa)
    os.chmod(wa, 0o755)
    env = dict(offline_env, TIRVO_DATA_DIR=str(tmp_path / folder))

    code, out, err = run([mervane_bin], steps, nonblocking, env=env, pause=pause)
    assert code == 0, err[-2000:]
    assert out.endswith(b"\n")
    replies = [json.loads(line) for line in out.split(b"\n")[:-1]]
    assert [r["id"] for r in replies] == ids
    assert all(r["result"] == {"pong": "ok"} for r in replies)

    log = err.decode().split("\n")
    assert log[-1] == "" and all(line.startswith("[mervane] ") for line in log[:-1]), log
    assert log.count(f"[mervane] tightened {tmp_path}/{shown}/whatsapp: other local users could "
                     "read it; the folder is now 0700 and its files 0600") == 1, log
    assert log[-2] == "[mervane] stdin closed, exiting"
