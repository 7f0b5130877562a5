#!/usr/bin/env bash
# Runs the whole suite once more under AddressSanitizer and UndefinedBehaviorSanitizer (build in
# $TIRVO_BUILD_DIR-asan), then the tests labelled "tsan" (the concurrent ones) under
# ThreadSanitizer (build in $TIRVO_BUILD_DIR-tsan). Any report fails the run.
set -uo pipefail
cd "$(dirname "$0")/.."
. scripts/env.sh

configure() {  # <folder> <flags>
  [ -f "$1/CMakeCache.txt" ] && return 0
  cmake -S . -B "$1" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_FLAGS="$2" -DCMAKE_CXX_FLAGS="$2" -DCMAKE_EXE_LINKER_FLAGS="$2" >/dev/null
}

status=0
asan="$TIRVO_BUILD_DIR-asan"
configure "$asan" "-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer"
cmake --build "$asan" -j "$(nproc)" || exit 1
echo "== the suite under ASan and UBSan"
# TIRVO_SANITIZER tells tests that measure resident memory that ASan's allocator decides it here.
# Go's runtime keeps memory ASan cannot see being freed; leaks are LeakSanitizer's business in the
# C++-only unit tests, which run without the Go runtime.
ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  TIRVO_SANITIZER=address TIRVO_BUILD_DIR="$asan" scripts/with-services.sh ctest --test-dir "$asan" --output-on-failure -j "$(nproc)" || status=1

tsan="$TIRVO_BUILD_DIR-tsan"
configure "$tsan" "-fsanitize=thread"
mapfile -t tests < <(ctest --test-dir "$tsan" -N -L tsan | sed -n 's/^ *Test *#[0-9]*: //p')
if [ "${#tests[@]}" -gt 0 ]; then
  cmake --build "$tsan" -j "$(nproc)" --target "${tests[@]}" || exit 1
  echo "== concurrent tests under TSan"
  TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
    ctest --test-dir "$tsan" --output-on-failure -j "$(nproc)" -L tsan || status=1
fi
exit $status
