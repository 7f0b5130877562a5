"""Recording with the real recorder against a private PulseAudio server and X display: the system
audio is the default sink's monitor (a null sink "sysout" into which the tests play tones), the
microphone a sine source ("fakemic", 440 Hz at 44.1 kHz, which delivers in 2-second bursts)."""
import os
import subprocess
import time

import pytest

from recording_helpers import (Pulse, Session, Wav, amplitude, frequency, rms, tones,
                               windows, write_tone)


@pytest.fixture
def pulse():
    p = Pulse()
    yield p
    p.stop()


@pytest.fixture(scope="session")
def tone_files(tmp_path_factory):
    folder = tmp_path_factory.mktemp("tones")
    return {f: write_tone(folder / f"{f}.wav", f, 30) for f in (600, 1000)}


@pytest.fixture
def session(pulse, x_display, built):
    """A recorder on this test's sound server; its exit status is checked at the end."""
    env = dict(pulse.env, DISPLAY=x_display)
    s = Session(built("pendrel"), env)
    yield s
    assert s.close() == 0


def start(session, out_dir, recording_id=1, **params):
    return session.reply("start", dict(recordingId=recording_id, outDir=str(out_dir), **params))


def check_file_matches(reply, path):
    """The stop reply, the header and the file agree."""
    wav = Wav(path)
    assert reply["path"] == str(path)
    assert reply["size_bytes"] == wav.size == 44 + wav.data_size
    assert wav.riff_size == wav.data_size + 36
    assert wav.rate == 48000 and wav.bits == 16
    assert wav.block == 2 * wav.channels and wav.byte_rate == 48000 * wav.block
    assert reply["duration_ms"] == int(wav.frames / 48000 * 1000) or wav.frames == 0
    return wav


def test_records_the_played_tone_and_the_microphone(session, pulse, tone_files, tmp_path):
    player = pulse.play(tone_files[1000], "sysout")
    time.sleep(0.3)
    assert start(session, tmp_path)["result"] == {}
    session.wait_log("pendrel: recording 1 active mics: Sine source at 440 Hz [fakemic] -> ch1")
    levels = []
    for _ in range(8):
        time.sleep(0.5)
        levels.append(session.request("status", {"recordingId": 1}))
    pulse.stop_player(player)
    reply = session.request("stop", {"recordingId": 1})
    wav = check_file_matches(reply, tmp_path / "capture.wav")

    assert wav.channels == 2
    assert 3500 <= reply["duration_ms"] <= 6000
    assert reply["system_channel"] == 0
    [mic] = reply["mic_channels"]
    assert (mic["uid"], mic["name"], mic["channel"]) == ("fakemic", "Sine source at 440 Hz", 1)
    # The server's own resampling of the source can overshoot a little (0.515 seen under load).
    assert mic["buffers"] > 0 and abs(mic["peak"] - 0.5) < 0.03
    # A tone of amplitude 0.5 has an RMS of 0.354 (-9 dBFS): level (60 - 9) / 57 = 0.89.
    assert any(abs(s["levelSystem"] - 0.894) < 0.02 for s in levels), levels
    assert any(abs(s["levelMic"] - 0.894) < 0.02 for s in levels), levels
    assert all(s["elapsedMs"] > 0 and s["micStalledMs"] >= 0 for s in levels)
    # The middle second: the played tone on channel 0, the microphone's on channel 1, each at its
    # own pitch (a wrong rate, a swap or a missing resampling would show here).
    assert frequency(wav.window(0, 1, 2)) == pytest.approx(1000, rel=0.01)
    assert frequency(wav.window(1, 1, 2)) == pytest.approx(440, rel=0.01)
    assert rms(wav.window(0, 1, 2)) == pytest.approx(0.354, abs=0.01)
    soxi = subprocess.run(["soxi", str(tmp_path / "capture.wav")], capture_output=True,
                          text=True, check=True).stdout
    assert "Channels       : 2" in soxi and "Sample Rate    : 48000" in soxi
    assert session.wait_log("pendrel: recording 1 stopped: 1 mic channel(s) [ch1=Sine source at "
                            "440 Hz buffers=")


def test_cancel_leaves_no_file(session, tmp_path):
    assert start(session, tmp_path, 4)["result"] == {}
    time.sleep(0.5)
    assert session.request("cancel", {"recordingId": 4}) == {}
    assert not (tmp_path / "capture.wav").exists()
    assert session.reply("stop", {"recordingId": 4})["error"]["message"] == \
        "recording 4 is not active"
    assert not any("stopped" in l for l in session.log())


