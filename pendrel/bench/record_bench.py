#!/usr/bin/env python3
"""Recording benchmark: the recorder records system audio (a tone played into the default sink)
and the microphone (a 44.1 kHz sine source, so resampling runs) on a private PulseAudio server for
a while, side by side with two parecord processes writing the same two sources in 10 ms fragments,
the finest the recorder's streams ask for (parecord's default of about 2 s would save wakeups at
the cost of live levels). Reports the CPU seconds each spends per recorded minute and the
recorder's resident memory at the start, every 15 s and at the end of the recording.

    python3 pendrel/bench/record_bench.py [--seconds 120] [--keeper] [--build build]

Starts its own PulseAudio (scripts/pulse.sh) and Xvfb (scripts/xvfb.sh) and stops them by pid.
pulse.sh's "keeper" (a 10 ms recorder of sysout's monitor that the tests want) is stopped before
measuring unless --keeper is given: with it the null sink renders in 10 ms blocks for everyone.
Goals: under 0.5 CPU seconds per recorded minute, memory growth under 2 MB, CPU no more than 1.5
times that of the parecord pair."""
import argparse
import json
import math
import os
import pathlib
import shutil
import struct
import subprocess
import sys
import tempfile
import time
import wave

ROOT = pathlib.Path(__file__).resolve().parents[2]


def cpu_seconds(pid):
    """CPU time of all threads of a process so far, from the scheduler's own nanosecond count
    (the tick-based user and system times of /proc/<pid>/stat are too coarse for threads that
    wake a hundred times a second for a few microseconds)."""
    return sum(int((task / "schedstat").read_text().split()[0])
               for task in pathlib.Path(f"/proc/{pid}/task").iterdir()) / 1e9


def thread_cpu_seconds(pid):
    """CPU time so far of each thread of a process, by thread name (names repeat: summed)."""
    threads = {}
    for task in pathlib.Path(f"/proc/{pid}/task").iterdir():
        name = (task / "comm").read_text().strip()
        ns = int((task / "schedstat").read_text().split()[0])
        threads[name] = threads.get(name, 0) + ns / 1e9
    return threads


def rss_kib(pid):
    for line in pathlib.Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
    return 0


def write_tone(path, seconds, freq=1000, rate=48000):
    one = b"".join(struct.pack("<h", int(16383 * math.sin(2 * math.pi * freq * i / rate))) * 2
                   for i in range(rate))
    with wave.open(str(path), "wb") as w:
        w.setnchannels(2)
        w.setsampwidth(2)
        w.setframerate(rate)
        for _ in range(int(seconds) + 1):
            w.writeframes(one)


