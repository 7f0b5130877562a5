"""The window list and screenshots over the simulated window facilities (pendrel_sim with a
script), for what a real X server cannot show: a pixel scale of 2, a system too old for
screenshots, windows without a process or without an owning application, the recorder's own
windows, and failing captures."""
import json
import os

import pytest

from window_helpers import Recorder, decode_shot

NO_WINDOW = "no capturable window found"


def run(built, tmp_path, windows, requests):
    """Runs pendrel_sim with the "windows" script section; returns the replies in order."""
    script = tmp_path / "script.json"
    script.write_text(json.dumps({"windows": windows}))
    r = Recorder(built("pendrel_sim"), dict(os.environ, PENDREL_SIM_SCRIPT=str(script)))
    replies = [r.call(method, params) for method, params in requests]
    code, err = r.close()
    assert code == 0, err
    return replies


def test_window_list(built, tmp_path):
    windows = {
        "list": [
            {"id": 1, "layer": 0, "pid": "self", "title": "Recorder", "owner": "pendrel",
             "bounds": [0, 0, 400, 300]},
            {"id": 2, "layer": 0, "title": "Orphan", "bounds": [0, 0, 400, 300]},
            {"id": 3, "layer": 0, "pid": 50, "title": "Doc 1", "owner": "Editor"},
            {"id": 4, "layer": 0, "pid": 50, "title": "Doc 2", "owner": "Editor"},
            {"id": 5, "layer": 0, "pid": 51, "title": "Player", "owner": "Player"},
        ],
        "bundleIds": {"50": "editor"},
    }
    [reply] = run(built, tmp_path, windows, [("windowList", None)])
    assert reply["result"] == {"windows": [
        {"pid": -1, "appName": "", "title": "Orphan", "bundleId": ""},
        {"pid": 50, "appName": "Editor", "title": "Doc 1", "bundleId": "editor"},
        {"pid": 50, "appName": "Editor", "title": "Doc 2", "bundleId": "editor"},
        {"pid": 51, "appName": "Player", "title": "Player", "bundleId": ""},
    ]}


def window(**kw):
    w = {"id": 7, "layer": 0, "pid": 50, "title": "Doc", "owner": "Editor",
         "bounds": [100, 100, 800, 600]}
    w.update(kw)
    return w


DISPLAYS = [{"id": 1, "frame": [0, 0, 1440, 900]}]

SCREENSHOTS = {
    "scale 2 doubles the requested pixels": (
        {"list": [window()], "displays": DISPLAYS, "pointPixelScale": 2}, False,
        {"appName": "Editor", "windowTitle": "Doc", "width": 1600, "height": 1200}),
    "the image's own size is reported": (
        {"list": [window()], "displays": DISPLAYS, "pointPixelScale": 2,
         "capturedSize": [1590, 1194]}, False,
        {"appName": "Editor", "windowTitle": "Doc", "width": 1590, "height": 1194}),
    "no owning application: the owner name": (
        {"list": [window(owningApplication=False, title=None)]}, False,
        {"appName": "Editor", "windowTitle": "", "width": 800, "height": 600}),
    "no owning application nor owner name: Screen": (
        {"list": [window(owningApplication=False, owner="", pid=None)]}, False,
        {"appName": "Screen", "windowTitle": "Doc", "width": 800, "height": 600}),
    "the recorder's own window is passed by": (
        {"list": [window(id=1, pid="self", owner="pendrel"), window(id=2, title="Other")]}, False,
        {"appName": "Editor", "windowTitle": "Other", "width": 800, "height": 600}),
    "full screen at scale 2": (
        {"list": [window()], "displays": DISPLAYS, "pointPixelScale": 2}, True,
        {"appName": "Screen", "windowTitle": "", "width": 2880, "height": 1800}),
    "only the recorder's own window": (
        {"list": [window(pid="self")]}, False, NO_WINDOW),
    "unreadable list": ({"list": None, "displays": DISPLAYS}, False, NO_WINDOW),
    "system too old": (
        {"list": [window()], "displays": DISPLAYS, "screenshotsSupported": False}, True,
        "screenshot needs macOS 14 or later"),
    "content query fails": (
        {"list": [window()], "contentError": "The user declined TCCs for application, window, "
                                             "display capture"}, False,
        "The user declined TCCs for application, window, display capture"),
    "capture fails": ({"list": [window()], "displays": DISPLAYS, "captureError": "stream failed"},
                      True, "stream failed"),
    "encoder yields no data": ({"list": [window()], "pngNoData": True}, False,
                               "failed to encode screenshot PNG"),
}


@pytest.mark.parametrize("case", SCREENSHOTS, ids=list(SCREENSHOTS))
def test_screenshot(built, tmp_path, case):
    windows, full_screen, want = SCREENSHOTS[case]
    [reply] = run(built, tmp_path, windows, [("screenshot", {"fullScreen": full_screen})])
    if isinstance(want, str):
        assert reply == {"id": reply["id"], "error": {"message": want}}
        return
    result = reply["result"]
    decode_shot(result, pixels=False)
    assert {k: v for k, v in result.items() if k != "pngBase64"} == want
