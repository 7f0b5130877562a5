"""The account and pairing store files below the data directory, driven through the real binary;
no chat server is reachable."""
import json
import os
import subprocess

TIMEOUT = 60


def run(bin_, env, requests):
    stdin = b"".join(json.dumps(r).encode() + b"\n" for r in requests)
    p = subprocess.run([bin_], input=stdin, env=env, capture_output=True, timeout=TIMEOUT)
    return (p.returncode, [json.loads(line) for line in p.stdout.splitlines()],
            p.stderr.decode("utf-8", "replace"))


def test_data_dir_written_with_a_leading_double_slash(mervane_bin, offline_env, tmp_path):
    # "//tmp/..." is the same directory as "/tmp/...", for the buffer and every device store.
    data = "/" + str(tmp_path / "data")
    assert data.startswith("//")
    wa = os.path.join(data, "whatsapp")
    os.makedirs(wa)
    open(os.path.join(wa, "+1.db"), "wb").close()
    env = dict(offline_env, TIRVO_DATA_DIR=data)
    code, replies, err = run(mervane_bin, env, [{"id": "1", "method": "pair_start"}])
    assert code == 0, err
    assert "invalid uri authority" not in err
    assert f"[mervane] restore failed for an account: no paired device in {wa}/+1.db\n" in err
    assert replies[0]["error"]["message"].startswith("pair_start: Connect: ")
    assert sorted(os.listdir(wa)) == ["+1.db", "messages-buffer.db"]
