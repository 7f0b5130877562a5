"""What another local user plants, links or swaps on the way to the bridge's files: the bridge runs
as an unprivileged user (uid 65534) beside a second one (uid 65533) and root, all from a root
test, in a shared sticky folder as /tmp is. Driven through the real binary with no chat server
reachable."""
import json
import os
import shutil
import sqlite3
import stat
import subprocess
import tempfile

import pytest

from other_users import (OTHER, PING, PONG, TIMEOUT, USER, command, environment, make, mode_of,
                         needs_root, run_bridge, shared)

pytestmark = needs_root


def link(target, path, uid):
    os.symlink(target, path)
    os.lchown(path, uid, uid)


def snapshot(folder):
    """{name: (owner, mode, bytes)} of every entry in folder, links not followed."""
    out = {}
    for name in sorted(os.listdir(folder)):
        path = os.path.join(folder, name)
        st = os.lstat(path)
        if stat.S_ISREG(st.st_mode):
            with open(path, "rb") as f:
                content = f.read()
        else:
            content = os.readlink(path) if stat.S_ISLNK(st.st_mode) else None
        out[name] = (st.st_uid, stat.S_IMODE(st.st_mode), content)
    return out


def user_folder(base, name, mode=0o700):
    path = os.path.join(base, name)
    make(path, mode, USER, content=None)
    return path


def data_with_wa(base, wa_mode=0o700):
    """The user's data folder "data" with its "whatsapp" folder; returns (data, wa)."""
    data = user_folder(base, "data")
    return data, user_folder(data, "whatsapp", wa_mode)


def user_database(folder, name="mine.db"):
    """A database of the user's with one table, as some other program of theirs keeps it."""
    path = os.path.join(folder, name)
    db = sqlite3.connect(path)
    db.execute("CREATE TABLE notes (text TEXT)")
    db.commit()
    db.close()
    os.chown(path, USER, USER)
    return path


def tables(path):
    db = sqlite3.connect(f"file:{path}?mode=ro", uri=True)
    try:
        return sorted(r[0] for r in db.execute("SELECT name FROM sqlite_master WHERE type='table'"))
    finally:
        db.close()


# ---- Entries planted in a folder that was open, then tightened (the whatsapp folder was 0777).


def planted_store_link(base):
    elsewhere = user_folder(base, "elsewhere")
    mine = user_database(elsewhere)
    data, wa = data_with_wa(base, 0o777)
    store = os.path.join(wa, "+15550001.db")
    link(mine, store, OTHER)
    return data, dict(watch=elsewhere, entry=store, code=0,
                      line=f"restore failed for an account: open container: {store}: ")


def planted_buffer_link(base):
    elsewhere = user_folder(base, "elsewhere")
    user_database(elsewhere)
    data, wa = data_with_wa(base, 0o777)
    buffer = os.path.join(wa, "messages-buffer.db")
    link(os.path.join(elsewhere, "mine.db"), buffer, OTHER)
    return data, dict(watch=elsewhere, entry=buffer, code=1,
                      line=f"bridge init failed: open message buffer: {buffer}: ")


def planted_dangling_buffer_link(base):
    theirs = os.path.join(base, "theirs")
    make(theirs, 0o777, OTHER, content=None)
    data, wa = data_with_wa(base, 0o777)
    buffer = os.path.join(wa, "messages-buffer.db")
    link(os.path.join(theirs, "buffer.db"), buffer, OTHER)
    return data, dict(watch=theirs, entry=buffer, code=1,
                      line=f"bridge init failed: open message buffer: {buffer}: ")


@pytest.mark.parametrize("plant", [planted_store_link, planted_buffer_link,
                                   planted_dangling_buffer_link])
