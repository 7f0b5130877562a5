"""Private X servers for the recorder's tests (scripts/xvfb.sh: Xvfb with openbox)."""
import pathlib
import subprocess

XVFB = str(pathlib.Path(__file__).resolve().parents[2] / "scripts" / "xvfb.sh")


def start_xvfb(folder, depth=24, display=""):
    """Starts a private X server with openbox, its screen depth bits deep and its files in folder,
    and gives its DISPLAY: the lowest free one, or display (":N") when given."""
    subprocess.run([XVFB, "start", str(folder), str(depth), display], check=True, timeout=60)
    env = dict(line.split("=", 1) for line in (folder / "env").read_text().split())
    return env["DISPLAY"]
