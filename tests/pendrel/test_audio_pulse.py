"""The audio-process and device listings and the "audioProcessesChanged" event of the real
recorder against a real PulseAudio server, one private server per test (null sink "sysout", sine
source "fakemic", a keeper recording sysout's monitor).

pactl, paplay and parecord are server clients: each one joining or leaving changes the process
list and so raises an event. Tests that count events keep them out of the windows they measure."""
import re
import subprocess
import time

import pytest

from pulse_server import PulseServer, Recorder, pulse_available

pytestmark = pytest.mark.skipif(not pulse_available(), reason="needs pulseaudio and pactl")

ATTACH = re.compile(r"pendrel: attached input listener to (\d+) new audio process\(es\) "
                    r"\((\d+) watched\)")


@pytest.fixture
def pulse():
    server = PulseServer().start()
    yield server
    server.stop()
    server.remove()


@pytest.fixture
def recorder(pendrel_bin, pulse):
    made = []

    def start():
        r = Recorder(pendrel_bin, pulse.env)
        made.append(r)
        assert r.wait_for_log("pendrel: process-list listener registered: yes"), r.log()
        return r

    yield start
    for r in made:
        assert r.close() == 0


@pytest.fixture
def test_client(built, pulse):
    """pulse_test_client: one client whose record and playback streams a test corks at will."""
    clients = []

    class Client:
        def __init__(self):
            self.proc = subprocess.Popen([built("pulse_test_client")], env=pulse.env,
                                         stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
            assert self.proc.stdout.readline().strip() == "ready"

        def send(self, command):
            self.proc.stdin.write(command + "\n")
            self.proc.stdin.flush()
            assert self.proc.stdout.readline().strip() == "ok"

    def start():
        c = Client()
        clients.append(c)
        return c

    yield start
    for c in clients:
        c.proc.stdin.close()
        c.proc.wait(timeout=10)


def wait_until(check, timeout=10.0, step=0.05):
    deadline = time.monotonic() + timeout
    while True:
        value = check()
        if value or time.monotonic() > deadline:
            return value
        time.sleep(step)


def by_name(processes):
    named = {}
    for p in processes:
        named.setdefault(p["name"], p)
    return named


def test_listings_while_clients_play_and_record(pulse, recorder, test_client):
    player = pulse.spawn("paplay", "--raw", "--rate=48000", "--channels=2", "--client-name=player",
                         "/dev/zero")
    mics = [pulse.spawn("parecord", "--raw", "--device=fakemic", f"--client-name=mic-{i}",
                        "/dev/null") for i in (1, 2)]
    monitor = pulse.spawn("parecord", "--raw", "--device=sysout.monitor",
                          "--client-name=monitor-rec", "/dev/null")
    corked = test_client()  # a record stream that exists but is corked
    try:
        r = recorder()
        wanted = {"player", "mic-1", "mic-2", "monitor-rec", "keeper", "pulse_test_client",
                  "pendrel"}
        processes = wait_until(
            lambda: (lambda ps: ps if wanted <= set(by_name(ps)) else None)(
                r.request("audioProcesses")["processes"]))
        assert processes, r.request("audioProcesses")
        named = by_name(processes)
        assert named["player"] == {"pid": player.pid, "name": "player", "usingMic": False,
                                   "playing": True, "inputDeviceUIDs": [], "bundleId": "pacat"}
        assert named["mic-1"] == {"pid": mics[0].pid, "name": "mic-1", "usingMic": True,
                                  "playing": False, "inputDeviceUIDs": ["fakemic"],
                                  "bundleId": "pacat"}
        for name in ("monitor-rec", "keeper", "pulse_test_client"):
            assert named[name]["usingMic"] is False, named[name]
            assert named[name]["inputDeviceUIDs"] == []
        assert named["pulse_test_client"]["bundleId"] == "pulse_test_client"
        # The recorder's own process is listed; it plays nothing and records nothing.
        assert named["pendrel"] == {"pid": r.proc.pid, "name": "pendrel", "usingMic": False,
                                    "playing": False, "inputDeviceUIDs": [],
                                    "bundleId": "pendrel"}
        assert len([p for p in processes if p["pid"] == r.proc.pid]) == 1

        # Monitors and sinks are never input devices; fakemic is PulseAudio source 0.
        assert r.request("inputDevices") == {"devices": [
            {"uid": "fakemic", "name": "Sine source at 440 Hz", "isDefault": True,
             "isRunningSomewhere": True}]}
        # Two clients on the same microphone give its UID once.
        assert r.request("callMicDevices") == {"deviceUIDs": ["fakemic"]}
    finally:
        for p in [player, monitor, *mics]:
            p.terminate()
            p.wait()


def test_default_device_and_running_state_follow_the_server(pulse, recorder):
    r = recorder()

    def devices():
        return {d["uid"]: d for d in r.request("inputDevices")["devices"]}

    assert devices()["fakemic"]["isDefault"] is True
    assert devices()["fakemic"]["isRunningSomewhere"] is False
    mic = pulse.spawn("parecord", "--raw", "--device=fakemic", "/dev/null")
    assert wait_until(lambda: devices()["fakemic"]["isRunningSomewhere"])
    mic.terminate()
    mic.wait()
    assert wait_until(lambda: not devices()["fakemic"]["isRunningSomewhere"])

    silent = pulse.pactl("load-module", "module-null-source", "source_name=silentmic",
                         "rate=48000", "channels=1").strip()
    pulse.pactl("set-default-source", "silentmic")
    assert wait_until(lambda: devices().get("silentmic", {}).get("isDefault"))
    assert devices()["fakemic"]["isDefault"] is False
    assert set(devices()) == {"fakemic", "silentmic"}

    # The default source is a monitor: there is no default input device.
    pulse.pactl("set-default-source", "sysout.monitor")
    assert wait_until(lambda: not any(d["isDefault"] for d in devices().values()))
    # Every real source gone: the server falls back to a monitor, which is no input device.
    pulse.pactl("unload-module", silent)
    pulse.pactl("unload-module", "module-sine-source")
    assert wait_until(lambda: devices() == {})
    assert r.request("callMicDevices") == {"deviceUIDs": []}


def test_a_process_using_the_mic_at_start_gives_one_event_from_the_poll(pulse, recorder):
    mic = pulse.spawn("parecord", "--raw", "--device=fakemic", "/dev/null")
    try:
        # Recording before the recorder starts: no listener sees it begin, only the poll.
        assert wait_until(lambda: pulse.record_streams("fakemic") == 1)
        r = recorder()
        # The attach line comes from start-up's first pass, which may still be running.
        attach = wait_until(lambda: [m for m in map(ATTACH.search, r.log()) if m], timeout=1.5)
        assert attach, r.log()
        # The recorder itself, the keeper and parecord at least.
        assert int(attach[0].group(1)) >= 3 and attach[0].group(1) == attach[0].group(2)
        time.sleep(max(0.0, r.started + 1.8 - time.monotonic()))
        assert r.events() == []
        time.sleep(max(0.0, r.started + 3.0 - time.monotonic()))
        events = r.events()
        assert len(events) == 1, r.log()
        assert 1.9 <= events[0] - r.started <= 2.9
        assert "pendrel: emitting event audioProcessesChanged" in r.log()
    finally:
        mic.terminate()
        mic.wait()


def test_repeated_listings_raise_no_event(pulse, recorder):
    r = recorder()
    time.sleep(0.3)
    until = time.monotonic() + 3.0  # spans a poll
    while time.monotonic() < until:
        r.request("audioProcesses")
        r.request("inputDevices")
        r.request("callMicDevices")
    time.sleep(0.3)
    assert r.events() == [], r.log()


def test_a_client_starting_and_stopping_to_record_raises_events(pulse, recorder):
    r = recorder()
    time.sleep(0.5)
    started = time.monotonic()
    mic = pulse.spawn("parecord", "--raw", "--device=fakemic", "/dev/null")
    assert wait_until(lambda: r.events(), timeout=3)
    assert 0.1 <= r.events()[0] - started <= 1.0
    time.sleep(2.5)  # the next poll sees the new input set: a second event
    before = len(r.events())
    assert before >= 2
    stopped = time.monotonic()
    mic.terminate()
    mic.wait()
    assert wait_until(lambda: len(r.events()) > before, timeout=3)
    assert 0.1 <= r.events()[before] - stopped <= 1.0


def test_recording_toggles_raise_events_and_playback_toggles_do_not(pulse, recorder, test_client):
    client = test_client()
    r = recorder()
    time.sleep(2.5)  # past the first poll, which sees nobody taking input
    assert r.events() == []
    client.send("play on")
    time.sleep(2.2)  # spans a poll
    client.send("play off")
    time.sleep(0.5)
    assert r.events() == [], r.log()
    toggled = time.monotonic()
    client.send("record on")
    assert wait_until(lambda: r.events(), timeout=3)
    assert 0.1 <= r.events()[0] - toggled <= 1.0
    time.sleep(2.5)
    count = len(r.events())
    toggled = time.monotonic()
    client.send("record off")
    assert wait_until(lambda: len(r.events()) > count, timeout=3)
    assert r.events()[count] - toggled <= 1.0


def test_losing_the_server_raises_one_event_and_a_restarted_server_is_listed_again(pulse,
                                                                                    recorder):
    mic = pulse.spawn("parecord", "--raw", "--device=fakemic", "/dev/null")
    try:
        # Recording before the recorder starts, so that the first event is the poll's: a listener's
        # event before the first poll would leave the poll's set empty, and losing the server
        # would then change nothing the poll compares.
        assert wait_until(lambda: pulse.record_streams("fakemic") == 1)
        r = recorder()
        assert wait_until(lambda: len(r.events()) == 1, timeout=4)  # the poll saw parecord
        pulse.crash()
        # The next poll (within 2 s, later on a loaded machine) finds no list: the set emptied.
        assert wait_until(lambda: len(r.events()) >= 2, timeout=6), r.log()
        time.sleep(2.2)  # and the poll after it changes nothing more
        assert len(r.events()) == 2, r.log()
        assert r.request("audioProcesses") == {"processes": []}
        assert r.request("inputDevices") == {"devices": []}

        pulse.stop()  # the keeper, which lost its server too
        pulse.start()
        own = wait_until(lambda: [p for p in r.request("audioProcesses")["processes"]
                                  if p["pid"] == r.proc.pid], timeout=20)
        assert own and own[0]["name"] == "pendrel"
        assert r.request("inputDevices")["devices"][0]["uid"] == "fakemic"
    finally:
        mic.terminate()
        mic.wait()


def test_an_early_closed_stdout_does_not_end_the_process(pendrel_bin, pulse):
    mic = pulse.spawn("parecord", "--raw", "--device=fakemic", "/dev/null")
    try:
        p = subprocess.Popen([pendrel_bin], env=pulse.env, stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        p.stdout.close()  # the host stops reading; events still come (the poll at ~2 s)
        time.sleep(0.5)
        other = pulse.spawn("parecord", "--raw", "--device=fakemic", "/dev/null")
        time.sleep(2.5)
        other.terminate()
        other.wait()
        time.sleep(0.5)
        assert p.poll() is None  # not killed by SIGPIPE
        p.stdin.write(b'{"id":"1","method":"audioProcesses"}\n')
        p.stdin.close()
        assert p.wait(timeout=20) == 0
        assert b"pendrel: emitting event audioProcessesChanged" in p.stderr.read()
    finally:
        mic.terminate()
        mic.wait()
