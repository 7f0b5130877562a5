"""Running a program over pipes whose ends on the program's side may be non-blocking, as a host
that shares them with an event loop leaves them. O_NONBLOCK belongs to the open file description,
so it is set on the child's ends here, before the start; the test's own ends stay blocking."""
import os
import subprocess
import threading
import time

TIMEOUT = 120


def run(argv, steps, nonblocking=(), env=None, pause=0.0, timeout=TIMEOUT):
    """Starts argv with pipes on stdin, stdout and stderr, setting O_NONBLOCK on the child's ends
    named in nonblocking ("stdin", "stdout", "stderr"). A thread works through steps in order (a
    number: a pause in seconds; bytes: written to stdin; a callable: called with the process), then
    closes stdin. Neither stdout nor stderr is read until pause seconds have passed; then both are
    read to their ends. Returns (exit status, stdout, stderr)."""
    in_r, in_w = os.pipe()
    out_r, out_w = os.pipe()
    err_r, err_w = os.pipe()
    for name, fd in (("stdin", in_r), ("stdout", out_w), ("stderr", err_w)):
        if name in nonblocking:
            os.set_blocking(fd, False)
    try:
        p = subprocess.Popen(argv, stdin=in_r, stdout=out_w, stderr=err_w, env=env)
    finally:
        for fd in (in_r, out_w, err_w):
            os.close(fd)

    def feed():
        with open(in_w, "wb", buffering=0) as stdin:
            try:
                for step in steps:
                    if isinstance(step, (int, float)):
                        time.sleep(step)
                    elif callable(step):
                        step(p)
                    else:
                        stdin.write(step)
            except BrokenPipeError:
                pass  # the program ended early; what it wrote tells the test why

    chunks = {out_r: [], err_r: []}

    def drain(fd):
        time.sleep(pause)
        with open(fd, "rb", buffering=0) as f:
            while data := f.read(1 << 16):
                chunks[fd].append(data)

    threads = [threading.Thread(target=feed, daemon=True)]
    threads += [threading.Thread(target=drain, args=(fd,), daemon=True) for fd in chunks]
    for t in threads:
        t.start()
    try:
        code = p.wait(timeout=timeout)
    finally:
        if p.poll() is None:
            p.kill()
            p.wait()
    for t in threads[1:]:
        t.join(timeout=timeout)
    return code, b"".join(chunks[out_r]), b"".join(chunks[err_r])


def late_request(line):
    """Steps: the first request line comes 1.5 s after the start."""
    return [1.5, line + b"\n"]


def many_replies(request, big=3, small=5000):
    """Steps and the ids of their replies, in order: big requests whose ids are 1 MiB long, then
    small ones."""
    ids = [("%d" % i) * (1 << 20) for i in range(big)] + ["s%d" % i for i in range(small)]
    return [b"".join(request(i) + b"\n" for i in ids)], ids
