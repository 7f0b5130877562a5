"""The window list and screenshots of the real recorder on a private X server (Xvfb with openbox),
with plain coloured test windows (x11_test_window) and small X clients (xlogo)."""
import os
import subprocess
import time

import pytest

from window_helpers import Recorder, XDesktop, colours, decode_shot, rgb
from x_server import XVFB, start_xvfb

NO_WINDOW = "no capturable window found"
NO_DISPLAY = "no display available to capture system audio"


@pytest.fixture
def desktop(x_display, built):
    d = XDesktop(x_display, built("x11_test_window"))
    assert d.stacking() == [], "windows left over from an earlier test"
    yield d
    d.close_all()


def start_recorder(built, display):
    env = {k: v for k, v in os.environ.items() if k != "DISPLAY"}
    if display is not None:
        env["DISPLAY"] = display
    return Recorder(built("pendrel"), env)


@pytest.fixture
def recorder(x_display, built):
    r = start_recorder(built, x_display)
    yield r
    code, err = r.close()
    assert code == 0, err


@pytest.fixture
def two_monitors(desktop):
    """The 1280x800 screen split into "left" (768 wide) and "right" (512 wide); windows are made
    after this, since openbox re-places windows when the monitors change."""
    desktop.run("xrandr", "--setmonitor", "left", "768/203x800/212+0+0", "screen")
    desktop.run("xrandr", "--setmonitor", "right", "512/135x800/212+768+0", "none")
    yield
    desktop.run("xrandr", "--delmonitor", "right")
    desktop.run("xrandr", "--delmonitor", "left")


def no_bare_slash(raw):
    return b"/" not in raw.replace(b"\\/", b"")


def test_window_list_keeps_titled_layer0_windows_front_to_back(desktop, recorder):
    logo, logo_win = desktop.start_app("xlogo", "-geometry", "150x120+40+40")
    host_proc, [host] = desktop.open("Host", klass="Electron", geometry="200x150+300+40")
    _, [untitled] = desktop.open(None, geometry="100x80+520+40")
    _, [hidden] = desktop.open("Hidden", geometry="100x80+660+40")
    desktop.open("Panel", kind="DOCK", geometry="300x30+0+700")
    twins, [first, second] = desktop.open("First/1", twin="Second", geometry="120x90+40+300")
    desktop.stack(hidden, second, host, untitled, logo_win, first)
    desktop.minimise(hidden)

    windows = recorder.result("windowList")["windows"]
    tw = {"pid": twins.pid, "appName": "TestWindow", "bundleId": "x11_test_window"}
    assert windows == [
        dict(tw, title="Second"),
        {"pid": host_proc.pid, "appName": "Electron", "title": "Host",
         "bundleId": "x11_test_window"},
        {"pid": logo.pid, "appName": "XLogo", "title": "xlogo", "bundleId": "xlogo"},
        dict(tw, title="First/1"),
    ]
    assert no_bare_slash(recorder.raw["w1"])


def window(name, **kw):
    """A test window: undecorated (so its frame is its size), class = name unless given."""
    spec = dict(name=name, klass=kw.pop("klass", name or "Untitled"), undecorated=True)
    spec.update(kw)
    return spec


FRONTMOST = {
    "follows the stacking order, not the focus": (
        [window("Top", geometry="160x120+300+200", colour="00aa00"),
         window("Focused", geometry="160x120+100+100", colour="aa0000", focus=True)],
        "Top"),
    "skips host, runtime, too thin and minimised windows": (
        [window("Minimised", geometry="160x120+500+100", colour="999999", minimise=True),
         window("Host", klass="Tirvo", geometry="200x150+100+100", colour="aa0000"),
         window("Runtime", klass="Electron", geometry="200x150+150+150", colour="aa00aa"),
         window("Thin", geometry="7x100+400+100", colour="0000aa"),
         window("Target", geometry="160x120+300+300", colour="00aa00")],
        "Target"),
    "takes an 8 x 8 window": (
        [window("Tiny", geometry="8x8+600+100", colour="00aa00"),
         window("Big", geometry="300x200+100+100", colour="aa0000")],
        "Tiny"),
    "takes an untitled window": (
        [window(None, geometry="160x120+300+200", colour="00aa00"),
         window("Titled", geometry="160x120+100+100", colour="aa0000")],
        None),
}


