"""Benchmark (not a test): lotisk against whisper.cpp's own whisper-cli, built from the same
whisper.cpp tree, on the same model and audio files, at equal threads.

    compare_whisper_cli.py LOTISK WHISPER_CLI MODEL_FILE AUDIO... [--rounds N] [--threads T]

For each audio file one lotisk process is started (its model folder holds MODEL_FILE as
ggml-base.bin) and asked to transcribe the file once to load the model, then ROUNDS more times
from its cache, each request timed from the request line to the reply line. The cached requests
alternate with whisper-cli runs (-t T, default 4 like lotisk; -bs 1 -l auto: greedy decoding and
language detection, as lotisk's request without a language does), timed by whisper-cli's own
total time less its model load time. Reported per file: the median and best of each, their
ratios (lotisk / whisper-cli, of the medians and of the bests: on a busy machine the bests are
the steadier), lotisk's peak resident memory (VmHWM, model loaded and every request done),
whisper-cli's (the largest of its runs) and whisper-cli's encoder passes (its own "encode time =
... / N runs", language detection included; lotisk's own are counted by transcribe_bench).
"""
import argparse
import json
import os
import pathlib
import re
import statistics
import subprocess
import sys
import tempfile
import time


def whisper_cli_run(cli, model, audio, threads):
    """One whisper-cli run: (seconds without the model load, peak RSS in KiB, lines of text,
    encoder passes)."""
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
        # Reaped here, not by subprocess, to read the child's own peak memory.
        p = subprocess.Popen([cli, "-m", model, "-f", audio, "-t", str(threads), "-bs", "1",
                              "-l", "auto"], stdout=out, stderr=err)
        _, status, usage = os.wait4(p.pid, 0)
        p.returncode = os.waitstatus_to_exitcode(status)
        out.seek(0)
        err.seek(0)
        out, err = out.read().decode(errors="replace"), err.read().decode(errors="replace")
    if p.returncode != 0:
        sys.exit(f"whisper-cli failed ({p.returncode}):\n{err}")
    timings = dict(re.findall(r"whisper_print_timings:\s+(\w+) time =\s+([0-9.]+) ms", err))
    seconds = (float(timings["total"]) - float(timings["load"])) / 1000
    passes = int(re.search(r"encode time =\s+[0-9.]+ ms /\s+(\d+) runs", err).group(1))
    lines = [line for line in out.splitlines() if line.strip()]
    return seconds, usage.ru_maxrss, len(lines), passes


class Lotisk:
    """A lotisk process whose model folder holds the model as ggml-base.bin."""

    def __init__(self, binary, model, work):
        models = pathlib.Path(work) / "models"
        models.mkdir(parents=True, exist_ok=True)
        link = models / "ggml-base.bin"
        if not link.exists():
            link.symlink_to(os.path.abspath(model))
        env = dict(os.environ, TIRVO_DATA_DIR=str(work), HF_ENDPOINT="http://127.0.0.1:9")
        self.stderr = open(pathlib.Path(work) / "lotisk.log", "wb")
        self.p = subprocess.Popen([binary], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                  stderr=self.stderr, env=env)
        self.next_id = 0

    def transcribe(self, audio):
        """(seconds from request to reply, number of segments)."""
        self.next_id += 1  # ids are strings on this protocol
        line = json.dumps({"id": str(self.next_id), "method": "transcribe",
                           "params": {"audioPath": os.path.abspath(audio), "model": "base"}})
        start = time.monotonic()
        self.p.stdin.write(line.encode() + b"\n")
        self.p.stdin.flush()
        reply = json.loads(self.p.stdout.readline())
        seconds = time.monotonic() - start
        if "error" in reply:
            sys.exit(f"lotisk failed: {reply['error']}")
        return seconds, len(reply["result"]["segments"])

    def peak_kib(self):
        status = pathlib.Path(f"/proc/{self.p.pid}/status").read_text()
        return int(re.search(r"^VmHWM:\s+(\d+) kB", status, re.M).group(1))

    def close(self):
        self.p.stdin.close()
        self.p.wait(timeout=60)
        self.stderr.close()


def duration(audio):
    return float(subprocess.run(["soxi", "-D", audio], check=True, capture_output=True,
                                text=True).stdout)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("lotisk")
    ap.add_argument("whisper_cli")
    ap.add_argument("model")
    ap.add_argument("audio", nargs="+")
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--threads", type=int, default=4)
    args = ap.parse_args()

    rows = []
    for audio in args.audio:
        with tempfile.TemporaryDirectory(prefix="lotisk-bench-") as work:
            lotisk = Lotisk(args.lotisk, args.model, work)
            first, _ = lotisk.transcribe(audio)
            ours, theirs, cli_peak = [], [], 0
            for _ in range(args.rounds):
                seconds, segments = lotisk.transcribe(audio)
                ours.append(seconds)
                seconds, peak, lines, passes = whisper_cli_run(args.whisper_cli, args.model,
                                                               audio, args.threads)
                theirs.append(seconds)
                cli_peak = max(cli_peak, peak)
            peak = lotisk.peak_kib()
            lotisk.close()
            loads = (pathlib.Path(work) / "lotisk.log").read_text().count("lotisk: loading model")
        rows.append((audio, duration(audio), first, ours, theirs, peak, cli_peak, segments, lines,
                     loads, passes))

    print(f"{os.cpu_count()} cores, {args.rounds} rounds, whisper-cli -t {args.threads} -bs 1 "
          "-l auto; times in seconds (median / best)")
    print(f"{'audio':>9} {'lotisk first':>13} {'lotisk cached':>14} {'whisper-cli':>14} "
          f"{'ratio':>13} {'lotisk peak':>12} {'cli peak':>9} {'segments/lines':>15} {'cli passes':>10}")
    for audio, secs, first, ours, theirs, peak, cli_peak, segments, lines, loads, passes in rows:
        ratio = statistics.median(ours) / statistics.median(theirs)
        best_ratio = min(ours) / min(theirs)
        print(f"{secs:8.1f}s {first:13.2f} {statistics.median(ours):7.2f} / {min(ours):4.2f} "
              f"{statistics.median(theirs):7.2f} / {min(theirs):4.2f} "
              f"{ratio:5.3f} / {best_ratio:5.3f} "
              f"{peak / 1024:9.0f} MiB {cli_peak / 1024:5.0f} MiB {segments:>8}/{lines:<6} "
              f"{passes:>10}"
              + ("" if loads == 1 else f"  ({loads} model loads!)"))


if __name__ == "__main__":
    main()