# "cancel" removes the file its recording created, in the folder it was created in, and only while
# that folder's "capture.wav" is still that file. Each case moves things during the recording
# and gives the files that must be gone and those that must still hold what they held.

USERS = b"RIFF the user's own take"


def repoint_the_link(tmp_path):
    """outDir is a link ("current session") re-pointed to a folder with a finished take."""
    (tmp_path / "other").mkdir()
    (tmp_path / "other" / "capture.wav").write_bytes(USERS)
    (tmp_path / "next").symlink_to(tmp_path / "other")
    os.replace(tmp_path / "next", tmp_path / "out")
    return [tmp_path / "session" / "capture.wav"], [tmp_path / "other" / "capture.wav"]


def rename_the_folder_and_put_a_new_one(tmp_path):
    os.rename(tmp_path / "session", tmp_path / "moved")
    (tmp_path / "session").mkdir()
    (tmp_path / "session" / "capture.wav").write_bytes(USERS)
    return [tmp_path / "moved" / "capture.wav"], [tmp_path / "session" / "capture.wav"]


def replace_the_file_in_its_folder(tmp_path):
    os.rename(tmp_path / "session" / "capture.wav", tmp_path / "session" / "kept.wav")
    (tmp_path / "session" / "capture.wav").write_bytes(USERS)
    return [], [tmp_path / "session" / "capture.wav"]


@pytest.mark.parametrize("move, logged", [
    (repoint_the_link, False),
    (rename_the_folder_and_put_a_new_one, False),
    (replace_the_file_in_its_folder, True),
], ids=lambda v: v.__name__ if callable(v) else "")
def test_cancel_removes_only_the_file_its_recording_created(session, tmp_path, move, logged):
    (tmp_path / "session").mkdir()
    (tmp_path / "out").symlink_to(tmp_path / "session")
    assert start(session, tmp_path / "out", 4)["result"] == {}
    time.sleep(0.5)
    gone, kept = move(tmp_path)
    assert session.request("cancel", {"recordingId": 4}) == {}
    for path in gone:
        assert not path.exists(), path
    for path in kept:
        assert path.read_bytes() == USERS, path
    # stderr is read on a thread of its own: give a line on its way a moment to arrive.
    session.wait_for_log("cancelled", timeout=30 if logged else 1)
    lines = [l for l in session.log() if "cancelled" in l]
    assert lines == ([f"pendrel: recording 4 cancelled: {tmp_path}/out/capture.wav is no longer "
                      "its file; nothing removed"] if logged else [])
    if not logged:
        assert sorted(p.name for p in tmp_path.rglob("*.wav")) == ["capture.wav"]


def test_a_line_too_deep_to_parse_leaves_the_recording_running(session, tmp_path):
    assert start(session, tmp_path)["result"] == {}
    time.sleep(1)
    d = 100000
    session.proc.stdin.write(b'{"id":"d","method":"status","params":{"x":' + b"[" * d +
                             b"]" * d + b"}}\n")
    assert session.request("status", {"recordingId": 1})["elapsedMs"] > 0
    assert session.wait_log('pendrel: malformed request: {"id":"d"')
    time.sleep(0.5)
    wav = check_file_matches(session.request("stop", {"recordingId": 1}),
                             tmp_path / "capture.wav")
    assert wav.frames >= 48000

def test_switches_the_microphone_and_never_takes_another_source(session, pulse, tmp_path):
    module = pulse.load("module-sine-source", "source_name=mic880", "rate=48000",
                        "frequency=880")
    assert start(session, tmp_path, deviceUID="fakemic")["result"] == {}
    time.sleep(1.5)
    assert session.request("setInputDevice", {"recordingId": 1, "deviceUID": "mic880"}) == {}
    session.wait_log("pendrel: recording 1 switched mic -> Sine source at 880 Hz [mic880]")
    time.sleep(2.5)
    # The new microphone goes away: its stream must not move to the default source (fakemic).
    pulse.unload(module)
    time.sleep(4.5)
    stalled = session.request("status", {"recordingId": 1})["micStalledMs"]
    assert stalled >= 3000
    reply = session.request("stop", {"recordingId": 1})
    wav = check_file_matches(reply, tmp_path / "capture.wav")
    [mic] = reply["mic_channels"]
    assert (mic["uid"], mic["channel"]) == ("mic880", 1)
    heard = [t for t in tones(wav.channel[1]) if t]
    assert heard[0] == 440 and 880 in heard
    assert heard[-1] == 880
    # Once the switch's overlap has drained, only the new microphone is heard, then silence.
    last440 = max(i for i, t in enumerate(heard) if t == 440)
    assert all(t == 880 for t in heard[last440 + 2:])
    assert rms(wav.window(1, wav.frames / 48000 - 1.5, wav.frames / 48000)) < 0.001


