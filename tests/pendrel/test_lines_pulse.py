"""Reply and event lines of the real recorder against a private PulseAudio server: event lines
written while large replies are being written never split or join a line, and a platform string
that is not UTF-8 still gives its reply, with U+FFFD in place of the bad bytes."""
import json
import os
import shutil
import subprocess
import threading
import time

import pytest

from pulse_server import PulseServer, pulse_available

pytestmark = pytest.mark.skipif(not pulse_available(), reason="needs pulseaudio and pactl")


@pytest.fixture
def pulse():
    server = PulseServer().start()
    yield server
    server.stop()
    server.remove()


def test_event_lines_never_split_or_join_reply_lines(pendrel_bin, pulse):
    # Reply lines of 64 KiB take many writes to a pipe that the test drains slowly, so the
    # recorder often sits inside a reply's write when the monitor wants to write an event. Events
    # come from clients that join and leave the server every 0.2 s.
    count, name_len = 300, 64 * 1024
    p = subprocess.Popen([pendrel_bin], env=pulse.env, stdin=subprocess.PIPE,
                         stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    done = threading.Event()

    def feed():
        for i in range(count):
            method = "m%d-" % i + "x" * name_len
            p.stdin.write(json.dumps({"id": f"r{i}", "method": method}).encode() + b"\n")
        p.stdin.flush()
        # Keep the input open until the replies are read, so events keep coming meanwhile.
        done.wait(timeout=120)
        p.stdin.close()

    def churn():
        while not done.is_set():
            pulse.spawn("pactl", "info").wait()
            time.sleep(0.2)

    threads = [threading.Thread(target=feed), threading.Thread(target=churn)]
    for t in threads:
        t.start()
    chunks = []
    replies_seen = 0
    events_seen = 0
    fd = p.stdout.fileno()
    try:
        while True:
            chunk = os.read(fd, 8192)
            if not chunk:
                break
            chunks.append(chunk)
            if replies_seen < count:
                replies_seen += chunk.count(b'"id":')
                events_seen += chunk.count(b"audioProcessesChanged")
                # A slow reader: about 4 MB/s. On a loaded machine the churn's events may lag
                # behind the replies, so until a few have come it also pauses now and then, with
                # the recorder inside a reply's write, for the monitor to queue one.
                time.sleep(0.2 if events_seen < 6 and len(chunks) % 64 == 0 else 0.002)
            if replies_seen >= count and not done.is_set():
                time.sleep(1)  # one more event after the last reply, then end of input
                done.set()
    finally:
        done.set()
        for t in threads:
            t.join(timeout=60)
    assert p.wait(timeout=60) == 0

    lines = b"".join(chunks).split(b"\n")
    assert lines[-1] == b""
    kinds = []
    replies = []
    for raw in lines[:-1]:
        obj = json.loads(raw)  # a split or joined line would not parse
        if "id" in obj:
            replies.append(obj)
            kinds.append("r")
        else:
            assert obj == {"method": "event", "params": {"event": "audioProcessesChanged"}}
            kinds.append("e")
    assert [r["id"] for r in replies] == [f"r{i}" for i in range(count)]
    for i, r in enumerate(replies):
        assert r["error"]["message"] == "unknown method: m%d-" % i + "x" * name_len
    # The test only means something when events fell between replies.
    between = "".join(kinds).strip("e").count("e")
    assert between >= 3, "".join(kinds)


def test_a_process_name_that_is_not_utf8_is_sent_with_replacement_characters(
        pendrel_bin, pulse, tmp_path):
    # The listing names a client by its executable's file name, read from /proc as bytes.
    odd = os.path.join(os.fsencode(tmp_path), b"rec\xffder")
    shutil.copy(shutil.which("pacat"), odd)
    # Its own names for the server are given, since pacat refuses to derive them from this one.
    client = subprocess.Popen([odd, "--record", "--raw", "--device=fakemic", "--client-name=odd",
                               "--stream-name=mic"], env=pulse.env,
                              stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL)
    try:
        deadline = time.monotonic() + 20
        while True:
            run = subprocess.run([pendrel_bin], env=pulse.env, capture_output=True, timeout=60,
                                 input=b'{"id":"p","method":"audioProcesses"}\n')
            assert run.returncode == 0
            line = [raw for raw in run.stdout.split(b"\n") if raw.startswith(b'{"') and
                    b'"id":"p"' in raw]
            assert len(line) == 1, run.stdout
            entries = [e for e in json.loads(line[0])["result"]["processes"]
                       if e["pid"] == client.pid]
            if entries or time.monotonic() > deadline:
                break
            time.sleep(0.2)
        assert entries, "the client never showed up"
        texts = [v for v in entries[0].values() if isinstance(v, str)]
        assert "rec\ufffdder" in texts, entries
        assert "rec\ufffdder".encode() in line[0]
    finally:
        client.terminate()
        client.wait()
