"""Running the recorder through its pipes."""
import json
import subprocess

TIMEOUT = 60
MALFORMED = b"pendrel: malformed request: "


class Run:
    """What one run of the program gave: exit status, stdout split into reply and event lines,
    and the stderr lines (bytes, without their "\\n")."""

    def __init__(self, code, stdout, stderr):
        self.code = code
        self.stdout = stdout
        self.stderr = stderr
        self.lines = stdout.split(b"\n")
        assert self.lines[-1] == b"", "stdout does not end with a line end"
        self.lines = self.lines[:-1]
        self.replies = []
        self.events = []
        for raw in self.lines:
            obj = json.loads(raw)
            assert isinstance(obj, dict), raw
            (self.events if obj.get("method") == "event" and "id" not in obj else
             self.replies).append(obj)
        self.reply_lines = [raw for raw in self.lines if b'"id":' in raw]
        self.log = stderr.split(b"\n")[:-1] if stderr else []

    @property
    def malformed(self):
        """The lines the program logged as malformed, as it logged them."""
        return [l[len(MALFORMED):] for l in self.log if l.startswith(MALFORMED)]

    def reply(self, id_):
        found = [r for r in self.replies if r["id"] == id_]
        assert len(found) == 1, (id_, self.replies)
        return found[0]


def run_lines(bin_, stdin, env=None, timeout=TIMEOUT, cwd=None):
    """Feeds stdin (bytes) to the program, waits for its exit after the end of input."""
    p = subprocess.run([bin_], input=stdin, capture_output=True, timeout=timeout, env=env,
                       cwd=cwd)
    return Run(p.returncode, p.stdout, p.stderr)


def request(id_, method, params=None):
    """One request line (bytes, without its line end)."""
    obj = {"id": id_, "method": method}
    if params is not None:
        obj["params"] = params
    return json.dumps(obj).encode()
