#!/usr/bin/env bash
# A private PulseAudio server for tests, in its own runtime directory, reached only through a
# socket there (anonymous auth, no D-Bus, no autospawn, never exits on idle).
#
#   scripts/pulse.sh start DIR   starts it and writes DIR/env for the caller to source: the
#                                variables a client needs (PULSE_SERVER, PULSE_RUNTIME_PATH) and
#                                the pids; DIR (created, mode 0700) also holds the socket and the
#                                daemon's log
#   scripts/pulse.sh stop DIR    stops every process that `start` started, by its pid
#
# Devices: the null sink "sysout" (48 kHz stereo, "SystemOut") is the default output, the sine
# source "fakemic" (44.1 kHz, 440 Hz, loaded first so that its PulseAudio index is 0) the default
# input. A "keeper" records sysout's monitor all the time, so that new monitor streams deliver at
# once instead of after ~1.5 s.
set -euo pipefail

usage() { echo "usage: $0 start|stop DIR" >&2; exit 2; }
[ $# -eq 2 ] || usage
cmd=$1
dir=$2

start() {
  mkdir -p "$dir"
  chmod 700 "$dir"
  dir=$(cd "$dir" && pwd)
  export PULSE_RUNTIME_PATH="$dir"
  export PULSE_SERVER="unix:$dir/native"
  rm -f "$dir/pulseaudio.status"  # a server started here before
  # The subshell waits for the daemon and records its exit status, so `stop` can report it.
  (
    pulseaudio -n --daemonize=no --exit-idle-time=-1 --disallow-exit --use-pid-file=no \
      --log-target=file:"$dir/daemon.log" \
      --load="module-native-protocol-unix auth-anonymous=1 socket=$dir/native" \
      --load="module-sine-source source_name=fakemic rate=44100 frequency=440" \
      --load="module-null-sink sink_name=sysout rate=48000 channels=2 sink_properties=device.description=SystemOut" \
      </dev/null >/dev/null 2>&1 &
    echo $! >"$dir/pulseaudio.pid"
    status=0
    wait $! || status=$?
    echo "$status" >"$dir/pulseaudio.status"
  ) </dev/null >/dev/null 2>&1 &
  for _ in $(seq 100); do
    [ -s "$dir/pulseaudio.pid" ] && pactl info >/dev/null 2>&1 && break
    sleep 0.1
  done
  if ! pactl info >/dev/null 2>&1; then
    echo "pulse.sh: PulseAudio did not start; its log:" >&2
    cat "$dir/daemon.log" >&2 2>/dev/null || true
    stop
    exit 1
  fi
  pactl set-default-sink sysout
  pactl set-default-source fakemic
  parecord --raw --latency-msec=10 --device=sysout.monitor --client-name=keeper /dev/null \
    </dev/null >/dev/null 2>&1 &
  echo $! >"$dir/keeper.pid"
  # Its stream is there before anyone else connects: a keeper joining late would change the
  # process list under a client that just started.
  for _ in $(seq 100); do
    [ -n "$(pactl list short source-outputs 2>/dev/null)" ] && break
    sleep 0.1
  done
  if [ -z "$(pactl list short source-outputs 2>/dev/null)" ]; then
    echo "pulse.sh: the keeper did not start recording" >&2
    stop
    exit 1
  fi
  printf 'PULSE_SERVER=unix:%s/native\nPULSE_RUNTIME_PATH=%s\nPULSE_PID=%s\nKEEPER_PID=%s\n' \
    "$dir" "$dir" "$(cat "$dir/pulseaudio.pid")" "$(cat "$dir/keeper.pid")" >"$dir/env"
  echo "pulse.sh: PulseAudio started (pid $(cat "$dir/pulseaudio.pid"), socket $dir/native)" >&2
}

stop_pid() {  # name pidfile
  local pid
  [ -s "$2" ] || return 0
  pid=$(cat "$2")
  kill "$pid" 2>/dev/null || true
  for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  if kill -0 "$pid" 2>/dev/null; then kill -9 "$pid" 2>/dev/null || true; fi
  rm -f "$2"
}

stop() {
  stop_pid keeper "$dir/keeper.pid"
  if [ -s "$dir/pulseaudio.pid" ]; then
    local pid
    pid=$(cat "$dir/pulseaudio.pid")
    stop_pid pulseaudio "$dir/pulseaudio.pid"
    for _ in $(seq 50); do [ -s "$dir/pulseaudio.status" ] && break; sleep 0.1; done
    echo "pulse.sh: PulseAudio pid $pid stopped (exit status $(cat "$dir/pulseaudio.status" 2>/dev/null || echo unknown))" >&2
  fi
}

case "$cmd" in
  start) start ;;
  stop) stop ;;
  *) usage ;;
esac
