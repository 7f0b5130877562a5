#!/usr/bin/env python3
"""Listing benchmark: how "audioProcesses" and "callMicDevices" scale with the sound server's
clients. On a private PulseAudio server, the recorder answers each listing many times with 4 and
then with 40 recording clients (parecord processes on the sine source); reports the median time of
each listing, the ratio of the two sizes, and the recorder's CPU time while it sits idle for a few
seconds with 40 clients (its 2 s poll reads the process list).

Each listing is timed twice: "after a change" right after a client (pulse_test_client) corked or
uncorked its record stream, so the recorder's monitor reads the server too, and "unchanged" with
nothing changed since the last listing. A listing makes one small round trip to the server to
make sure of the snapshot the recorder keeps, reads a new snapshot only when something changed
since, and then does work linear in the processes.

    python3 pendrel/bench/listing_bench.py [--rounds 30] [--idle 10] [--build build]

Starts its own PulseAudio (scripts/pulse.sh) and stops it, and every client, by pid.
Goal: with 40 clients each listing takes at most 2 times what it takes with 4,
compared on the best times: the listings take well under a millisecond, so on a shared machine
the medians move with whatever else runs; both ratios are shown."""
import argparse
import json
import os
import pathlib
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parents[2]
SIZES = (4, 40)
LISTINGS = ("audioProcesses", "callMicDevices")


def cpu_seconds(pid):
    """CPU time of all threads of a process so far (the scheduler's nanosecond count)."""
    return sum(int((task / "schedstat").read_text().split()[0])
               for task in pathlib.Path(f"/proc/{pid}/task").iterdir()) / 1e9


def read_env(folder):
    return dict(l.split("=", 1) for l in (folder / "env").read_text().split())


class ChangeMaker:
    """pulse_test_client: each change() corks or uncorks its record stream, an event for the
    recorder without a client joining or leaving."""

    def __init__(self, binary, env):
        self.proc = subprocess.Popen([str(binary)], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     env=env, text=True)
        assert self.proc.stdout.readline().strip() == "ready"
        self.on = False

    def change(self):
        self.on = not self.on
        self.proc.stdin.write("record on\n" if self.on else "record off\n")
        self.proc.stdin.flush()
        assert self.proc.stdout.readline().strip() == "ok"

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=30)


class Recorder:
    def __init__(self, binary, env):
        self.proc = subprocess.Popen([str(binary)], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL, env=env)
        self.next = 0

    def request(self, method):
        self.next += 1
        id_ = str(self.next)
        self.proc.stdin.write(json.dumps({"id": id_, "method": method}).encode() + b"\n")
        self.proc.stdin.flush()
        while True:
            reply = json.loads(self.proc.stdout.readline())
            if reply.get("id") == id_:
                return reply["result"]

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=30)


def using_mic(recorder):
    return sum(1 for p in recorder.request("audioProcesses")["processes"]
               if p["name"].startswith("bench-") and p["usingMic"])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=30, help="requests per listing and size")
    parser.add_argument("--idle", type=float, default=10, help="seconds of idle CPU measured")
    parser.add_argument("--build", default=os.environ.get("TIRVO_BUILD_DIR", str(ROOT / "build")))
    args = parser.parse_args()
    binary = pathlib.Path(args.build) / "pendrel" / "pendrel"

    work = pathlib.Path(tempfile.mkdtemp(prefix="listing_bench."))
    pulse_dir = work / "pa"
    subprocess.run([str(ROOT / "scripts/pulse.sh"), "start", str(pulse_dir)], check=True)
    clients = []
    recorder = changer = None
    try:
        pa = read_env(pulse_dir)
        env = dict(os.environ, PULSE_SERVER=pa["PULSE_SERVER"],
                   PULSE_RUNTIME_PATH=pa["PULSE_RUNTIME_PATH"])
        recorder = Recorder(binary, env)
        changer = ChangeMaker(binary.parent / "pulse_test_client", env)
        medians, bests = {}, {}
        idle_cpu = None
        def client(i):
            return subprocess.Popen(["parecord", "--raw", "--device=fakemic",
                                     f"--client-name=bench-{i}", "/dev/null"],
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env)

        for size in SIZES:
            while len(clients) < size:
                clients.append(client(len(clients)))
                time.sleep(0.02)
            deadline = time.monotonic() + 30
            while using_mic(recorder) < size:
                assert time.monotonic() < deadline, f"{size} clients did not all show"
                # The server refuses a connection now and then when many arrive at once.
                for i, c in enumerate(clients):
                    if c.poll() is not None:
                        clients[i] = client(i)
                time.sleep(0.2)
            time.sleep(1)  # the joins' events are over
            for method in LISTINGS:
                for fresh in (True, False):
                    times = []
                    for _ in range(args.rounds):
                        if fresh:
                            changer.change()
                            time.sleep(0.02)  # the event reaches the recorder
                        t0 = time.perf_counter()
                        recorder.request(method)
                        times.append(time.perf_counter() - t0)
                    medians[(method, fresh, size)] = statistics.median(times)
                    bests[(method, fresh, size)] = min(times)
            if size == SIZES[-1]:
                cpu0 = cpu_seconds(recorder.proc.pid)
                time.sleep(args.idle)
                idle_cpu = cpu_seconds(recorder.proc.pid) - cpu0

        ok = True
        for method in LISTINGS:
            for fresh in (True, False):
                small, large = (medians[(method, fresh, s)] for s in SIZES)
                best_small, best_large = (bests[(method, fresh, s)] for s in SIZES)
                ratio, best_ratio = large / small, best_large / best_small
                ok = ok and best_ratio <= 2
                print(f"{method:16} {'after a change' if fresh else 'unchanged':14} "
                      f"{1000 * small:8.2f} ms with {SIZES[0]:2} clients, "
                      f"{1000 * large:8.2f} ms with {SIZES[1]:2}  ratio {ratio:.2f} (medians); "
                      f"best {1000 * best_small:.2f} and {1000 * best_large:.2f} ms, "
                      f"ratio {best_ratio:.2f}  goal <= 2")
        print(f"idle CPU         {1000 * idle_cpu / args.idle:8.2f} ms per second with "
              f"{SIZES[-1]} clients")
        print("goals met" if ok else "goals NOT met")
        return 0 if ok else 1
    finally:
        if changer is not None:
            changer.close()
        if recorder is not None:
            recorder.close()
        for c in clients:
            c.terminate()
        for c in clients:
            c.wait(timeout=30)
        subprocess.run([str(ROOT / "scripts/pulse.sh"), "stop", str(pulse_dir)])
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
