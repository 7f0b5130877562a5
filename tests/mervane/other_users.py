"""The bridge run as an unprivileged user (uid 65534) beside a second one (uid 65533) and root, all
from a root test, in a shared sticky folder as /tmp is; driven through the real binary with no
chat server reachable."""
import json
import os
import shutil
import stat
import subprocess
import tempfile

import pytest

needs_root = pytest.mark.skipif(os.geteuid() != 0,
                                reason="needs root to run the bridge as other users")

USER = 65534   # the user who runs the bridge
OTHER = 65533  # another local user
TIMEOUT = 60
PING = {"id": "1", "method": "ping"}
PONG = {"id": "1", "result": {"pong": "ok"}}


@pytest.fixture
def shared(mervane_bin):
    """A shared sticky folder (mode 1777, as /tmp is) holding a copy of the bridge that every user
    may run, whatever the modes of the folders above the build."""
    base = tempfile.mkdtemp(prefix="mervane-users-")
    os.chmod(base, 0o1777)
    bin_ = os.path.join(base, "mervane")
    shutil.copy(mervane_bin, bin_)
    os.chmod(bin_, 0o755)
    yield base, bin_
    shutil.rmtree(base)


def command(bin_, uid):
    if uid == 0:
        return [bin_]
    return ["setpriv", f"--reuid={uid}", f"--regid={uid}", "--clear-groups", bin_]


def environment(bin_, offline_env, data_dir):
    return dict(offline_env, TIRVO_DATA_DIR=data_dir, HOME=os.path.dirname(bin_))


def run_bridge(bin_, offline_env, data_dir, requests=(PING,), uid=USER):
    """One start-up and the requests as uid (root when 0); returns (exit status, replies,
    stderr)."""
    stdin = b"".join(json.dumps(r).encode() + b"\n" for r in requests)
    p = subprocess.run(command(bin_, uid), input=stdin,
                       env=environment(bin_, offline_env, data_dir), capture_output=True,
                       timeout=TIMEOUT, cwd=os.path.dirname(bin_))
    return (p.returncode, [json.loads(line) for line in p.stdout.splitlines()],
            p.stderr.decode("utf-8", "replace"))


def make(path, mode, uid, gid=None, content=b""):
    """A file (content bytes) or, with content None, a folder, owned by uid (group gid, uid's own
    unless given)."""
    if content is None:
        os.mkdir(path)
    else:
        with open(path, "wb") as f:
            f.write(content)
    os.chown(path, uid, uid if gid is None else gid)
    os.chmod(path, mode)


def mode_of(path):
    return stat.S_IMODE(os.lstat(path).st_mode)