def test_a_link_planted_in_an_open_folder_is_not_followed(shared, offline_env, plant):
    base, bin_ = shared
    data, case = plant(base)
    before = snapshot(case["watch"])

    code, _, err = run_bridge(bin_, offline_env, data)
    assert code == case["code"], err
    failures = [line for line in err.splitlines() if case["line"] in line]
    assert len(failures) == 1 and "symbolic link" in failures[0], err
    assert snapshot(case["watch"]) == before
    assert os.path.islink(case["entry"])


def forged_journal(buffer, row_text):
    """A rollback journal that, replayed into the buffer, leaves it holding a row of row_text: the
    journal of a copy of the buffer with that row, taken while a transaction changes the copy."""
    work = tempfile.mkdtemp(prefix="forge-")
    try:
        copy = os.path.join(work, "copy.db")
        shutil.copy(buffer, copy)
        db = sqlite3.connect(copy, isolation_level=None)
        db.execute("INSERT INTO pending_messages (identifier, chat_jid, message_id, direction,"
                   " content) VALUES ('+15550001', '1@s.whatsapp.net', 'forged', 'in', ?)",
                   (row_text,))
        db.execute("PRAGMA synchronous=OFF")
        db.execute("BEGIN")
        db.execute("DELETE FROM pending_messages")
        db.execute("PRAGMA user_version=7")
        with open(copy + "-journal", "rb") as f:
            journal = f.read()
        db.execute("ROLLBACK")
        db.close()
        return journal
    finally:
        shutil.rmtree(work)


@pytest.mark.parametrize("mode", [0o666, 0o644])
def test_a_journal_another_user_planted_is_never_replayed(shared, offline_env, mode):
    base, bin_ = shared
    data, wa = data_with_wa(base)
    code, _, err = run_bridge(bin_, offline_env, data)  # the user's own buffer, empty
    assert code == 0, err
    buffer = os.path.join(wa, "messages-buffer.db")
    journal = os.path.join(wa, "messages-buffer.db-journal")
    make(journal, mode, OTHER, content=forged_journal(buffer, "written by another user"))
    before = snapshot(wa)

    code, replies, err = run_bridge(bin_, offline_env, data)
    assert code == 1, err
    assert replies == []
    failures = [line for line in err.splitlines() if "bridge init failed" in line]
    assert failures == [f"bridge init failed: open message buffer: {journal}: "
                        f"owned by uid {OTHER}"], err
    after = snapshot(wa)
    assert after == before
    db = sqlite3.connect(f"file:{buffer}?mode=ro&immutable=1", uri=True)
    assert db.execute("SELECT count(*) FROM pending_messages").fetchone() == (0,)
    db.close()


# ---- The folders on the way to the data folder.


# Folders from a folder of the user's down to the data folder, as (name, owner, mode); the first
# with an owner other than the user or root, or writable by others without being sticky, is the
# one refused.
OPEN_WAYS = [
    [("tirvo", OTHER, 0o777)],  # the README's /tmp/tirvo, made first by another user
    [("tirvo", OTHER, 0o755)],
    [("tirvo", 0, 0o777)],
    [("tirvo", USER, 0o775)],
    [("up", OTHER, 0o777), ("tirvo", USER, 0o700)],
    [("up", 0, 0o757), ("tirvo", USER, 0o700)],
    [("up", 0, 0o1777), ("mid", OTHER, 0o1777), ("tirvo", USER, 0o700)],
]


@pytest.mark.parametrize("folders", OPEN_WAYS)
def test_open_folders_on_the_way_are_refused_before_anything_is_made(shared, offline_env,
                                                                     folders):
    base, bin_ = shared
    path = user_folder(base, "top", 0o755)
    refused = None
    for name, owner, mode in folders:
        path = os.path.join(path, name)
        make(path, mode, owner, content=None)
        stranger = owner not in (0, USER) or (mode & 0o022 and not mode & 0o1000)
        if stranger and refused is None:
            refused = (path, owner, mode)

    code, replies, err = run_bridge(bin_, offline_env, path)
    assert code == 1, err
    assert replies == []
    lines = [line for line in err.splitlines() if "bridge init failed" in line]
    folder, owner, mode = refused
    assert len(lines) == 1, err
    assert f"{folder} is owned by uid {owner} with mode {mode:04o}" in lines[0], err
    assert os.listdir(path) == []