@pytest.mark.parametrize("case", FRONTMOST, ids=list(FRONTMOST))
def test_window_screenshot_takes_the_frontmost_eligible_window(desktop, recorder, case):
    specs, chosen = FRONTMOST[case]
    ids = {}
    for spec in specs:
        spec = dict(spec)
        focus, minimise = spec.pop("focus", False), spec.pop("minimise", False)
        _, [win] = desktop.open(**spec)
        ids[spec["name"]] = (win, spec, focus, minimise)
    for win, _, focus, _ in ids.values():
        if focus:
            desktop.run("xdotool", "windowactivate", "--sync", str(win))
    desktop.stack(*(win for win, *_ in ids.values()))
    for win, _, _, minimise in ids.values():
        if minimise:
            desktop.minimise(win)
    if any(focus for _, _, focus, _ in ids.values()):
        active = desktop.run("xprop", "-root", "_NET_ACTIVE_WINDOW").stdout
        assert hex(ids["Focused"][0]) in active  # focus and stacking really differ here

    shot = recorder.result("screenshot")
    _, spec, _, _ = ids[chosen]
    size = spec["geometry"].split("+")[0]
    assert shot["appName"] == spec["klass"]
    assert shot["windowTitle"] == (chosen or "")
    width, height, rows = decode_shot(shot)
    assert f"{width}x{height}" == size
    assert colours(rows) == {rgb(spec["colour"])}


def test_covered_window_is_captured_with_its_own_pixels(desktop, recorder):
    _, logo = desktop.start_app("xlogo", "-geometry", "200x160+100+100")
    solo = recorder.result("screenshot")
    assert (solo["appName"], solo["windowTitle"]) == ("XLogo", "xlogo")
    solo_image = decode_shot(solo)

    # The host's own window lies over the logo; a screenshot passes it by and takes the logo.
    _, [cover] = desktop.open("Host", klass="Electron", geometry="200x160+150+150",
                              colour="ff0000", undecorated=True)
    desktop.run("xdotool", "windowactivate", "--sync", str(logo))  # the same title-bar look
    desktop.stack(cover, logo)
    deadline = time.monotonic() + 5
    while True:
        covered = recorder.result("screenshot")
        assert (covered["appName"], covered["windowTitle"]) == ("XLogo", "xlogo")
        if decode_shot(covered) == solo_image or time.monotonic() > deadline:
            break
        time.sleep(0.2)  # the window manager may still be redrawing the frame
    assert decode_shot(covered) == solo_image
    assert rgb("ff0000") not in colours(solo_image[2])

    # The screen itself shows the cover there.
    full = recorder.result("screenshot", {"fullScreen": True})
    _, _, rows = decode_shot(full)
    x, y = 260, 260
    assert tuple(rows[y][3 * x:3 * x + 3]) == rgb("ff0000")


FULL_SCREEN = {
    "window on the right monitor": ([window("Right", geometry="200x150+900+300")], (512, 800)),
    "window centre on no monitor": ([window("Off", geometry="200x150+1200+750")], (768, 800)),
    "no capturable window": ([window("Host", klass="Electron", geometry="200x150+900+300")],
                             (768, 800)),
}


@pytest.mark.parametrize("case", FULL_SCREEN, ids=list(FULL_SCREEN))
def test_full_screen_captures_the_monitor_of_the_frontmost_window(desktop, two_monitors, recorder,
                                                                  case):
    specs, size = FULL_SCREEN[case]
    for spec in specs:
        desktop.open(**spec)
    shot = recorder.result("screenshot", {"fullScreen": True})
    assert (shot["appName"], shot["windowTitle"]) == ("Screen", "")
    width, height, rows = decode_shot(shot)
    assert (width, height) == size
    assert no_bare_slash(recorder.raw["w1"])


def test_window_on_a_monitor_off_the_screen(desktop, recorder):
    """A window placed far outside the screen is still captured on its own; its monitor lies off
    the screen, so the full-screen capture fails with a reply."""
    desktop.run("xrandr", "--setmonitor", "far", "100/26x100/26+3000+3000", "none")
    try:
        _, [win] = desktop.open("Far", geometry="100x100+3000+3000", colour="00aa00",
                                undecorated=True)
        shot = recorder.result("screenshot")
        _, _, rows = decode_shot(shot)
        assert (shot["width"], shot["height"]) == (100, 100)
        assert colours(rows) == {rgb("00aa00")}
        message = recorder.error("screenshot", {"fullScreen": True})
        assert message.startswith("capture display ") and "off the screen" in message
    finally:
        desktop.run("xrandr", "--delmonitor", "far")


