"""End of input, a host that stops reading, end signals and a kill, for the real recorder: idle,
and during a recording."""
import fcntl
import json
import os
import pathlib
import signal
import struct
import subprocess
import termios
import threading
import time
import wave

import pytest

from pendrel_pipes import MALFORMED, TIMEOUT, request
from pulse_server import pulse_available
from recording_helpers import Pulse


def test_end_of_input_when_idle_writes_nothing_and_exits_0(run_pendrel):
    run = run_pendrel(b"")
    assert run.code == 0
    assert run.stdout == b""
    assert not run.malformed


def test_an_end_signal_when_idle_exits_0_with_nothing_more_written(pendrel_bin):
    p = subprocess.Popen([pendrel_bin], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                         stderr=subprocess.DEVNULL)
    p.stdin.write(request("c", "cancel", {"recordingId": 1}) + b"\n")
    p.stdin.flush()
    assert json.loads(p.stdout.readline()) == {"id": "c", "result": {}}  # past start-up
    p.send_signal(signal.SIGTERM)
    assert p.wait(timeout=TIMEOUT) == 0
    assert p.stdout.read() == b""
    p.stdin.close()


def test_stdout_closed_early_is_not_fatal(pendrel_bin, tmp_path):
    # With stdout's reader gone every reply write fails; the loop must go on (the malformed line
    # after the replies is still logged) and the exit status stays 0. Python restores SIGPIPE's
    # default action in the child, so a program that did not ignore it would die here.
    err_path = tmp_path / "stderr"
    with open(err_path, "wb") as err:
        p = subprocess.Popen([pendrel_bin], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                             stderr=err)
        p.stdout.close()
        lines = [request(f"r{i}", "cancel", {"recordingId": i}) for i in range(200)]
        lines.append(b"after the replies")
        p.stdin.write(b"\n".join(lines) + b"\n")
        p.stdin.close()
        code = p.wait(timeout=TIMEOUT)
    assert code == 0
    assert MALFORMED + b"after the replies" in err_path.read_bytes().split(b"\n")


# End of input during a recording, with the real recorder on a private PulseAudio server and an X
# display (system audio needs one).


@pytest.fixture
def recording_env(x_display):
    if not pulse_available():
        pytest.skip("needs pulseaudio and pactl")
    pulse = Pulse()
    yield dict(pulse.env, DISPLAY=x_display)
    pulse.stop()


def start_recording(bin_, env, out_dir, nonblocking_stdout=False):
    """A recorder with recording 7 active in out_dir for a second; stderr goes to
    out_dir/stderr."""
    p, _ = launch_recording(bin_, env, out_dir, nonblocking_stdout)
    time.sleep(1)  # some audio in the file
    return p


def launch_recording(bin_, env, out_dir, nonblocking_stdout=False):
    """A recorder whose recording 7 in out_dir has just started, and the time.monotonic() of its
    start reply; stderr goes to out_dir/stderr. With nonblocking_stdout, the recorder's end of its
    stdout pipe is non-blocking."""
    err = open(out_dir / "stderr", "wb")
    out_r, out_w = os.pipe()
    os.set_blocking(out_w, not nonblocking_stdout)
    p = subprocess.Popen([bin_], env=env, stdin=subprocess.PIPE, stdout=out_w, stderr=err)
    os.close(out_w)
    p.stdout = open(out_r, "rb")
    err.close()
    p.stdin.write(request("s", "start", {"recordingId": 7, "outDir": str(out_dir)}) + b"\n")
    p.stdin.flush()
    line = json.loads(p.stdout.readline())
    while "id" not in line:  # event lines may come first
        line = json.loads(p.stdout.readline())
    assert line == {"id": "s", "result": {}}
    return p, time.monotonic()


