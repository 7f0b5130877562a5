"""The account and pairing store files below the data directory, driven through the real binary;
no chat server is reachable."""
import json
import os
import sqlite3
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


def paired_store(bin_, env, wa, identifier):
    """A device store as the chat library writes it, holding one paired device."""
    path = os.path.join(wa, identifier + ".db")
    open(path, "wb").close()
    code, _, err = run(bin_, env, [])  # the library lays out its tables, finds no device
    assert code == 0 and f"no paired device in {path}" in err, err
    db = sqlite3.connect(path)
    db.execute(
        "INSERT INTO whatsmeow_device (jid, registration_id, noise_key, identity_key,"
        " signed_pre_key, signed_pre_key_id, signed_pre_key_sig, adv_key, adv_details,"
        " adv_account_sig, adv_account_sig_key, adv_device_sig)"
        " VALUES (?, 1234, ?, ?, ?, 1, ?, ?, x'', ?, ?, ?)",
        (identifier[1:] + ":5@s.whatsapp.net", bytes(range(32)), bytes(range(1, 33)),
         bytes(range(2, 34)), bytes(64), bytes(32), bytes(64), bytes(32), bytes(64)))
    db.commit()
    db.close()
    return path


def buffered(buf):
    db = sqlite3.connect(buf)
    rows = sorted(db.execute("SELECT identifier, chat_jid, message_id FROM pending_messages"))
    db.close()
    return rows


def test_logout_of_an_account_that_could_not_connect(mervane_bin, offline_env):
    wa = os.path.join(offline_env["TIRVO_DATA_DIR"], "whatsapp")
    os.makedirs(wa)
    store = paired_store(mervane_bin, offline_env, wa, "+15550001111")
    other = paired_store(mervane_bin, offline_env, wa, "+15550002222")
    open(os.path.join(wa, "pairing-0123456789abcdef.db"), "wb").close()
    open(os.path.join(wa, "+15550004444"), "wb").close()
    os.mkdir(os.path.join(wa, "d.db"))
    buf = os.path.join(wa, "messages-buffer.db")
    db = sqlite3.connect(buf)
    for identifier, chat, message in [("+15550001111", "a@s.whatsapp.net", "M1"),
                                      ("+15550001111", "b@g.us", "M2"),
                                      ("+15550002222", "a@s.whatsapp.net", "M3")]:
        db.execute("INSERT INTO pending_messages (identifier, chat_jid, author_jid, message_id,"
                   " direction, sent_at, content) VALUES (?, ?, '', ?, 'received', 't', 'x')",
                   (identifier, chat, message))
    db.commit()
    db.close()
    files = sorted(os.listdir(wa))

    # Names that are no account store start-up would restore: each is a silent success that
    # touches nothing.
    untouched = ["+15550003333", "messages-buffer", "pairing-0123456789abcdef",
                 "../whatsapp/+15550002222", "+15550004444\0", "d", "", ".", ".."]
    requests = [{"id": "0", "method": "list_chats", "params": {"identifier": "+15550001111"}}]
    requests += [{"id": f"u{i}", "method": "logout", "params": {"identifier": name}}
                 for i, name in enumerate(untouched)]
    requests += [{"id": "1", "method": "logout", "params": {"identifier": "+15550001111"}},
                 {"id": "2", "method": "logout", "params": {"identifier": "+15550001111"}}]
    code, replies, err = run(mervane_bin, offline_env, requests)
    assert code == 0, err
    assert err.count("[mervane] restore failed for an account: connect: ") == 2
    assert err.count("[mervane] restore failed for an account: ") == 2
    assert replies[0] == {"id": "0",
                          "error": {"message": "account not connected: +15550001111"}}
    assert replies[1:] == [{"id": r["id"]} for r in requests[1:]]
    assert err.count("[mervane] logout: ") == 1
    assert ("[mervane] logout: removed an account that is not connected, locally only;"
            " the chat service was not told\n") in err
    assert not os.path.exists(store)
    assert sorted(os.listdir(wa)) == [n for n in files if n != "+15550001111.db"]
    assert buffered(buf) == [("+15550002222", "a@s.whatsapp.net", "M3")]

    # The next start tries only the other account.
    code, replies, err = run(mervane_bin, offline_env, [])
    assert code == 0
    assert err.count("[mervane] restore failed for an account: ") == 1
    assert os.path.exists(other)