def test_no_capturable_window(desktop, recorder):
    assert recorder.result("windowList") == {"windows": []}
    assert recorder.error("screenshot") == NO_WINDOW
    desktop.open("Host", klass="Tirvo")
    assert recorder.error("screenshot") == NO_WINDOW
    shot = recorder.result("screenshot", {"fullScreen": True})
    assert (shot["appName"], shot["windowTitle"]) == ("Screen", "")
    assert decode_shot(shot)[:2] == (1280, 800)


def test_window_destroyed_around_a_screenshot_gives_replies(desktop, recorder):
    proc, [win] = desktop.open("Doomed", geometry="300x300+100+100", undecorated=True)
    # The first window capture of a connection waits a moment for repaints; the window goes
    # during that wait or between later requests.
    ids = [recorder.send("screenshot") for _ in range(40)]
    time.sleep(0.05)
    proc.stdin.close()
    proc.wait(timeout=10)
    for id_ in ids:
        r = recorder.reply(id_)
        if "error" in r:
            text = r["error"]["message"]
            assert text == NO_WINDOW or text.startswith("capture window "), text
        else:
            decode_shot(r["result"])
    assert recorder.error("screenshot") == NO_WINDOW
    assert recorder.result("windowList") == {"windows": []}


def free_display(n=4097):
    """The first display from :n up that no X server listens on."""
    while os.path.exists(f"/tmp/.X11-unix/X{n}"):
        n += 1
    return f":{n}"


@pytest.mark.parametrize("kind", ["unset", "no such screen", "unreachable"])
def test_without_an_x_display_requests_still_get_replies(built, x_display, kind):
    display = {"unset": None, "no such screen": x_display + ".7",
               "unreachable": free_display()}[kind]
    r = start_recorder(built, display)
    assert r.result("windowList") == {"windows": []}
    assert r.error("screenshot") == NO_WINDOW
    assert r.error("screenshot", {"fullScreen": True}) == NO_DISPLAY
    code, err = r.close()
    assert code == 0, err


def test_x_server_going_away_leaves_the_recorder_serving(built, tmp_path):
    # A number far above the ones other tests' servers take (the lowest free) and the unreachable
    # one above, so that no other server shows up in its place once it has gone.
    display = start_xvfb(tmp_path, display=free_display(8193))
    try:
        d = XDesktop(display, built("x11_test_window"))
        d.open("Alive", geometry="100x100+10+10")
        r = start_recorder(built, display)
        assert [w["title"] for w in r.result("windowList")["windows"]] == ["Alive"]
        decode_shot(r.result("screenshot"))
    finally:
        subprocess.run([XVFB, "stop", str(tmp_path)], timeout=60)
    assert r.result("windowList") == {"windows": []}
    assert r.error("screenshot") == NO_WINDOW
    assert r.error("screenshot", {"fullScreen": True}) == NO_DISPLAY
    code, err = r.close()
    assert code == 0, err
    for proc in d.procs:
        proc.stdin.close()
        proc.wait(timeout=10)


@pytest.fixture
def bare_display():
    """An X server of its own with neither a window manager nor the Composite and RandR
    extensions: the fallbacks (root children as windows, the root screen as the display, root
    pixels for a window)."""
    read_end, write_end = os.pipe()
    xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1280x800x24",
                             "-nolisten", "tcp", "-extension", "Composite", "-extension", "RANDR"],
                            pass_fds=[write_end], stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    os.close(write_end)
    with os.fdopen(read_end) as f:
        number = f.readline().strip()
    assert number, "Xvfb did not start"
    yield ":" + number
    xvfb.terminate()
    xvfb.wait(timeout=30)


