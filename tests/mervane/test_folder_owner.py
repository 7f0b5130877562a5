"""A "whatsapp" folder or file that another local user controls: the bridge runs as an unprivileged
user (uid 65534) beside a second one (uid 65533) and root, all from a root test, in a shared sticky
folder as /tmp is. Driven through the real binary with no chat server reachable."""
import os

import pytest

from other_users import OTHER, USER, make, mode_of, needs_root, run_bridge, shared

pytestmark = needs_root


def test_a_folder_another_user_made_first_is_refused(shared, offline_env):
    base, bin_ = shared
    data = os.path.join(base, "tirvo")
    wa = os.path.join(data, "whatsapp")
    make(data, 0o755, OTHER, content=None)
    make(wa, 0o777, OTHER, content=None)
    buffer = os.path.join(wa, "messages-buffer.db")
    make(buffer, 0o666, OTHER)

    code, replies, err = run_bridge(bin_, offline_env, data)
    assert code == 1, err
    assert replies == []
    failures = [line for line in err.splitlines() if "owned by uid" in line]
    assert len(failures) == 1 and wa in failures[0] and f"owned by uid {OTHER}" in failures[0], err
    # Nothing written into the other user's files, nothing created beside them.
    assert os.path.getsize(buffer) == 0
    assert sorted(os.listdir(wa)) == ["messages-buffer.db"]
    assert mode_of(wa) == 0o777 and mode_of(buffer) == 0o666


def test_tightening_goes_past_an_entry_it_cannot_change(shared, offline_env):
    base, bin_ = shared
    data = os.path.join(base, "data")
    make(data, 0o700, USER, content=None)
    wa = os.path.join(data, "whatsapp")
    make(wa, 0o755, USER, content=None)
    # Made first, so a directory listing is likely to meet it before the user's files.
    root_file = os.path.join(wa, "left-by-root.log")
    make(root_file, 0o644, 0)
    own = ["+15550001.db", "+15550002.db", "messages-buffer.db"]
    for name in own:
        make(os.path.join(wa, name), 0o644, USER)

    code, replies, err = run_bridge(bin_, offline_env, data)
    assert code == 0, err
    assert replies == [{"id": "1", "result": {"pong": "ok"}}]
    assert mode_of(wa) == 0o700
    assert {name: mode_of(os.path.join(wa, name)) for name in own} == {n: 0o600 for n in own}
    assert mode_of(root_file) == 0o644
    assert root_file in err and "tightened" in err


def test_own_files_in_a_folder_the_user_does_not_own_are_tightened_then_refused(
        shared, offline_env):
    base, bin_ = shared
    data = os.path.join(base, "data")
    make(data, 0o755, 0, content=None)
    wa = os.path.join(data, "whatsapp")
    make(wa, 0o775, 0, gid=USER, content=None)  # the user writes it through the group
    store = os.path.join(wa, "+15550001.db")
    make(store, 0o644, USER)

    code, replies, err = run_bridge(bin_, offline_env, data)
    assert code == 1, err
    assert replies == []
    assert mode_of(store) == 0o600
    assert mode_of(wa) == 0o775
    assert "owned by uid 0" in err and wa in err
    assert sorted(os.listdir(wa)) == ["+15550001.db"]  # no buffer made there


def test_a_whatsapp_link_is_never_changed(shared, offline_env):
    base, bin_ = shared
    data = os.path.join(base, "data")
    os.mkdir(data)
    target = os.path.join(base, "shared-folder")
    make(target, 0o1777, 0, content=None)
    log = os.path.join(target, "someone.log")
    make(log, 0o664, OTHER, content=b"theirs")
    wa = os.path.join(data, "whatsapp")
    os.symlink(target, wa)

    # Run as root: the link's folder is root's own, but open to everyone.
    code, replies, err = run_bridge(bin_, offline_env, data, uid=0)
    assert code == 1, err
    assert replies == []
    assert "cannot be made private" in err and wa in err
    assert "tightened" not in err
    assert mode_of(target) == 0o1777 and mode_of(log) == 0o664
    assert sorted(os.listdir(target)) == ["someone.log"]


def test_a_whatsapp_link_to_a_private_folder_is_used(shared, offline_env):
    base, bin_ = shared
    data = os.path.join(base, "data")
    make(data, 0o700, USER, content=None)
    target = os.path.join(base, "private")
    make(target, 0o700, USER, content=None)
    os.symlink(target, os.path.join(data, "whatsapp"))

    code, replies, err = run_bridge(bin_, offline_env, data)
    assert code == 0, err
    assert replies == [{"id": "1", "result": {"pong": "ok"}}]
    assert mode_of(os.path.join(target, "messages-buffer.db")) == 0o600
    assert os.path.islink(os.path.join(data, "whatsapp")) and mode_of(target) == 0o700


@pytest.mark.parametrize("name, code, expected", [
    ("messages-buffer.db", 1, "open message buffer: "),
    ("+15550001.db", 0, "restore failed for an account: "),
])
def test_a_file_another_user_owns_is_not_opened(shared, offline_env, name, code, expected):
    base, bin_ = shared
    data = os.path.join(base, "data")
    make(data, 0o700, USER, content=None)
    wa = os.path.join(data, "whatsapp")
    make(wa, 0o700, USER, content=None)
    theirs = os.path.join(wa, name)
    make(theirs, 0o666, OTHER)

    got, _, err = run_bridge(bin_, offline_env, data)
    assert got == code, err
    line = next(line for line in err.splitlines() if expected in line)
    assert f"{theirs}: owned by uid {OTHER}" in line, err
    assert os.path.getsize(theirs) == 0 and mode_of(theirs) == 0o666
