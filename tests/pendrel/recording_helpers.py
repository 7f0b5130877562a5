"""Helpers of the recording tests: a private PulseAudio server per test with tone players and
modules, a recorder whose replies may be errors, tone files, and a WAV reader with the small
signal measures the tests need (pure Python: zero crossings, Goertzel amplitudes, RMS)."""
import math
import pathlib
import struct
import subprocess
import threading
import wave

from pulse_server import PulseServer, Recorder

ROOT = pathlib.Path(__file__).resolve().parents[2]
TIMEOUT = 30


class Pulse(PulseServer):
    """A private PulseAudio server (scripts/pulse.sh), started at once: null sink "sysout" as the
    default output, sine source "fakemic" (440 Hz, 44.1 kHz) as the default input."""

    def __init__(self):
        super().__init__()
        self.start()
        self.players = []
        self.warm_up()

    def warm_up(self):
        """Waits until sysout's monitor delivers: a new null sink's monitor stays silent for its
        first second or two, which would shorten the system audio of a recording started at once."""
        p = subprocess.Popen(["parecord", "--raw", "--latency-msec=10", "--device=sysout.monitor"],
                             env=self.env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        timer = threading.Timer(10, p.kill)
        timer.start()
        try:
            p.stdout.read(4)
        finally:
            timer.cancel()
            p.kill()
            p.wait(timeout=TIMEOUT)

    def load(self, module, *args):
        """Loads a module; returns its index for unload()."""
        return self.pactl("load-module", module, *args).strip()

    def unload(self, index):
        self.pactl("unload-module", index)

    def module_of(self, argument):
        """The index of the loaded module whose arguments hold argument."""
        return next(l.split()[0] for l in self.pactl("list", "short", "modules").splitlines()
                    if argument in l)

    def play(self, wav_path, device):
        """paplay of the file into the sink, running until stop_player() or the end."""
        p = self.spawn("paplay", f"--device={device}", str(wav_path))
        self.players.append(p)
        return p

    def keep(self, monitor):
        """Records the monitor into nothing from now on, as the server's "keeper" does for
        sysout's: a null sink's monitor delivers to a first recorder only after a second or two."""
        p = self.spawn("parecord", "--raw", "--latency-msec=10", f"--device={monitor}",
                       "/dev/null")
        self.players.append(p)
        return p

    @staticmethod
    def stop_player(p):
        if p.poll() is None:
            p.terminate()
        p.wait(timeout=TIMEOUT)

    def stop(self):
        for p in self.players:
            self.stop_player(p)
        super().stop()
        self.remove()


class Session(Recorder):
    """A running recorder whose log lines can be waited for."""

    def wait_log(self, text, timeout=TIMEOUT):
        """The first stderr line holding text, waited for."""
        assert self.wait_for_log(text, timeout), (text, self.log())
        return next(line for line in self.log() if text in line)


def write_tone(path, freq, seconds, amplitude=0.5, rate=48000, channels=2):
    """A 16-bit WAV of a sine tone on every channel."""
    frames = bytearray()
    for i in range(int(seconds * rate)):
        v = int(round(amplitude * 32767 * math.sin(2 * math.pi * freq * i / rate)))
        frames += struct.pack("<h", v) * channels
    with wave.open(str(path), "wb") as w:
        w.setnchannels(channels)
        w.setsampwidth(2)
        w.setframerate(rate)
        w.writeframes(bytes(frames))
    return path


class Wav:
    """A 16-bit PCM WAV file read whole: its raw header fields and one list per channel (floats in
    -1 … 1)."""

    def __init__(self, path):
        data = pathlib.Path(path).read_bytes()
        self.size = len(data)
        self.riff_size = struct.unpack_from("<I", data, 4)[0]
        self.channels, self.rate = struct.unpack_from("<HI", data, 22)
        self.byte_rate, self.block, self.bits = struct.unpack_from("<IHH", data, 28)
        self.data_size = struct.unpack_from("<I", data, 40)[0]
        assert data[0:4] == b"RIFF" and data[8:16] == b"WAVEfmt " and data[36:40] == b"data"
        count = (len(data) - 44) // 2
        samples = struct.unpack_from(f"<{count}h", data, 44)
        self.channel = [[s / 32767 for s in samples[c::self.channels]]
                        for c in range(self.channels)]

    @property
    def frames(self):
        return len(self.channel[0])

    def window(self, c, start_s, end_s):
        return self.channel[c][int(start_s * self.rate):int(end_s * self.rate)]


def rms(samples):
    return math.sqrt(sum(x * x for x in samples) / len(samples)) if samples else 0.0


def frequency(samples, rate=48000):
    """The frequency of a tone from its rising zero crossings; 0 for silence."""
    if rms(samples) < 0.01:
        return 0.0
    first = last = None
    n = 0
    for i in range(1, len(samples)):
        a, b = samples[i - 1], samples[i]
        if a < 0 <= b:
            at = (i - 1) + a / (a - b)
            first = at if first is None else first
            last = at
            n += 1
    return (n - 1) * rate / (last - first) if n > 1 else 0.0


def amplitude(samples, freq, rate=48000):
    """The amplitude of the freq component of the samples (Goertzel)."""
    if not samples:
        return 0.0
    w = 2 * math.pi * freq / rate
    c = 2 * math.cos(w)
    s1 = s2 = 0.0
    for x in samples:
        s1, s2 = x + c * s1 - s2, s1
    power = s1 * s1 + s2 * s2 - c * s1 * s2
    return 2 * math.sqrt(max(power, 0.0)) / len(samples)


def windows(samples, step=0.25, rate=48000):
    n = int(step * rate)
    return [samples[i:i + n] for i in range(0, len(samples) - n + 1, n)]


def tones(samples, rate=48000, step=0.25):
    """The tone of each step-second window, rounded to 10 Hz; 0 for a silent window."""
    out = []
    n = int(step * rate)
    for i in range(0, len(samples) - n + 1, n):
        out.append(round(frequency(samples[i:i + n], rate), -1))
    return out