def test_without_window_manager_composite_or_randr(built, bare_display):
    env = dict(os.environ, DISPLAY=bare_display)
    procs = []
    for args in (["--name", "Back", "--geometry", "200x100+10+10"],
                 ["--name", "Front", "--geometry", "200x100+1200+10", "--color", "ff0000"]):
        proc = subprocess.Popen([built("x11_test_window"), *args], env=env, stdin=subprocess.PIPE,
                                stdout=subprocess.PIPE)
        proc.stdout.readline()  # mapped: the next window maps above it
        procs.append(proc)
    r = start_recorder(built, bare_display)
    try:
        assert [w["title"] for w in r.result("windowList")["windows"]] == ["Front", "Back"]
        # Without Composite a window is read from the screen, clipped to it: 80 of 200 columns.
        shot = r.result("screenshot")
        assert (shot["appName"], shot["windowTitle"]) == ("TestWindow", "Front")
        width, height, rows = decode_shot(shot)
        assert (width, height) == (80, 100)
        assert colours(rows) == {rgb("ff0000")}
        full = r.result("screenshot", {"fullScreen": True})
        assert decode_shot(full, pixels=False)[:2] == (1280, 800)
    finally:
        code, err = r.close()
        for proc in procs:
            proc.stdin.close()
            proc.wait(timeout=10)
    assert code == 0, err


def peak_rss_kib(pid):
    """The process's peak resident memory so far (VmHWM), in KiB."""
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    raise AssertionError("no VmHWM")


def test_full_screen_rows_come_in_order(desktop, recorder):
    """The screen is read in bands of rows: a window spanning several bands shows in the rows it
    covers, and in no others."""
    desktop.open("Tall", geometry="300x600+100+150", colour="00aa00", undecorated=True)
    shot = recorder.result("screenshot", {"fullScreen": True})
    width, height, rows = decode_shot(shot)
    assert (width, height) == (1280, 800)
    x = 250
    covered = [y for y in range(height) if tuple(rows[y][3 * x:3 * x + 3]) == rgb("00aa00")]
    assert covered == list(range(150, 750))


def test_a_huge_window_is_captured_in_bounded_memory(desktop, recorder):
    """Any client may make its window far larger than the screen; its screenshot is read and
    encoded a band of rows at a time, so the recorder's peak memory grows by far less than the
    image (8000 x 8000 pixels: 192 MB of RGB, 256 MB as the X server sends it)."""
    desktop.open("Small", geometry="200x150+100+100", colour="3366cc", undecorated=True)
    small = recorder.result("screenshot")  # libraries, buffers and Composite in place
    assert decode_shot(small)[:2] == (200, 150)
    idle = peak_rss_kib(recorder.proc.pid)

    desktop.open("Huge", klass="Huge", geometry="8000x8000+0+0", colour="aa5500",
                 undecorated=True)
    shot = recorder.reply(recorder.send("screenshot"), timeout=120)["result"]
    assert (shot["appName"], shot["windowTitle"]) == ("Huge", "Huge")
    assert decode_shot(shot, pixels=False)[:2] == (8000, 8000)
    grown = peak_rss_kib(recorder.proc.pid) - idle
    # A sanitizer's allocator keeps freed memory on purpose, so its figures say nothing here.
    if not os.environ.get("TIRVO_SANITIZER"):
        assert grown < 100 * 1024, f"peak memory grew by {grown} KiB"


# Screens of other depths: the pixels are read by the server's image format and the visual's
# masks. 0x84 is 16/31 of full scale, so the colour comes back unchanged through 5-bit channels
# too; each channel differs, so a channel read from the wrong bits shows. An 8-bit screen's root
# visual is PseudoColor, which has no masks to read by.
DEPTHS = {15: None, 16: None, 30: None, 8: "pixels of depth 8 cannot be read"}


@pytest.mark.parametrize("depth", DEPTHS, ids=lambda d: f"depth {d}")
def test_screenshots_on_a_screen_of_another_depth(built, tmp_path, depth):
    display = start_xvfb(tmp_path, depth)
    d = XDesktop(display, built("x11_test_window"))
    r = None
    try:
        d.open("Shade", geometry="200x150+100+100", colour="84ff00", undecorated=True)
        r = start_recorder(built, display)
        refused = DEPTHS[depth]
        if refused:
            assert r.error("screenshot").endswith(": " + refused)
            assert r.error("screenshot", {"fullScreen": True}) == "capture display 1: " + refused
            return
        width, height, rows = decode_shot(r.result("screenshot"))
        assert (width, height) == (200, 150)
        assert colours(rows) == {rgb("84ff00")}
        width, height, rows = decode_shot(r.result("screenshot", {"fullScreen": True}))
        assert (width, height) == (1280, 800)
        assert colours(row[3 * 100:3 * 300] for row in rows[100:250]) == {rgb("84ff00")}
    finally:
        if r is not None:
            code, err = r.close()
            assert code == 0, err
        d.close_all()
        subprocess.run([XVFB, "stop", str(tmp_path)], timeout=60)
