"""End of input, a host that stops reading, end signals and a kill, for the real recorder: idle,
and during a recording."""
import json
import pathlib
import signal
import struct
import subprocess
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


def start_recording(bin_, env, out_dir):
    """A recorder with recording 7 active in out_dir for a second; stderr goes to
    out_dir/stderr."""
    p, _ = launch_recording(bin_, env, out_dir)
    time.sleep(1)  # some audio in the file
    return p


def launch_recording(bin_, env, out_dir):
    """A recorder whose recording 7 in out_dir has just started, and the time.monotonic() of its
    start reply; stderr goes to out_dir/stderr."""
    err = open(out_dir / "stderr", "wb")
    p = subprocess.Popen([bin_], env=env, stdin=subprocess.PIPE,
                         stdout=subprocess.PIPE, stderr=err)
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
