#!/usr/bin/env bash
# Builds if needed, then runs every suite through ctest: the C++ unit tests (GoogleTest), the Go
# adapter's tests and the process tests that drive the real binaries through their pipes (pytest).
# Services the process tests need are started here, privately, and stopped by pid on exit.
set -uo pipefail
cd "$(dirname "$0")/.."
. scripts/env.sh
scripts/build.sh || exit 1

# A private X server with a window manager for the recorder's window tests.
xvfb_dir=$(mktemp -d)
pulse_dir=$(mktemp -d)
trap 'scripts/xvfb.sh stop "$xvfb_dir"; scripts/pulse.sh stop "$pulse_dir"; rm -rf "$xvfb_dir" "$pulse_dir"' EXIT
scripts/xvfb.sh start "$xvfb_dir" &&
  export TIRVO_TEST_DISPLAY="$(sed -n 's/^DISPLAY=//p' "$xvfb_dir/env")"

# A private PulseAudio server (null sink "sysout", sine source "fakemic") for the recorder's audio
# tests; tests that change it or time its events start their own with the same script.
scripts/pulse.sh start "$pulse_dir" &&
  export TIRVO_TEST_PULSE_SERVER="$(sed -n 's/^PULSE_SERVER=//p' "$pulse_dir/env")"

ctest --test-dir "$TIRVO_BUILD_DIR" --output-on-failure -j "$(nproc)"
