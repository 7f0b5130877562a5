#!/usr/bin/env bash
# Configures (once) and builds everything, tests included, in $TIRVO_BUILD_DIR (default ./build).
# Extra arguments go to the first configure, e.g. -DBUILD_TESTING=OFF for the programs alone.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/env.sh
if [ ! -f "$TIRVO_BUILD_DIR/CMakeCache.txt" ]; then
  cmake -S . -B "$TIRVO_BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
fi
cmake --build "$TIRVO_BUILD_DIR" -j "$(nproc)"
