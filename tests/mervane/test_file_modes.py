"""Who can read the bridge's files: the "whatsapp" folder and everything in it belong to the
user alone, whatever the umask the bridge was started with. Driven through the real binary with
no chat server reachable."""
import json
import os
import stat
import subprocess

TIMEOUT = 60


def start_once(bin_, env, umask=0o022):
    """One start-up and a ping under the given umask; returns (exit status, replies, stderr)."""
    p = subprocess.run([bin_], input=b'{"id":"1","method":"ping"}\n', env=env,
                       capture_output=True, timeout=TIMEOUT,
                       preexec_fn=lambda: os.umask(umask))
    return (p.returncode, [json.loads(line) for line in p.stdout.splitlines()],
            p.stderr.decode("utf-8", "replace"))


def modes(folder):
    """{name: permission bits} of the folder itself ("." ) and of each entry in it."""
    found = {".": stat.S_IMODE(os.lstat(folder).st_mode)}
    for name in os.listdir(folder):
        found[name] = stat.S_IMODE(os.lstat(os.path.join(folder, name)).st_mode)
    return found


def test_fresh_data_directory_is_private_to_the_user(mervane_bin, offline_env, tmp_path):
    data = tmp_path / "new" / "data"
    env = dict(offline_env, TIRVO_DATA_DIR=str(data))
    code, replies, err = start_once(mervane_bin, env)
    assert code == 0, err
    assert replies == [{"id": "1", "result": {"pong": "ok"}}]
    # Every folder the bridge made, the missing parents included, and every file in "whatsapp".
    for folder in (tmp_path / "new", data, data / "whatsapp"):
        assert stat.S_IMODE(os.stat(folder).st_mode) == 0o700, folder
    found = modes(data / "whatsapp")
    assert "messages-buffer.db" in found
    assert found == {".": 0o700, **{n: 0o600 for n in found if n != "."}}
    assert "tightened" not in err


def test_folder_of_an_earlier_version_is_tightened_once(mervane_bin, offline_env, tmp_path):
    wa = tmp_path / "data" / "whatsapp"
    os.makedirs(wa)
    os.chmod(wa, 0o755)
    store = wa / "+15550001.db"
    store.write_bytes(b"")
    notes = wa / "notes.txt"
    notes.write_bytes(b"kept as it is")
    for f in (store, notes):
        os.chmod(f, 0o644)
    sub = wa / "sub"
    os.mkdir(sub)
    os.chmod(sub, 0o755)
    env = dict(offline_env, TIRVO_DATA_DIR=str(tmp_path / "data"))

    code, replies, err = start_once(mervane_bin, env)
    assert code == 0, err
    assert replies == [{"id": "1", "result": {"pong": "ok"}}]
    found = modes(wa)
    assert found["."] == 0o700
    assert found["+15550001.db"] == 0o600 and found["notes.txt"] == 0o600
    assert found["messages-buffer.db"] == 0o600
    assert found["sub"] == 0o755  # only the folder and its regular files
    assert notes.read_bytes() == b"kept as it is"
    assert store.exists()
    assert err.count("tightened") == 1, err

    # Nothing is left to tighten on the next start.
    code, _, err = start_once(mervane_bin, env)
    assert code == 0, err
    assert "tightened" not in err


def test_folder_the_user_made_stricter_is_left_alone(mervane_bin, offline_env, tmp_path):
    wa = tmp_path / "data" / "whatsapp"
    os.makedirs(wa)
    os.chmod(wa, 0o700)
    store = wa / "+15550001.db"
    store.write_bytes(b"")
    os.chmod(store, 0o400)
    env = dict(offline_env, TIRVO_DATA_DIR=str(tmp_path / "data"))

    code, _, err = start_once(mervane_bin, env, umask=0o000)
    assert code == 0, err
    found = modes(wa)
    assert found["."] == 0o700 and found["+15550001.db"] == 0o400
    assert found["messages-buffer.db"] == 0o600
    assert "tightened" not in err
