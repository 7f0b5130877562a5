"""Helpers of the window tests: a recorder kept running between requests, a PNG reader, and
plain X windows (x11_test_window) on the private X server."""
import base64
import json
import os
import re
import select
import struct
import subprocess
import time
import zlib

TIMEOUT = 30


class Recorder:
    """One running recorder: requests are written one at a time and their reply lines read back.
    Event lines in between are kept apart."""

    def __init__(self, path, env):
        self.proc = subprocess.Popen([path], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, env=env)
        self.buffer = b""
        self.events = []
        self.raw = {}  # id -> the reply line as written
        self.next_id = 0

    def _line(self, deadline):
        while b"\n" not in self.buffer:
            left = deadline - time.monotonic()
            assert left > 0, "no reply line in time"
            ready, _, _ = select.select([self.proc.stdout], [], [], left)
            if ready:
                chunk = os.read(self.proc.stdout.fileno(), 1 << 20)
                assert chunk, f"recorder ended early: {self.proc.wait()}"
                self.buffer += chunk
        line, self.buffer = self.buffer.split(b"\n", 1)
        return line

    def send(self, method, params=None):
        """Writes one request; returns its id."""
        self.next_id += 1
        id_ = f"w{self.next_id}"
        obj = {"id": id_, "method": method}
        if params is not None:
            obj["params"] = params
        self.proc.stdin.write(json.dumps(obj).encode() + b"\n")
        self.proc.stdin.flush()
        return id_

    def reply(self, id_, timeout=TIMEOUT):
        deadline = time.monotonic() + timeout
        while True:
            line = self._line(deadline)
            obj = json.loads(line)
            if obj.get("method") == "event" and "id" not in obj:
                self.events.append(obj)
                continue
            assert obj["id"] == id_, (obj, id_)
            self.raw[id_] = line
            return obj

    def call(self, method, params=None):
        return self.reply(self.send(method, params))

    def result(self, method, params=None):
        r = self.call(method, params)
        assert "result" in r, r
        return r["result"]

    def error(self, method, params=None):
        r = self.call(method, params)
        assert "error" in r, r
        return r["error"]["message"]

    def close(self):
        """Ends the input; returns the exit status and the stderr text."""
        self.proc.stdin.close()
        err = self.proc.stderr.read()
        return self.proc.wait(timeout=TIMEOUT), err.decode(errors="replace")