def check_finalised(out_dir):
    wav = (out_dir / "capture.wav").read_bytes()
    riff_size, = struct.unpack_from("<I", wav, 4)
    data_size, = struct.unpack_from("<I", wav, 40)
    assert data_size > 0 and len(wav) == 44 + data_size and riff_size == data_size + 36
    log = (out_dir / "stderr").read_bytes().split(b"\n")
    stopped = [l for l in log if l.startswith(b"pendrel: recording 7 stopped: ")]
    assert len(stopped) == 1, log
    assert stopped[0].endswith(b", %d bytes" % len(wav))


def test_end_of_input_during_a_recording_finalises_it_without_a_reply(pendrel_bin, recording_env,
                                                                     tmp_path):
    p = start_recording(pendrel_bin, recording_env, tmp_path)
    p.stdin.close()
    assert p.wait(timeout=TIMEOUT) == 0
    rest = [json.loads(line) for line in p.stdout.read().splitlines()]
    assert [line for line in rest if "id" in line] == []  # no reply to the stop at the end
    check_finalised(tmp_path)


def test_a_host_that_stopped_reading_still_gets_its_file_finalised(pendrel_bin, recording_env,
                                                                     tmp_path):
    p = start_recording(pendrel_bin, recording_env, tmp_path)
    p.stdout.close()
    p.stdin.write(request("st", "status", {"recordingId": 7}) + b"\n")  # its reply cannot go out
    p.stdin.close()
    assert p.wait(timeout=TIMEOUT) == 0
    check_finalised(tmp_path)


# End signals and a kill during a recording.


@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGINT, signal.SIGHUP],
                         ids=lambda s: s.name)
def test_an_end_signal_during_a_recording_finalises_it_and_exits_0(pendrel_bin, recording_env,
                                                                    tmp_path, sig):
    p, started = launch_recording(pendrel_bin, recording_env, tmp_path)
    time.sleep(3)
    p.send_signal(sig)
    recorded = time.monotonic() - started
    assert p.wait(timeout=TIMEOUT) == 0
    rest = [json.loads(line) for line in p.stdout.read().splitlines()]
    assert [line for line in rest if "id" in line] == []  # no reply to the stop at the end
    check_finalised(tmp_path)
    soxi = subprocess.run(["soxi", "-D", str(tmp_path / "capture.wav")], capture_output=True,
                          text=True, timeout=TIMEOUT, check=True)
    assert float(soxi.stdout) == pytest.approx(recorded, abs=0.2)


def test_a_killed_recorder_leaves_a_readable_file_short_of_at_most_a_second(pendrel_bin,
                                                                          recording_env,
                                                                          tmp_path):
    p, started = launch_recording(pendrel_bin, recording_env, tmp_path)
    time.sleep(3.5)
    p.kill()
    recorded = time.monotonic() - started
    p.wait(timeout=TIMEOUT)
    path = tmp_path / "capture.wav"
    with wave.open(str(path)) as w:
        assert (w.getnchannels(), w.getsampwidth(), w.getframerate()) == (2, 2, 48000)
        seconds = w.getnframes() / 48000
    # The header lags the data by at most one second of audio; 0.2 s more for the capture's own
    # latency.
    assert seconds >= recorded - 1 - 0.2
    wav = path.read_bytes()
    data_size, = struct.unpack_from("<I", wav, 40)
    assert struct.unpack_from("<I", wav, 4)[0] == data_size + 36
    assert data_size <= len(wav) - 44


def signal_bits(status, field):
    """The signal numbers set in one mask line ("SigBlk:", "SigCgt:", "SigIgn:") of a /proc
    status file."""
    line = next(l for l in status.splitlines() if l.startswith(field))
    mask = int(line.split()[1], 16)
    return {n for n in range(1, 65) if mask >> (n - 1) & 1}


