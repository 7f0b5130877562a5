#!/usr/bin/env bash
# A private X server (Xvfb) with a window manager (openbox) for the window tests.
#
#   scripts/xvfb.sh start DIR [DEPTH [:N]]
#                               starts both, waits until the window manager runs, and writes
#                               DIR/env ("DISPLAY=:N" and the two pids) for the caller to source;
#                               the screen's depth is DEPTH bits (default 24), its display :N when
#                               given
#   scripts/xvfb.sh stop DIR    stops both by the pids in DIR/env
#   scripts/xvfb.sh run CMD...  starts both in a temporary directory, runs CMD with DISPLAY and
#                               TIRVO_TEST_DISPLAY set, stops both and exits with CMD's status
#
# Unless told one, Xvfb picks the lowest free display number itself (-displayfd; it writes the
# number there once it listens, also when told one), and it listens on no TCP port. One
# 1280x800 screen; tests that want two monitors split it with `xrandr --setmonitor`.
set -uo pipefail

start() {
  local dir=$1 depth=${2:-24} number=()
  [ -n "${3:-}" ] && number=("$3")
  mkdir -p "$dir"
  exec 4>"$dir/displayno"
  Xvfb "${number[@]}" -displayfd 4 -screen 0 "1280x800x$depth" -nolisten tcp >"$dir/xvfb.log" 2>&1 &
  local xvfb_pid=$!
  exec 4>&-
  for _ in $(seq 100); do [ -s "$dir/displayno" ] && break; sleep 0.1; done
  if [ ! -s "$dir/displayno" ]; then
    echo "xvfb.sh: Xvfb did not start; log:" >&2
    cat "$dir/xvfb.log" >&2
    kill "$xvfb_pid" 2>/dev/null
    return 1
  fi
  local display=":$(head -1 "$dir/displayno")"
  # Ready once openbox has finished starting, not when it has only claimed the screen
  # (_NET_SUPPORTING_WM_CHECK comes first): a window mapped while it still loads its theme may
  # never be managed. Its client list is set last, just before it handles events. An openbox that
  # ended before that (it could not open the display while other servers were starting) is
  # started again.
  local wm_pid="" ready=""
  : >"$dir/openbox.log"
  for _ in $(seq 200); do
    if [ -z "$wm_pid" ] || ! kill -0 "$wm_pid" 2>/dev/null; then
      DISPLAY=$display openbox --sm-disable >>"$dir/openbox.log" 2>&1 &
      wm_pid=$!
    fi
    if DISPLAY=$display xprop -root _NET_SUPPORTING_WM_CHECK _NET_CLIENT_LIST_STACKING 2>/dev/null |
      grep -c -e '^_NET_SUPPORTING_WM_CHECK(WINDOW)' -e '^_NET_CLIENT_LIST_STACKING(WINDOW)' |
      grep -qx 2; then
      ready=1
      break
    fi
    sleep 0.1
  done
  if [ -z "$ready" ]; then
    echo "xvfb.sh: openbox did not start on $display; its log:" >&2
    cat "$dir/openbox.log" >&2
    kill "$wm_pid" "$xvfb_pid" 2>/dev/null
    return 1
  fi
  printf 'DISPLAY=%s\nXVFB_PID=%s\nWM_PID=%s\n' "$display" "$xvfb_pid" "$wm_pid" >"$dir/env"
  echo "xvfb.sh: Xvfb pid $xvfb_pid on $display, openbox pid $wm_pid" >&2
}

stop() {
  local dir=$1
  [ -f "$dir/env" ] || return 0
  local XVFB_PID="" WM_PID=""
  # shellcheck disable=SC1091
  . "$dir/env"
  for pid in $WM_PID $XVFB_PID; do
    kill "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null  # reaps it when it is this shell's child (run); else returns at once
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  done
  echo "xvfb.sh: stopped openbox pid $WM_PID and Xvfb pid $XVFB_PID" >&2
  rm -f "$dir/env"
}

case "${1:-}" in
  start) start "$2" "${3:-24}" "${4:-}" ;;
  stop) stop "$2" ;;
  run)
    shift
    dir=$(mktemp -d)
    start "$dir" || exit 1
    (
      # shellcheck disable=SC1091
      . "$dir/env"
      export DISPLAY TIRVO_TEST_DISPLAY=$DISPLAY
      "$@"
    )
    status=$?
    stop "$dir"
    rm -rf "$dir"
    exit $status
    ;;
  *)
    echo "usage: scripts/xvfb.sh start DIR [DEPTH [:N]] | stop DIR | run CMD..." >&2
    exit 2
    ;;
esac