def test_a_whatsapp_link_into_an_open_folder_is_refused(shared, offline_env):
    base, bin_ = shared
    open_ = os.path.join(base, "open")
    make(open_, 0o777, OTHER, content=None)
    target = user_folder(open_, "private")  # the user's own, but in a folder anyone may change
    data = user_folder(base, "data")
    link(target, os.path.join(data, "whatsapp"), USER)

    code, _, err = run_bridge(bin_, offline_env, data)
    assert code == 1, err
    assert f"{open_} is owned by uid {OTHER} with mode 0777" in err, err
    assert os.listdir(target) == []


def test_a_link_of_another_user_on_the_way_is_not_followed(shared, offline_env):
    base, bin_ = shared
    mine = user_folder(base, "mine")
    data = os.path.join(base, "tirvo")
    link(mine, data, OTHER)  # in the sticky folder, before the user made it

    code, _, err = run_bridge(bin_, offline_env, data)
    assert code == 1, err
    assert f"{data} " in err and f"uid {OTHER}" in err, err
    assert os.listdir(mine) == []


def test_a_whatsapp_folder_renamed_while_running_changes_nothing(shared, offline_env):
    base, bin_ = shared
    data, wa = data_with_wa(base)
    theirs = os.path.join(base, "theirs")
    make(theirs, 0o777, OTHER, content=None)
    theirs_changed = os.stat(theirs).st_mtime_ns
    p = subprocess.Popen(command(bin_, USER), stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE, env=environment(bin_, offline_env, data),
                         cwd=base)
    try:
        p.stdin.write(json.dumps(PING).encode() + b"\n")
        p.stdin.flush()
        assert json.loads(p.stdout.readline()) == PONG
        moved = wa + "-moved"
        os.rename(wa, moved)
        link(theirs, wa, USER)
        p.stdin.write(b'{"id":"2","method":"pair_start"}\n')
        p.stdin.flush()
        reply = json.loads(p.stdout.readline())
        p.stdin.close()
        err = p.stderr.read().decode("utf-8", "replace")
        assert p.wait(TIMEOUT) == 0, err
    finally:
        if p.poll() is None:
            p.kill()
            p.wait()
    assert reply["error"]["message"].startswith("pair_start: Connect: "), reply
    # A store made and removed there would have changed the folder's time.
    assert os.listdir(theirs) == [] and os.stat(theirs).st_mtime_ns == theirs_changed
    assert "messages-buffer.db" in os.listdir(moved)


@pytest.mark.parametrize("length, requests", [
    (470, [PING, {"id": "2", "method": "pair_start"}]),
    (480, [PING]),
    (3000, [PING, {"id": "2", "method": "pair_start"}]),
])
def test_a_long_data_folder_path_works(shared, offline_env, length, requests):
    base, bin_ = shared
    data = base
    while len(data) < length:
        data = os.path.join(data, "d" * min(200, max(1, length - len(data) - 1)))
    code, replies, err = run_bridge(bin_, offline_env, data, requests)
    assert code == 0, err
    assert replies[0] == PONG
    if len(replies) > 1:
        assert replies[1]["error"]["message"].startswith("pair_start: Connect: "), replies
    assert "messages-buffer.db" in os.listdir(os.path.join(data, "whatsapp"))


# ---- Links inside the user's private folder.