def test_only_the_signal_thread_takes_the_end_signals(pendrel_bin, recording_env, tmp_path):
    # Checked during a recording, when the sound server's client threads and the queues run: a
    # thread that left an end signal unblocked could be interrupted or killed by it. The waiting
    # thread shows them unblocked only while it waits in sigwait; no handler is installed, and
    # SIGPIPE stays ignored.
    ending = {signal.SIGTERM, signal.SIGINT, signal.SIGHUP}
    p = start_recording(pendrel_bin, recording_env, tmp_path)
    try:
        tasks = {t.name: ((t / "comm").read_text().strip(), (t / "status").read_text())
                 for t in pathlib.Path(f"/proc/{p.pid}/task").iterdir()}
        assert len(tasks) > 3
        waiters = [tid for tid, (name, _) in tasks.items() if name == "pendrel.signals"]
        assert len(waiters) == 1, tasks
        for tid, (name, status) in tasks.items():
            if tid not in waiters:
                assert ending <= signal_bits(status, "SigBlk:"), name
            assert not ending & signal_bits(status, "SigCgt:")
            assert signal.SIGPIPE in signal_bits(status, "SigIgn:")
    finally:
        p.stdin.close()
        assert p.wait(timeout=TIMEOUT) == 0


# An end signal ends the process within a couple of seconds whatever the request thread is doing:
# blocked on a reply to a host that stopped reading, or waiting for a sound server that does not
# answer (stopped with SIGSTOP) at start-up, in a "start" or in a listing during a recording. The
# recording is finalised all the same, and the reply in flight is lost.

ENDS_WITHIN = 5  # seconds from the signal to the exit; the sound server's own timeouts are longer


def ends_in_time(p, sig):
    """Sends sig and waits for the exit; kills the process if it does not end in time."""
    p.send_signal(sig)
    try:
        return p.wait(timeout=ENDS_WITHIN)
    except subprocess.TimeoutExpired:
        p.kill()
        p.wait()
        raise AssertionError(f"still running {ENDS_WITHIN} s after {sig.name}")


def unread_stdout_bytes(p):
    buffered = bytearray(4)
    fcntl.ioctl(p.stdout.fileno(), termios.FIONREAD, buffered)
    return struct.unpack("<i", buffered)[0]


def feed(p, lines):
    """Writes lines to the recorder's stdin on a thread of its own (the writes block once the
    recorder stops reading); a pipe broken by the recorder's exit ends it."""
    def write():
        try:
            for line in lines:
                p.stdin.write(line + b"\n")
            p.stdin.flush()
        except (BrokenPipeError, ValueError):
            pass
    t = threading.Thread(target=write, daemon=True)
    t.start()
    return t


# The recorder's end of stdout may be non-blocking: a reply then waits in poll, which holds the end
# signal up no more than a blocked write does.
@pytest.mark.parametrize("nonblocking_stdout", [False, True], ids=["blocking", "non-blocking"])
def test_an_end_signal_ends_a_recorder_whose_host_stopped_reading(pendrel_bin, recording_env,
                                                                  tmp_path, nonblocking_stdout):
    p = start_recording(pendrel_bin, recording_env, tmp_path, nonblocking_stdout)
    feed(p, [request(f"q{i}", "status", {"recordingId": 7}) for i in range(1500)])
    deadline = time.monotonic() + 20
    while unread_stdout_bytes(p) < 60000:  # the 64 KiB pipe is full: a reply write blocks
        assert time.monotonic() < deadline, unread_stdout_bytes(p)
        time.sleep(0.05)
    time.sleep(1)
    assert ends_in_time(p, signal.SIGTERM) == 0
    check_finalised(tmp_path)


@pytest.fixture
def stoppable_pulse(x_display):
    """A private sound server that a test may stop with SIGSTOP; it is continued before it is
    stopped for good."""
    if not pulse_available():
        pytest.skip("needs pulseaudio and pactl")
    pulse = Pulse()
    pulse.display_env = dict(pulse.env, DISPLAY=x_display)
    yield pulse
    os.kill(pulse.pid, signal.SIGCONT)
    pulse.stop()


