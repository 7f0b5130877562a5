#!/usr/bin/env bash
# Builds every fuzz target with clang, libFuzzer, ASan and UBSan in $TIRVO_BUILD_DIR-fuzz and runs
# each for the given number of seconds (default 60) from its seed corpus (<program>/fuzz/corpus/
# <name>/, copied so the repository's seeds stay as they are), with the libFuzzer flags listed in
# <program>/fuzz/<name>.flags when there is such a file (one flag a line, "#" starts a comment).
# A crash, leak or sanitizer report fails the script and leaves the input that caused it in
# $TIRVO_BUILD_DIR-fuzz/artifacts/.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/env.sh
seconds="${1:-60}"
build="$TIRVO_BUILD_DIR-fuzz"
flags="-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer"
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTIRVO_FUZZ=ON -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 \
    -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" >/dev/null
fi
mapfile -t targets < <(ninja -C "$build" -t targets all | sed -n 's/^\([A-Za-z0-9_]*_fuzz\): phony$/\1/p' | grep -v "^cmake_" | sort -u)
[ "${#targets[@]}" -gt 0 ] || { echo "no fuzz targets" >&2; exit 1; }
cmake --build "$build" -j "$(nproc)" --target "${targets[@]}"

mkdir -p "$build/artifacts"
status=0
for target in "${targets[@]}"; do
  name="${target%_fuzz}"
  bin=$(find "$build" -name "$target" -type f -perm -u+x | head -n 1)
  seeds=$(find . -path "*/fuzz/corpus/$name" -type d -not -path "./build*" | head -n 1)
  work="$build/corpus/$name"
  mkdir -p "$work"
  [ -n "$seeds" ] && cp -n "$seeds"/* "$work"/ 2>/dev/null || true
  options=()
  listed="$(dirname "$(dirname "${seeds:-.}")")/$name.flags"
  if [ -f "$listed" ]; then mapfile -t options < <(grep -v -e '^#' -e '^$' "$listed"); fi
  echo "== fuzzing $name for ${seconds}s"
  # The targets' own log lines are many; only the log's end is kept.
  "$bin" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=4096 -print_final_stats=1 \
    -artifact_prefix="$build/artifacts/$name-" "${options[@]}" "$work" 2>&1 |
    tail -c 4000000 >"$build/$name.log"
  if [ "${PIPESTATUS[0]}" != 0 ]; then
    tail -n 60 "$build/$name.log"
    echo "fuzzing $name FAILED; the input is in $build/artifacts/" >&2
    status=1
  else
    grep -aE "^stat::number_of_executed_units|^#[0-9]+.*DONE" "$build/$name.log" | tail -n 2
  fi
done
echo "fuzz targets: ${#targets[@]}, failed: $status"
exit $status
