"""Failed pairing attempts must not pile up memory: the real binary in a network namespace without
a route, where every "pair_start" fails at once in Connect."""
import json
import os
import subprocess

import pytest

WARM_UP = 200
TOTAL = 1500
# Resident growth allowed between WARM_UP and TOTAL attempts. Each leaked attempt used to keep
# 60-80 KB, so 1300 of them showed as 80 MB and more.
ALLOWED_GROWTH_KB = 16 * 1024
BATCH = 100  # requests in flight at once; keeps both pipes well below their capacity


def unshare_problem():
    if os.geteuid() != 0:
        return "needs root for a private network namespace (unshare -n)"
    p = subprocess.run(["unshare", "-n", "true"], capture_output=True, text=True)
    if p.returncode != 0:
        return f"unshare -n is not permitted here: {p.stderr.strip()}"
    return None


@pytest.mark.skipif(bool(os.environ.get("TIRVO_SANITIZER")),
                    reason="the sanitizer's allocator keeps freed memory on purpose")
def test_failed_pair_starts_keep_memory_flat(mervane_bin, tmp_path, resident_kib):
    problem = unshare_problem()
    if problem:
        pytest.skip(problem)
    env = {k: v for k, v in os.environ.items() if not k.lower().endswith("_proxy")}
    env["TIRVO_DATA_DIR"] = str(tmp_path / "data")
    # unshare execs the bridge, so the pid is the bridge's.
    p = subprocess.Popen(["unshare", "-n", mervane_bin], env=env, stdin=subprocess.PIPE,
                         stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    sent = 0

    def attempts(n):
        nonlocal sent
        while n > 0:
            batch = min(n, BATCH)
            for i in range(batch):
                p.stdin.write(json.dumps({"id": str(sent + i), "method": "pair_start"}).encode() +
                              b"\n")
            p.stdin.flush()
            for i in range(batch):
                line = p.stdout.readline()
                assert line, "the bridge stopped answering"
                reply = json.loads(line)
                assert reply["id"] == str(sent + i)
                assert reply["error"]["message"].startswith("pair_start: Connect: "), reply
            sent += batch
            n -= batch

    try:
        attempts(WARM_UP)
        warm = resident_kib(p.pid)
        attempts(TOTAL - WARM_UP)
        late = resident_kib(p.pid)
    finally:
        p.stdin.close()
        p.wait(timeout=60)
    assert p.returncode == 0
    assert late - warm < ALLOWED_GROWTH_KB, (
        f"resident {warm} KB after {WARM_UP} failed attempts, {late} KB after {TOTAL}")
    wa = tmp_path / "data" / "whatsapp"
    assert not [n for n in os.listdir(wa) if n.startswith("pairing-")]
