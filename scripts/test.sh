#!/usr/bin/env bash
# Builds if needed, then runs every suite through ctest: the C++ unit tests (GoogleTest), the Go
# adapter's tests and the process tests that drive the real binaries through their pipes (pytest).
# The services the process tests need are started privately (scripts/with-services.sh).
set -uo pipefail
cd "$(dirname "$0")/.."
. scripts/env.sh
scripts/build.sh || exit 1

scripts/with-services.sh ctest --test-dir "$TIRVO_BUILD_DIR" --output-on-failure -j "$(nproc)"
