"""A message buffer that the running user cannot write must stop start-up, not lose every message
later. The binary runs as an unprivileged user (setpriv to nobody), or as root on an immutable
file; the buffer file must come out of it unchanged."""
import hashlib
import os
import pwd
import shutil
import sqlite3
import subprocess
import tempfile

import pytest

NOBODY = pwd.getpwnam("nobody")
AS_NOBODY = ["setpriv", f"--reuid={NOBODY.pw_uid}", f"--regid={NOBODY.pw_gid}", "--clear-groups"]


def snapshot(path):
    st = os.stat(path)
    with open(path, "rb") as f:
        digest = hashlib.sha256(f.read()).hexdigest()
    return digest, st.st_mtime_ns, st.st_mode, st.st_uid


def make_buffer(binary, env, path):
    """A buffer as the bridge leaves it, holding one row."""
    p = subprocess.run([binary], input=b"", env=env, capture_output=True, timeout=60)
    assert p.returncode == 0, p.stderr
    db = sqlite3.connect(path)
    db.execute("INSERT INTO pending_messages (identifier, chat_jid, author_jid, message_id,"
               " direction, sent_at, content) VALUES ('+1', 'a@s.whatsapp.net', '', 'M1',"
               " 'received', 't', 'hi')")
    db.commit()
    db.close()


def chown_nobody(*paths):
    for p in paths:
        os.chown(p, NOBODY.pw_uid, NOBODY.pw_gid)


def file_read_only(wa, buf):
    chown_nobody(wa, buf)
    os.chmod(buf, 0o400)
    return AS_NOBODY, None


def directory_read_only(wa, buf):
    chown_nobody(wa, buf)  # the file may be written, but no journal may be made beside it
    os.chmod(wa, 0o500)
    return AS_NOBODY, None


def immutable_file(wa, buf):
    p = subprocess.run(["chattr", "+i", buf], capture_output=True, text=True)
    if p.returncode != 0:
        pytest.skip(f"chattr +i is not supported here: {p.stderr.strip()}")
    return [], lambda: subprocess.run(["chattr", "-i", buf], check=True)


@pytest.mark.parametrize("make_read_only", [file_read_only, directory_read_only, immutable_file])
def test_read_only_buffer_fails_start_up(mervane_bin, offline_env, make_read_only):
    if os.geteuid() != 0:
        pytest.skip("needs root to run the bridge as another user or to set an immutable file")
    # Everything under a directory nobody can reach: pytest's own temporary folders are private.
    top = tempfile.mkdtemp(prefix="mervane-ro-")
    undo = None
    try:
        os.chmod(top, 0o755)
        binary = os.path.join(top, "mervane")
        shutil.copy(mervane_bin, binary)
        data = os.path.join(top, "data")
        wa = os.path.join(data, "whatsapp")
        buf = os.path.join(wa, "messages-buffer.db")
        env = dict(offline_env, TIRVO_DATA_DIR=data)
        make_buffer(binary, env, buf)
        os.chmod(data, 0o755)  # the bridge made it root's alone
        prefix, undo = make_read_only(wa, buf)
        before, names = snapshot(buf), sorted(os.listdir(wa))

        p = subprocess.run(prefix + [binary], input=b'{"id":"1","method":"ping"}\n', env=env,
                           capture_output=True, timeout=60)
        err = p.stderr.decode("utf-8", "replace")
        assert p.returncode == 1, err
        assert p.stdout == b""
        assert ("bridge init failed: open message buffer: buffer not writable: "
                "attempt to write a readonly database\n") in err
        assert snapshot(buf) == before
        assert sorted(os.listdir(wa)) == names
    finally:
        if undo:
            undo()
        shutil.rmtree(top)
