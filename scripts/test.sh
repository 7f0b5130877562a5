#!/usr/bin/env bash
# Builds if needed, then runs every suite: the C++ unit tests (GoogleTest through ctest), the Go
# adapter's tests, and the process tests that drive the real binaries through their pipes (pytest).
set -uo pipefail
cd "$(dirname "$0")/.."
. scripts/env.sh
scripts/build.sh || exit 1

status=0
echo "== C++ unit tests"
ctest --test-dir build --output-on-failure -j "$(nproc)" || status=1
echo "== Go adapter tests"
(cd mervane/wa && CGO_ENABLED=1 GOTOOLCHAIN=local go test -tags libsqlite3 -count=1 ./...) || status=1
echo "== Process tests"
python3 -m pytest -q tests || status=1
exit $status