def test_system_audio_follows_the_default_sink(session, pulse, tone_files, tmp_path):
    second = pulse.load("module-null-sink", "sink_name=sysout2", "rate=48000", "channels=2")
    keeper = pulse.keep("sysout2.monitor")
    pulse.play(tone_files[1000], "sysout")
    assert start(session, tmp_path)["result"] == {}
    time.sleep(1.5)
    # Another default sink: the recording moves to its monitor.
    player600 = pulse.play(tone_files[600], "sysout2")
    time.sleep(0.5)
    pulse.pactl("set-default-sink", "sysout2")
    time.sleep(2)
    # The default sink goes away while another remains: the server falls back to it, and so does
    # the recording.
    pulse.stop_player(player600)
    pulse.stop_player(keeper)
    pulse.unload(second)
    time.sleep(2)
    reply = session.request("stop", {"recordingId": 1})
    wav = check_file_matches(reply, tmp_path / "capture.wav")
    # The 600 Hz tone is heard only while sysout2 was the default; the microphone never.
    has600 = [amplitude(w, 600) > 0.2 for w in windows(wav.channel[0])]
    assert not any(amplitude(w, 440) > 0.05 for w in windows(wav.channel[0]))
    first = has600.index(True)
    last = len(has600) - 1 - has600[::-1].index(True)
    assert first >= 4 and len(has600) - 1 - last >= 4, has600
    assert all(has600[first + 1:last]), has600
    # Before and after, sysout's 1 kHz.
    assert all(amplitude(w, 1000) > 0.2 for w in windows(wav.channel[0])[:first - 1])
    assert all(amplitude(w, 1000) > 0.2 for w in windows(wav.channel[0])[last + 2:])
    assert not any("SCStream stopped" in l for l in session.log())


def test_the_only_sink_going_away_stops_the_system_audio(session, pulse, tone_files, tmp_path):
    sink_module = pulse.module_of("sink_name=sysout")
    assert start(session, tmp_path)["result"] == {}
    time.sleep(1)
    pulse.unload(sink_module)
    session.wait_log("pendrel: SCStream stopped: Entity killed")
    time.sleep(0.5)
    assert session.request("status", {"recordingId": 1})["elapsedMs"] > 0  # still active
    reply = session.request("stop", {"recordingId": 1})
    check_file_matches(reply, tmp_path / "capture.wav")


def test_the_server_going_away_still_gives_a_whole_file(session, pulse, tmp_path):
    assert start(session, tmp_path)["result"] == {}
    time.sleep(1)
    pulse.crash()
    session.wait_log("pendrel: SCStream stopped: Connection terminated")
    begin = time.monotonic()
    reply = session.request("stop", {"recordingId": 1})
    assert time.monotonic() - begin < 5.5
    wav = check_file_matches(reply, tmp_path / "capture.wav")
    assert wav.frames > 0


def test_without_a_real_microphone_the_file_is_mono(session, pulse, tmp_path):
    pulse.unload(pulse.module_of("source_name=fakemic"))
    assert start(session, tmp_path)["result"] == {}
    session.wait_log("pendrel: recording 1 active mics: ")
    assert "pendrel: recording 1 active mics: " in session.log()
    time.sleep(0.5)
    reply = session.request("stop", {"recordingId": 1})
    assert reply["mic_channels"] == []
    assert check_file_matches(reply, tmp_path / "capture.wav").channels == 1


def test_without_a_display_there_is_no_system_audio(pulse, built, tmp_path):
    env = {k: v for k, v in pulse.env.items() if k != "DISPLAY"}
    s = Session(built("pendrel"), env)
    reply = start(s, tmp_path)
    assert s.close() == 0
    assert reply["error"]["message"] == "no display available to capture system audio"
    assert (tmp_path / "capture.wav").stat().st_size == 44