@pytest.mark.parametrize("name, code, line", [
    ("messages-buffer.db", 1, "bridge init failed: open message buffer: "),
    ("+15550001.db", 0, "restore failed for an account: open container: "),
])
@pytest.mark.parametrize("dangling", [False, True])
def test_a_link_in_the_private_folder_is_not_followed(shared, offline_env, name, code, line,
                                                      dangling):
    base, bin_ = shared
    public = os.path.join(base, "public")
    make(public, 0o1777, 0, content=None)
    target = os.path.join(public, "mine.db")
    if not dangling:
        user_database(public)
        os.chmod(target, 0o644)
    data, wa = data_with_wa(base)
    entry = os.path.join(wa, name)
    link(target, entry, USER)
    before = snapshot(public)

    got, _, err = run_bridge(bin_, offline_env, data)
    assert got == code, err
    failures = [x for x in err.splitlines() if f"{line}{entry}: " in x]
    assert len(failures) == 1 and "symbolic link" in failures[0], err
    assert snapshot(public) == before


# ---- A "whatsapp" link: judged, never changed; odd links say what they are.


def test_nothing_is_changed_through_a_whatsapp_link(shared, offline_env):
    base, bin_ = shared
    data = os.path.join(base, "data")
    os.mkdir(data)
    target = os.path.join(base, "shared-folder")
    make(target, 0o1777, 0, content=None)
    make(os.path.join(target, "root.log"), 0o664, 0, content=b"root's")
    make(os.path.join(target, "notes.db"), 0o644, 0, content=b"root's")
    os.symlink(target, os.path.join(data, "whatsapp"))
    before = snapshot(target)

    code, _, err = run_bridge(bin_, offline_env, data, uid=0)
    assert code == 1, err
    assert "tightened" not in err
    assert mode_of(target) == 0o1777
    assert snapshot(target) == before


def test_a_link_to_a_private_folder_with_open_files_is_refused_unchanged(shared, offline_env):
    base, bin_ = shared
    data = user_folder(base, "data")
    target = user_folder(base, "private")
    store = os.path.join(target, "+15550001.db")
    make(store, 0o644, USER)
    os.symlink(target, os.path.join(data, "whatsapp"))

    code, _, err = run_bridge(bin_, offline_env, data)
    assert code == 1, err
    assert "+15550001.db has mode 0644, which is never changed through the link" in err, err
    assert mode_of(store) == 0o644 and os.listdir(target) == ["+15550001.db"]


@pytest.mark.parametrize("target, cause", [
    ("gone", "dangling symbolic link"),
    ("whatsapp", "symbolic link loop"),
    ("/dev/null", "not a folder"),
])
def test_an_odd_whatsapp_link_says_what_it_is(shared, offline_env, target, cause):
    base, bin_ = shared
    data = user_folder(base, "data")
    wa = os.path.join(data, "whatsapp")
    link(target, wa, USER)

    code, replies, err = run_bridge(bin_, offline_env, data)
    assert code == 1, err
    assert replies == []
    lines = [line for line in err.splitlines() if "bridge init failed" in line]
    assert len(lines) == 1 and wa in lines[0] and cause in lines[0], err
    assert "Not a directory" not in err
    assert os.listdir(data) == ["whatsapp"]


def test_roots_private_folder_names_its_owner(shared, offline_env):
    base, bin_ = shared
    data = os.path.join(base, "data")
    make(data, 0o755, 0, content=None)
    wa = os.path.join(data, "whatsapp")
    make(wa, 0o700, 0, content=None)

    code, _, err = run_bridge(bin_, offline_env, data)
    assert code == 1, err
    assert f"{wa}: owned by uid 0" in err, err
    assert "Permission denied" not in err


# ---- What stays as it was.


def test_the_readme_line_works_in_a_fresh_folder(shared, offline_env):
    base, bin_ = shared
    data = os.path.join(base, "tirvo")
    code, replies, err = run_bridge(bin_, offline_env, data)
    assert code == 0, err
    assert replies == [PONG]
    wa = os.path.join(data, "whatsapp")
    assert mode_of(data) == 0o700 and mode_of(wa) == 0o700
    assert {name: mode for name, (_, mode, _) in snapshot(wa).items()} == {
        "messages-buffer.db": 0o600}
    assert os.stat(wa).st_uid == USER
