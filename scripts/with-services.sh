#!/usr/bin/env bash
# Runs a command with the services the process tests need, started privately and stopped by pid
# when it ends: an X server with a window manager (TIRVO_TEST_DISPLAY) and a PulseAudio server with
# the null sink "sysout" and the sine source "fakemic" (TIRVO_TEST_PULSE_SERVER). Tests that change
# a server or time its events start their own with the same scripts, and so does each parallel
# worker of the recorder's process tests for its X server.
set -uo pipefail
cd "$(dirname "$0")/.."
xvfb_dir=$(mktemp -d)
pulse_dir=$(mktemp -d)
trap 'scripts/xvfb.sh stop "$xvfb_dir"; scripts/pulse.sh stop "$pulse_dir"; rm -rf "$xvfb_dir" "$pulse_dir"' EXIT
scripts/xvfb.sh start "$xvfb_dir" &&
  export TIRVO_TEST_DISPLAY="$(sed -n 's/^DISPLAY=//p' "$xvfb_dir/env")"
scripts/pulse.sh start "$pulse_dir" &&
  export TIRVO_TEST_PULSE_SERVER="$(sed -n 's/^PULSE_SERVER=//p' "$pulse_dir/env")"
"$@"