def test_an_end_signal_ends_a_start_that_waits_for_a_stopped_sound_server(pendrel_bin,
                                                                         stoppable_pulse,
                                                                         tmp_path):
    err = open(tmp_path / "stderr", "wb")
    p = subprocess.Popen([pendrel_bin], env=stoppable_pulse.display_env, stdin=subprocess.PIPE,
                         stdout=subprocess.PIPE, stderr=err)
    err.close()
    p.stdin.write(request("c", "cancel", {"recordingId": 1}) + b"\n")
    p.stdin.flush()
    assert json.loads(p.stdout.readline()) == {"id": "c", "result": {}}  # past start-up
    os.kill(stoppable_pulse.pid, signal.SIGSTOP)
    p.stdin.write(request("s", "start", {"recordingId": 7, "outDir": str(tmp_path)}) + b"\n")
    p.stdin.flush()
    time.sleep(1.5)
    assert ends_in_time(p, signal.SIGHUP) == 0
    assert p.stdout.read() == b""  # the start got no reply
    path = tmp_path / "capture.wav"
    if path.exists():  # the start got as far as the file: it holds only what its header counts
        wav = path.read_bytes()
        assert len(wav) == 44 + struct.unpack_from("<I", wav, 40)[0]


@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGINT], ids=lambda s: s.name)
def test_an_end_signal_ends_a_start_up_that_waits_for_a_stopped_sound_server(pendrel_bin,
                                                                           stoppable_pulse, sig):
    os.kill(stoppable_pulse.pid, signal.SIGSTOP)
    p = subprocess.Popen([pendrel_bin], env=stoppable_pulse.display_env, stdin=subprocess.PIPE,
                         stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    time.sleep(1)  # connecting to the sound server
    assert ends_in_time(p, sig) == 0
    assert p.stdout.read() == b""
    p.stdin.close()


def test_an_end_signal_ends_a_listing_that_waits_for_a_stopped_sound_server(pendrel_bin,
                                                                           stoppable_pulse,
                                                                           tmp_path):
    p = start_recording(pendrel_bin, stoppable_pulse.display_env, tmp_path)
    os.kill(stoppable_pulse.pid, signal.SIGSTOP)
    p.stdin.write(request("d", "inputDevices") + b"\n")
    p.stdin.flush()
    time.sleep(1.5)
    assert ends_in_time(p, signal.SIGINT) == 0
    assert [json.loads(line) for line in p.stdout.read().splitlines()
            if b'"id"' in line] == []  # the listing's reply is lost with the process
    check_finalised(tmp_path)


@pytest.mark.parametrize("method", ["stop", "cancel"])
def test_an_end_signal_during_a_stop_or_cancel_that_waits_for_the_stream(pendrel_sim_bin,
                                                                         tmp_path, method):
    # The simulated capture stream never completes its stop, so the request waits its 5 s for it;
    # the signal does not wait with it, and still leaves what the request would have left: the
    # stopped file finalised with its one stop line, the cancelled one removed.
    script = tmp_path / "script.json"
    script.write_text(json.dumps({"windows": {"displays": [{"id": 1, "frame": [0, 0, 1280, 800]}]},
                                  "capture": {"stopHangs": True}}))
    out = tmp_path / "out"
    out.mkdir()
    err = open(tmp_path / "stderr", "wb")
    p = subprocess.Popen([pendrel_sim_bin], env=dict(os.environ, PENDREL_SIM_SCRIPT=str(script)),
                         stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=err)
    err.close()
    p.stdin.write(request("s", "start", {"recordingId": 7, "outDir": str(out)}) + b"\n")
    p.stdin.flush()
    assert json.loads(p.stdout.readline()) == {"id": "s", "result": {}}
    p.stdin.write(request("t", method, {"recordingId": 7}) + b"\n")
    p.stdin.flush()
    time.sleep(1)
    assert ends_in_time(p, signal.SIGTERM) == 0
    assert p.stdout.read() == b""
    stopped = [l for l in (tmp_path / "stderr").read_bytes().split(b"\n") if b" stopped: " in l]
    if method == "stop":
        assert stopped == [b"pendrel: recording 7 stopped: 0 mic channel(s) [], 0ms, 44 bytes"]
        wav = (out / "capture.wav").read_bytes()
        assert (len(wav), struct.unpack_from("<I", wav, 4)[0]) == (44, 36)
    else:
        assert stopped == []
        assert not (out / "capture.wav").exists()
