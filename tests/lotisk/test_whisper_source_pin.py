"""scripts/fetch-whisper-cpp.sh against the pin in cmake/whisper.cpp.sum: the pinned module in Go's
module cache (setup put it there) passes, and a module whose hash differs from the pin fails.
Run on a copy of the script with its own pin, offline (GOPROXY=off)."""
import os
import pathlib
import shutil
import subprocess

import pytest

from whisper_support import ROOT

PIN = (ROOT / "cmake" / "whisper.cpp.sum").read_text().split()


def fetch(tmp_path, pin_line):
    (tmp_path / "scripts").mkdir()
    (tmp_path / "cmake").mkdir()
    for name in ("fetch-whisper-cpp.sh", "env.sh"):
        shutil.copy2(ROOT / "scripts" / name, tmp_path / "scripts" / name)
    (tmp_path / "cmake" / "whisper.cpp.sum").write_text(pin_line + "\n")
    env = dict(os.environ, GOPROXY="off")
    return subprocess.run([str(tmp_path / "scripts" / "fetch-whisper-cpp.sh")], env=env,
                          capture_output=True, text=True, timeout=120)


def test_the_pinned_module_passes(tmp_path):
    module, version, _ = PIN
    run = fetch(tmp_path, " ".join(PIN))
    assert run.returncode == 0, run.stderr
    assert run.stdout.startswith(f"whisper.cpp {version}: ")
    tree = run.stdout.split(": ", 1)[1].strip()
    assert (pathlib.Path(tree) / "include" / "whisper.h").exists()


@pytest.mark.parametrize("sum_", ["h1:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=", ""])
def test_a_different_hash_fails(tmp_path, sum_):
    module, version, pinned = PIN
    run = fetch(tmp_path, f"{module} {version} {sum_}")
    assert run.returncode != 0
    assert f"has hash {pinned}, not the pinned {sum_}" in run.stderr
