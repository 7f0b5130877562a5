#!/usr/bin/env bash
# Configures (once) and builds everything in ./build.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/env.sh
if [ ! -f build/CMakeCache.txt ]; then
  cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build build -j "$(nproc)"
