"""Where "start" of `pendrel_sim` puts its file: a "capture.wav" that is already there, host paths
the system cannot take as they are, and a request line too deep to parse during a recording."""
import json
import os
import socket
import stat
import struct

import pytest

from pendrel_pipes import request, run_lines

DISPLAY = {"windows": {"displays": [{"id": 1, "frame": [0, 0, 1280, 800]}]}}
STOP = request("t", "stop", {"recordingId": 7})


def run_sim(bin_, tmp_path, lines, timeout=60, cwd=None):
    path = tmp_path / "script.json"
    path.write_text(json.dumps(DISPLAY))
    env = dict(os.environ, PENDREL_SIM_SCRIPT=str(path))
    return run_lines(bin_, b"".join(line + b"\n" for line in lines), env=env, timeout=timeout,
                     cwd=cwd)


def header_sizes(path):
    data = path.read_bytes()
    return len(data), struct.unpack_from("<I", data, 4)[0], struct.unpack_from("<I", data, 40)[0]


def start(out_dir):
    return request("s", "start", {"recordingId": 7, "outDir": str(out_dir)})


def make_fifo(path):
    os.mkfifo(path)


def make_socket(path):
    s = socket.socket(socket.AF_UNIX)
    s.bind(str(path))
    s.close()  # the socket file stays


def make_device(path):
    try:
        os.mknod(path, stat.S_IFCHR | 0o666, os.makedev(1, 3))  # as /dev/null
    except PermissionError:
        pytest.skip("creating a device file needs privileges")


@pytest.mark.parametrize("make, kind", [
    (make_fifo, stat.S_ISFIFO), (make_socket, stat.S_ISSOCK), (make_device, stat.S_ISCHR),
    (os.mkdir, stat.S_ISDIR),
])
def test_a_capture_wav_that_is_no_plain_file_fails_the_start_at_once(pendrel_sim_bin, tmp_path,
                                                                    make, kind):
    out = tmp_path / "out"
    out.mkdir()
    path = out / "capture.wav"
    make(path)
    # A FIFO without a reader used to block the request thread for good.
    run = run_sim(pendrel_sim_bin, tmp_path, [start(out), STOP], timeout=20)
    assert run.code == 0
    assert run.reply("s")["error"]["message"] == \
        f"microphone unavailable: cannot open {path} for writing"
    assert run.reply("t")["error"]["message"] == "recording 7 is not active"
    assert kind(os.lstat(path).st_mode)


@pytest.mark.parametrize("existing", ["file", "link to a file", "dangling link"])
def test_an_existing_file_or_link_is_replaced_never_followed(pendrel_sim_bin, tmp_path, existing):
    out = tmp_path / "out"
    out.mkdir()
    path = out / "capture.wav"
    document = tmp_path / "document.txt"
    if existing == "file":
        path.write_bytes(b"an older recording")
    elif existing == "link to a file":
        document.write_bytes(b"precious")
        path.symlink_to(document)
    else:
        path.symlink_to(document)
    run = run_sim(pendrel_sim_bin, tmp_path, [start(out), STOP])
    assert run.code == 0
    assert run.reply("t")["result"]["path"] == str(path)
    assert stat.S_ISREG(os.lstat(path).st_mode)
    assert header_sizes(path) == (44, 36, 0)
    if existing == "link to a file":
        assert document.read_bytes() == b"precious"
    else:
        assert not document.exists()


def test_a_linked_directory_is_followed(pendrel_sim_bin, tmp_path):
    (tmp_path / "real").mkdir()
    (tmp_path / "out").symlink_to(tmp_path / "real")
    run = run_sim(pendrel_sim_bin, tmp_path, [start(tmp_path / "out"), STOP])
    assert run.reply("t")["result"]["path"] == str(tmp_path / "out" / "capture.wav")
    assert header_sizes(tmp_path / "real" / "capture.wav") == (44, 36, 0)


def test_a_nul_byte_in_outdir_is_refused_before_any_file_is_touched(pendrel_sim_bin, tmp_path):
    victim = tmp_path / "victim"
    victim.write_bytes(b"precious")
    run = run_sim(pendrel_sim_bin, tmp_path, [
        request("s", "start", {"recordingId": 7, "outDir": f"{victim}\0/x"}), STOP])
    assert run.reply("s")["error"]["message"] == "outDir contains a NUL byte"
    assert run.reply("t")["error"]["message"] == "recording 7 is not active"
    assert victim.read_bytes() == b"precious"


def test_an_empty_outdir_is_the_working_directory(pendrel_sim_bin, tmp_path):
    out = tmp_path / "out"
    out.mkdir()
    run = run_sim(pendrel_sim_bin, tmp_path, [
        request("s", "start", {"recordingId": 7, "outDir": ""}), STOP], cwd=out)
    assert run.reply("t")["result"]["path"] == str(out / "capture.wav")
    assert header_sizes(out / "capture.wav") == (44, 36, 0)


def test_a_line_too_deep_to_parse_during_a_recording(pendrel_sim_bin, tmp_path):
    out = tmp_path / "out"
    out.mkdir()
    d = 100000
    deep = b'{"id":"d","method":"status","params":{"x":' + b"[" * d + b"]" * d + b"}}"
    run = run_sim(pendrel_sim_bin, tmp_path, [
        start(out), deep, request("u", "status", {"recordingId": 7}), STOP])
    assert run.code == 0
    assert run.malformed == [deep]
    assert [r["id"] for r in run.replies] == ["s", "u", "t"]
    assert run.reply("u")["result"]["elapsedMs"] >= 0
    assert "result" in run.reply("t")