def read_env(folder):
    return dict(l.split("=", 1) for l in (folder / "env").read_text().split())


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--seconds", type=float, default=120)
    parser.add_argument("--keeper", action="store_true",
                        help="leave pulse.sh's keeper stream on sysout's monitor running")
    parser.add_argument("--build", default=os.environ.get("TIRVO_BUILD_DIR", str(ROOT / "build")))
    args = parser.parse_args()
    binary = pathlib.Path(args.build) / "pendrel" / "pendrel"

    work = pathlib.Path(tempfile.mkdtemp(prefix="record_bench."))
    pulse_dir, x_dir = work / "pa", work / "x"
    subprocess.run([str(ROOT / "scripts/pulse.sh"), "start", str(pulse_dir)], check=True)
    subprocess.run([str(ROOT / "scripts/xvfb.sh"), "start", str(x_dir)], check=True)
    procs = []
    try:
        pa = read_env(pulse_dir)
        env = dict(os.environ, PULSE_SERVER=pa["PULSE_SERVER"],
                   PULSE_RUNTIME_PATH=pa["PULSE_RUNTIME_PATH"], DISPLAY=read_env(x_dir)["DISPLAY"])
        tone = work / "tone.wav"
        write_tone(tone, args.seconds + 15)
        quiet = dict(stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env)
        procs.append(subprocess.Popen(["paplay", "--device=sysout", str(tone)], **quiet))
        time.sleep(2)  # past the null sink's first silent second
        if not args.keeper:
            os.kill(int(pa["KEEPER_PID"]), 15)  # started by pulse.sh for us; stopped by its pid

        recorder = subprocess.Popen([str(binary)], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                    stderr=subprocess.DEVNULL, env=env)
        procs.append(recorder)
        out = work / "rec"
        out.mkdir()
        recorder.stdin.write(json.dumps({"id": "1", "method": "start", "params": {
            "recordingId": 1, "outDir": str(out)}}).encode() + b"\n")
        recorder.stdin.flush()
        while json.loads(recorder.stdout.readline()).get("id") != "1":
            pass
        parecords = [
            subprocess.Popen(["parecord", "--latency-msec=10", "--device=sysout.monitor",
                              "--rate=48000",
                              "--channels=2", "--format=s16le", "--file-format=wav",
                              str(work / "sys.wav")], **quiet),
            subprocess.Popen(["parecord", "--latency-msec=10", "--device=fakemic",
                              "--rate=44100", "--channels=1",
                              "--format=s16le", "--file-format=wav", str(work / "mic.wav")],
                             **quiet)]
        procs.extend(parecords)
        time.sleep(1)
        cpu0 = cpu_seconds(recorder.pid)
        threads0 = thread_cpu_seconds(recorder.pid)
        ref0 = sum(cpu_seconds(p.pid) for p in parecords)
        rss0 = rss_kib(recorder.pid)
        t0 = time.monotonic()
        samples = []  # RSS every 15 s, to tell a plateau from steady growth
        while time.monotonic() - t0 < args.seconds:
            time.sleep(min(15, args.seconds - (time.monotonic() - t0)))
            samples.append(rss_kib(recorder.pid))
        minutes = (time.monotonic() - t0) / 60
        cpu = cpu_seconds(recorder.pid) - cpu0
        threads1 = thread_cpu_seconds(recorder.pid)
        ref = sum(cpu_seconds(p.pid) for p in parecords) - ref0
        rss1 = rss_kib(recorder.pid)

        recorder.stdin.write(b'{"id":"2","method":"stop","params":{"recordingId":1}}\n')
        recorder.stdin.close()
        stop = json.loads(recorder.stdout.readline())
        while stop.get("id") != "2":
            stop = json.loads(recorder.stdout.readline())
        stop = stop["result"]
        recorder.wait(timeout=30)

        per_min = cpu / minutes
        ref_per_min = ref / minutes
        print(f"recorded            {stop['duration_ms'] / 1000:.1f} s, {stop['size_bytes']} bytes")
        print(f"recorder CPU        {per_min:.3f} s per recorded minute "
              f"({100 * per_min / 60:.2f}% of a core)  goal < 0.5")
        by_thread = sorted(((threads1[n] - threads0.get(n, 0)) / minutes, n) for n in threads1)
        print("recorder threads    " + ", ".join(f"{n} {c:.3f}" for c, n in reversed(by_thread)
                                                 if c >= 0.001))
        print(f"parecord pair CPU   {ref_per_min:.3f} s per recorded minute")
        ratio = per_min / ref_per_min if ref_per_min > 0 else float("inf")
        print(f"ratio               {ratio:.2f}  goal <= 1.5")
        print(f"recorder RSS        {rss0} KiB at start, {rss1} KiB at end, "
              f"growth {rss1 - rss0} KiB  goal < 2048")
        print(f"RSS every 15 s      {' '.join(str(k) for k in samples)} KiB")
        ok = per_min < 0.5 and ratio <= 1.5 and rss1 - rss0 < 2048
        print("goals met" if ok else "goals NOT met")
        return 0 if ok else 1
    finally:
        for p in procs:
            if p.poll() is None:
                p.terminate()
                p.wait(timeout=30)
        subprocess.run([str(ROOT / "scripts/xvfb.sh"), "stop", str(x_dir)])
        subprocess.run([str(ROOT / "scripts/pulse.sh"), "stop", str(pulse_dir)])
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
