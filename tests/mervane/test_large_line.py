"""Resident memory of the real mervane binary after one huge request line."""
import json
import os
import subprocess

import pytest


@pytest.mark.skipif(bool(os.environ.get("TIRVO_SANITIZER")),
                    reason="the sanitizer's allocator keeps freed memory on purpose")
def test_memory_returns_after_huge_line(mervane_bin, offline_env, resident_kib):
    p = subprocess.Popen([mervane_bin], env=offline_env, stdin=subprocess.PIPE,
                         stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    try:
        def ask(line):
            p.stdin.write(line + b"\n")
            p.stdin.flush()
            return json.loads(p.stdout.readline())

        for i in range(20):
            assert ask(b'{"id":"w%d","method":"ping"}' % i)["result"] == {"pong": "ok"}
        baseline = resident_kib(p.pid)

        huge = b'{"id":"big","method":"ping","params":{"pad":"' + b"x" * (100 << 20) + b'"}}'
        assert ask(huge)["result"] == {"pong": "ok"}
        for i in range(200):
            assert ask(b'{"id":"a%d","method":"ping"}' % i)["id"] == "a%d" % i

        after = resident_kib(p.pid)
        assert after < baseline + 30 * 1024, (baseline, after)
    finally:
        p.stdin.close()
        p.wait(timeout=30)
