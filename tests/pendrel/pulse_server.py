"""A private PulseAudio server for one test (scripts/pulse.sh), and a recorder that keeps running
while a test talks to it and watches its output with time stamps."""
import json
import os
import pathlib
import queue
import shutil
import signal
import subprocess
import tempfile
import threading
import time

ROOT = pathlib.Path(__file__).resolve().parent.parent.parent
PULSE_SH = str(ROOT / "scripts" / "pulse.sh")


def pulse_available():
    return shutil.which("pulseaudio") is not None and shutil.which("pactl") is not None


class PulseServer:
    """Started by start(), stopped by stop() (both by pid, through scripts/pulse.sh). env is the
    environment a client of this server needs."""

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="pulse.")
        self.env = None

    def start(self):
        subprocess.run([PULSE_SH, "start", self.dir], check=True, timeout=60,
                       stdout=subprocess.DEVNULL)
        values = dict(line.split("=", 1) for line in
                      pathlib.Path(self.dir, "env").read_text().splitlines() if "=" in line)
        self.pid = int(values["PULSE_PID"])
        self.env = dict(os.environ)
        self.env["PULSE_SERVER"] = values["PULSE_SERVER"]
        self.env["PULSE_RUNTIME_PATH"] = values["PULSE_RUNTIME_PATH"]
        return self

    def stop(self):
        subprocess.run([PULSE_SH, "stop", self.dir], timeout=60, stdout=subprocess.DEVNULL)

    def crash(self):
        """Kills the daemon alone, as a crash would: no client is told goodbye. Returns once it has
        ended (pulse.sh's waiting shell wrote its exit status)."""
        os.kill(self.pid, signal.SIGKILL)
        status = pathlib.Path(self.dir, "pulseaudio.status")
        deadline = time.monotonic() + 30
        while not status.exists():
            assert time.monotonic() < deadline, "the killed PulseAudio was not reaped"
            time.sleep(0.02)

    def remove(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def pactl(self, *args):
        return subprocess.run(["pactl", *args], env=self.env, check=True, timeout=30,
                              capture_output=True, text=True).stdout

    def record_streams(self, source):
        """How many uncorked record streams take from the source of this name."""
        sources = json.loads(self.pactl("-f", "json", "list", "sources"))
        indices = {s["index"] for s in sources if s["name"] == source}
        outputs = json.loads(self.pactl("-f", "json", "list", "source-outputs"))
        return sum(1 for o in outputs if o["source"] in indices and not o["corked"])

    def spawn(self, *args):
        """A client program (paplay, parecord ...) of this server, silent, in the background."""
        return subprocess.Popen(list(args), env=self.env, stdin=subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


class Recorder:
    """A running recorder: requests go in one at a time; every stdout and stderr line is kept
    with the time it arrived (time.monotonic())."""

    def __init__(self, binary, env):
        self.proc = subprocess.Popen([binary], env=env, stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.started = time.monotonic()
        self.out = []  # (time, parsed line)
        self.err = []  # (time, text)
        self.replies = queue.Queue()
        self._lock = threading.Lock()
        self._threads = [threading.Thread(target=self._read_out, daemon=True),
                         threading.Thread(target=self._read_err, daemon=True)]
        for t in self._threads:
            t.start()
        self._next = 0

    def _read_out(self):
        for raw in self.proc.stdout:
            obj = json.loads(raw)
            with self._lock:
                self.out.append((time.monotonic(), obj))
            if "id" in obj:
                self.replies.put(obj)

    def _read_err(self):
        for raw in self.proc.stderr:
            with self._lock:
                self.err.append((time.monotonic(), raw.decode("utf-8", "replace").rstrip("\n")))

    def reply(self, method, params=None, timeout=30):
        """The whole reply object of one request."""
        self._next += 1
        line = {"id": str(self._next), "method": method}
        if params is not None:
            line["params"] = params
        self.proc.stdin.write((json.dumps(line) + "\n").encode())
        self.proc.stdin.flush()
        reply = self.replies.get(timeout=timeout)
        assert reply["id"] == str(self._next), reply
        return reply

    def request(self, method, params=None, timeout=30):
        """The result of one request that must succeed."""
        reply = self.reply(method, params, timeout)
        assert "result" in reply, reply
        return reply["result"]

    def events(self):
        """Arrival times of the event lines so far."""
        with self._lock:
            return [t for t, obj in self.out if obj.get("method") == "event"]

    def log(self):
        with self._lock:
            return [text for _, text in self.err]

    def wait_for_log(self, text, timeout=10):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if any(text in line for line in self.log()):
                return True
            time.sleep(0.02)
        return False

    def close(self):
        if self.proc.poll() is None:
            self.proc.stdin.close()
            try:
                self.proc.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        for t in self._threads:
            t.join(timeout=5)
        return self.proc.returncode
