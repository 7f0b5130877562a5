"""The transcriber over a host's non-blocking pipe ends, and a host's text in its log lines; on the
fake-engine build, whose request loop, reply writer and log lines are the program's own."""
import json

import pytest

from pipe_modes import late_request, many_replies, run


def release(id_):
    return json.dumps({"id": id_, "method": "release"}).encode()


MANY, MANY_IDS = many_replies(release)
JUNK = b"x" * (1 << 20)  # a malformed line, logged whole
PATH = "/nope\nlotisk: model base ready\x1b[2J"
TRANSCRIBE = json.dumps({"id": "t", "method": "transcribe",
                         "params": {"audioPath": PATH, "model": "base"}}).encode()

# (name, the child's non-blocking ends, steps, seconds before stdout and stderr are read,
# reply ids, log lines)
CASES = [
    ("late first request", {"stdin"}, late_request(release("late")), 0, ["late"], []),
    ("paused reader", {"stdout", "stderr"}, MANY + [JUNK + b"\n"], 1.5, MANY_IDS,
     ["lotisk: malformed request: " + JUNK.decode()]),
    ("all non-blocking", {"stdin", "stdout", "stderr"}, late_request(release("x")), 1.5, ["x"],
     []),
    ("control characters in a path", set(), [TRANSCRIBE + b"\n"], 0, ["t"],
     ["lotisk: loading model base", "lotisk: model base ready",
      "lotisk: transcribe start nope\\nlotisk: model base ready\\x1b[2J [base] (auto)"]),
]


@pytest.mark.parametrize("nonblocking, steps, pause, ids, log", [c[1:] for c in CASES],
                         ids=[c[0] for c in CASES])
def test_pipe_modes(built, nonblocking, steps, pause, ids, log):
    code, out, err = run([built("lotisk_fake")], steps, nonblocking, pause=pause)
    assert code == 0
    assert out.endswith(b"\n")
    replies = [json.loads(line) for line in out.split(b"\n")[:-1]]
    assert [r["id"] for r in replies] == ids
    assert err.decode().split("\n") == log + [""]