def read_png(data, pixels=True):
    """(width, height, rows) of an 8-bit RGB PNG without interlacing; rows are bytes of 3 * width
    (None unless pixels is set: then only the header, the checksums and the amount of image data
    are checked)."""
    assert data[:8] == b"\x89PNG\r\n\x1a\n", data[:8]
    pos, idat, header = 8, b"", None
    while pos < len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + length]
        (crc,) = struct.unpack(">I", data[pos + 8 + length:pos + 12 + length])
        assert zlib.crc32(kind + body) == crc, kind
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            idat += body
        pos += 12 + length
    width, height, depth, colour, _, _, interlace = header
    assert (depth, colour, interlace) == (8, 2, 0), header
    raw = zlib.decompress(idat)
    stride = 3 * width
    assert len(raw) == height * (stride + 1)
    if not pixels:
        return width, height, None
    rows, prev = [], bytearray(stride)
    for y in range(height):
        kind = raw[y * (stride + 1)]
        line = bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride):
            a = line[i - 3] if i >= 3 else 0
            b = prev[i]
            c = prev[i - 3] if i >= 3 else 0
            if kind == 1:
                line[i] = (line[i] + a) & 255
            elif kind == 2:
                line[i] = (line[i] + b) & 255
            elif kind == 3:
                line[i] = (line[i] + (a + b) // 2) & 255
            elif kind == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                pred = a if pa <= pb and pa <= pc else b if pb <= pc else c
                line[i] = (line[i] + pred) & 255
            else:
                assert kind == 0, kind
        rows.append(bytes(line))
        prev = line
    return width, height, rows


def decode_shot(result, pixels=True):
    """Checks a screenshot result's PNG against its reported size; returns (width, height, rows)
    (rows None unless pixels)."""
    text = result["pngBase64"]
    assert "\n" not in text and "\r" not in text
    width, height, rows = read_png(base64.b64decode(text, validate=True), pixels)
    assert (width, height) == (result["width"], result["height"])
    return width, height, rows


def colours(rows):
    """The set of (r, g, b) pixels in rows."""
    found = set()
    for row in rows:
        for i in range(0, len(row), 3):
            found.add(tuple(row[i:i + 3]))
    return found


def rgb(hex_colour):
    return tuple(bytes.fromhex(hex_colour))


class XDesktop:
    """Test windows on one X display, closed at the end of a test."""

    def __init__(self, display, window_bin):
        self.env = dict(os.environ, DISPLAY=display)
        self.window_bin = window_bin
        self.procs = []  # x11_test_window processes: they end with their input
        self.apps = []  # other X clients: they end when terminated

    def run(self, *args, check=True):
        return subprocess.run(list(args), env=self.env, capture_output=True, timeout=TIMEOUT,
                              check=check, text=True)

    def stacking(self):
        """Client window ids, bottom to top."""
        out = self.run("xprop", "-root", "_NET_CLIENT_LIST_STACKING").stdout
        return [int(h, 16) for h in re.findall(r"0x[0-9a-f]+", out)]

    def viewable(self, win):
        out = self.run("xwininfo", "-id", str(win), check=False).stdout
        return "IsViewable" in out

    def wait(self, predicate, what):
        deadline = time.monotonic() + 10
        while not predicate():
            assert time.monotonic() < deadline, f"timed out waiting for {what}"
            time.sleep(0.05)

    def open(self, name=None, klass="TestWindow", geometry="120x90+100+100", colour="3366cc",
             undecorated=False, kind=None, twin=None):
        """Starts x11_test_window; returns (process, [window ids]) once every window is managed and
        viewable."""
        args = [self.window_bin, "--class", klass, "--geometry", geometry, "--color", colour]
        if name is not None:
            args += ["--name", name]
        if undecorated:
            args.append("--undecorated")
        if kind:
            args += ["--type", kind]
        if twin:
            args += ["--twin", twin]
        proc = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=self.env)
        self.procs.append(proc)
        ids = [int(proc.stdout.readline()) for _ in range(2 if twin else 1)]
        self.wait(lambda: all(i in self.stacking() and self.viewable(i) for i in ids),
                  f"window {name} to be managed")
        return proc, ids

    def start_app(self, *args):
        """Starts an X client with one window; returns (process, window id) once it is managed."""
        before = set(self.stacking())
        proc = subprocess.Popen(list(args), env=self.env, stdin=subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.apps.append(proc)
        new = []
        self.wait(lambda: new.extend(set(self.stacking()) - before) or new, f"{args[0]}'s window")
        self.wait(lambda: self.viewable(new[0]), f"{args[0]}'s window to show")
        return proc, new[0]

    def stack(self, *front_to_back):
        """Raises the windows so that they lie in this order, the first on top."""
        for win in reversed(front_to_back):
            self.run("xdotool", "windowraise", str(win))
        want = list(reversed(front_to_back))
        self.wait(lambda: [w for w in self.stacking() if w in want] == want, "the stacking order")

    def minimise(self, win):
        self.run("xdotool", "windowminimize", "--sync", str(win))
        self.wait(lambda: not self.viewable(win), "the window to be minimised")

    def close_all(self):
        for proc in self.procs:
            proc.stdin.close()
        for proc in self.apps:
            proc.terminate()
        for proc in self.procs + self.apps:
            proc.wait(timeout=TIMEOUT)
        self.procs, self.apps = [], []
        self.wait(lambda: not self.stacking(), "the windows to close")
