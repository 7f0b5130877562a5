"""Talking to lotisk and its fake-engine build (lotisk_fake) through their pipes."""
import json
import subprocess

TIMEOUT = 60


def run(bin_, stdin, env=None, cwd=None, timeout=TIMEOUT):
    """Feeds all of stdin, closes it, and waits for the exit: (status, stdout, stderr) as bytes."""
    p = subprocess.run([bin_], input=stdin, env=env, cwd=cwd, capture_output=True,
                       timeout=timeout)
    return p.returncode, p.stdout, p.stderr


def replies(stdout):
    """The reply lines of stdout, each checked to be one JSON object with an "id"."""
    assert stdout == b"" or stdout.endswith(b"\n")
    out = [json.loads(line) for line in stdout.decode("utf-8").split("\n")[:-1]]
    for r in out:
        assert isinstance(r, dict) and "id" in r, r
    return out


class Session:
    """One running process, driven a request at a time."""

    def __init__(self, bin_, env):
        self.p = subprocess.Popen([bin_], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE, env=env)

    def send(self, line):
        self.p.stdin.write(line.encode() + b"\n" if isinstance(line, str) else line)
        self.p.stdin.flush()

    def request(self, id_, method, params=None):
        msg = {"id": id_, "method": method}
        if params is not None:
            msg["params"] = params
        self.send(json.dumps(msg))
        raw = self.p.stdout.readline()
        assert raw.endswith(b"\n"), raw
        return json.loads(raw)

    def finish(self):
        """Closes stdin; returns (status, rest of stdout, all of stderr)."""
        out, err = self.p.communicate(timeout=TIMEOUT)
        return self.p.returncode, out, err
