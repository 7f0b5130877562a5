"""Drives the real mervane binary through its pipes; no chat server is reachable."""
import json
import os
import signal
import subprocess
import time


TIMEOUT = 60


def run(bin_, env, stdin, timeout=TIMEOUT):
    p = subprocess.run([bin_], input=stdin, env=env, capture_output=True, timeout=timeout)
    return p.returncode, p.stdout, p.stderr.decode("utf-8", "replace")


def replies(stdout):
    lines = stdout.decode("utf-8").splitlines()
    out = [json.loads(line) for line in lines]
    for r in out:
        assert isinstance(r, dict) and "id" in r
    return out


def test_exit_statuses(mervane_bin, offline_env, tmp_path):
    env = dict(offline_env)
    del env["TIRVO_DATA_DIR"]
    code, out, err = run(mervane_bin, env, b"")
    assert code == 2 and out == b""
    lines = err.splitlines()
    assert lines[0].startswith("[mervane] mervane starting (pid=")
    assert lines[-1] == "TIRVO_DATA_DIR not set; refusing to start"

    env["TIRVO_DATA_DIR"] = ""
    assert run(mervane_bin, env, b"")[0] == 2

    # The data directory's name is the host's text: its control characters are shown escaped.
    data = tmp_path / "d1\nbridge init failed\x1b[2J"
    data.mkdir()
    (data / "whatsapp").write_text("x")
    env["TIRVO_DATA_DIR"] = str(data)
    code, _, err = run(mervane_bin, env, b"")
    assert code == 1
    assert err.splitlines()[-1].startswith(
        f"bridge init failed: mkdir {tmp_path}/d1\\nbridge init failed\\x1b[2J/whatsapp: ")

    data = tmp_path / "d2"
    (data / "whatsapp" / "messages-buffer.db").mkdir(parents=True)
    env["TIRVO_DATA_DIR"] = str(data)
    code, _, err = run(mervane_bin, env, b"")
    assert code == 1
    buffer = data / "whatsapp" / "messages-buffer.db"
    assert f"bridge init failed: open message buffer: {buffer}: not a regular file" in err


# (line, expected reply or None for no reply)
ENVELOPE_CASES = [
    (b'{"id":"1","method":"ping"}', {"id": "1", "result": {"pong": "ok"}}),
    (b'{"ID":"7","METHOD":"ping","Params":5}', {"id": "7", "result": {"pong": "ok"}}),
    (b'{"id":"8","method":"p\\u0069ng"}', {"id": "8", "result": {"pong": "ok"}}),
    (b'{"id":"9","method":"ping"}\r', {"id": "9", "result": {"pong": "ok"}}),
    (b"null", {"id": "", "error": {"message": "unknown method: "}}),
    (b"{}", {"id": "", "error": {"message": "unknown method: "}}),
    (b'{"id":"2","method":"PING"}', {"id": "2", "error": {"message": "unknown method: PING"}}),
    (b'{"id":"a","ID":"b","method":"ping"}', {"id": "b", "result": {"pong": "ok"}}),
    (b'{"id":"3","method":"logout","params":{"identifier":"+1"}}', {"id": "3"}),
    (b'{"id":"4","method":"pair_cancel"}', {"id": "4"}),
    (b"", None),
    (b"   ", None),
    (b"[]", None),
    (b'{"id":7,"method":"ping"}', None),
    (b'{"id":"x","method":"ping"}{}', None),
    (b'\xef\xbb\xbf{"id":"x","method":"ping"}', None),
    (b'{"id":"\x01","method":"ping"}', None),
    (b"[" * 10001, None),
]


def test_envelope_lines(mervane_bin, offline_env):
    stdin = b"".join(line + b"\n" for line, _ in ENVELOPE_CASES)
    stdin += b'{"id":"last","method":"ping"}'  # no "\n": dropped
    code, out, err = run(mervane_bin, offline_env, stdin)
    assert code == 0
    expected = [r for _, r in ENVELOPE_CASES if r is not None]
    assert replies(out) == expected
    bad = sum(1 for _, r in ENVELOPE_CASES if r is None)
    assert err.count("[mervane] invalid json: ") == bad
    assert err.rstrip("\n").endswith("[mervane] stdin closed, exiting")


def test_escapes_are_written_as_go_does(mervane_bin, offline_env):
    code, out, _ = run(mervane_bin, offline_env,
                       b'{"id":"<a&b>\\u2028/\\ud800","method":"ping"}\n')
    assert code == 0
    assert out == b'{"id":"\\u003ca\\u0026b\\u003e\\u2028/\xef\xbf\xbd","result":{"pong":"ok"}}\n'


def test_every_method_for_an_unknown_account(mervane_bin, offline_env):
    reqs = [
        ("list_chats", {"identifier": "+1"}),
        ("list_groups", {"identifier": "+1"}),
        ("fetch_messages", {"identifier": "+1", "chat_jid": "x@s.whatsapp.net"}),
        ("resolve_lids", {"identifier": "+1", "lids": ["1@lid"]}),
        ("get_profile_picture", {"identifier": "+1", "jid": "1@s.whatsapp.net"}),
    ]
    stdin = b"".join(
        json.dumps({"id": str(i), "method": m, "params": p}).encode() + b"\n"
        for i, (m, p) in enumerate(reqs))
    stdin += b'{"id":"p","method":"pair_poll","params":{"flowId":"nope"}}\n'
    stdin += b'{"id":"q","method":"pair_poll"}\n'
    stdin += b'{"id":"r","method":"pair_poll","params":{"flowId":5}}\n'
    stdin += b'{"id":"s","method":"fetch_messages","params":{"limit":2.5}}\n'
    stdin += b'{"id":"t","method":"list_chats","params":[]}\n'
    code, out, _ = run(mervane_bin, offline_env, stdin)
    assert code == 0
    got = replies(out)
    for i in range(len(reqs)):
        assert got[i] == {"id": str(i), "error": {"message": "account not connected: +1"}}
    not_found = {"message": "flow_not_found_or_expired", "status": "error"}
    assert got[5] == {"id": "p", "result": not_found}
    assert got[6] == {"id": "q", "result": not_found}
    for r in got[7:]:
        assert set(r) == {"id", "error"} and r["error"]["message"]


def test_restore_without_paired_device_and_offline_version(mervane_bin, offline_env):
    wa = os.path.join(offline_env["TIRVO_DATA_DIR"], "whatsapp")
    os.makedirs(wa)
    store = os.path.join(wa, "+1.db")
    open(store, "wb").close()
    for _ in range(2):  # the same at every start; the file stays
        start = time.monotonic()
        code, out, err = run(mervane_bin, offline_env,
                             b'{"id":"1","method":"list_chats","params":{"identifier":"+1"}}\n')
        assert code == 0
        assert time.monotonic() - start < 30
        assert f"[mervane] restore failed for an account: no paired device in {store}\n" in err
        assert "[mervane] GetLatestVersion failed (" in err
        assert "), keeping bundled 2.3000." in err
        assert replies(out) == [{"id": "1", "error": {"message": "account not connected: +1"}}]
        assert os.path.exists(store)
    assert os.stat(wa).st_mode & 0o777 == 0o700


def start(bin_, env):
    return subprocess.Popen([bin_], env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE)


def wait_reply(p):
    line = p.stdout.readline()
    assert line, "no reply"
    return json.loads(line)


def test_sigterm_while_serving(mervane_bin, offline_env):
    p = start(mervane_bin, offline_env)
    p.stdin.write(b'{"id":"1","method":"ping"}\n')
    p.stdin.flush()
    assert wait_reply(p)["id"] == "1"
    p.send_signal(signal.SIGTERM)
    assert p.wait(timeout=TIMEOUT) == 0
    err = p.stderr.read().decode()
    assert "[mervane] signal received, shutting down\n" in err
    assert "stdin closed" not in err


def test_closed_stdout_ends_with_sigpipe(mervane_bin, offline_env):
    p = start(mervane_bin, offline_env)
    p.stdout.close()
    p.stdin.write(b'{"id":"1","method":"ping"}\n')
    p.stdin.flush()
    assert p.wait(timeout=TIMEOUT) == -signal.SIGPIPE


def test_pair_start_offline_never_hangs(mervane_bin, offline_env):
    p = start(mervane_bin, offline_env)
    p.stdin.write(b'{"id":"1","method":"pair_start","params":[1]}\n')
    p.stdin.flush()
    r = wait_reply(p)
    wa = os.path.join(offline_env["TIRVO_DATA_DIR"], "whatsapp")
    if "error" in r:
        assert r["error"]["message"].startswith("pair_start: ")
    else:
        flow = r["result"]["flowId"]
        p.stdin.write(json.dumps({"id": "2", "method": "pair_poll",
                                  "params": {"flowId": flow}}).encode() + b"\n")
        p.stdin.write(json.dumps({"id": "3", "method": "pair_cancel",
                                  "params": {"flowId": flow}}).encode() + b"\n")
        p.stdin.flush()
        poll = wait_reply(p)
        assert poll["result"]["status"] in ("pending", "error")
        assert wait_reply(p) == {"id": "3"}
    p.stdin.close()
    assert p.wait(timeout=TIMEOUT) == 0
    assert not [n for n in os.listdir(wa) if n.startswith("pairing-")]
