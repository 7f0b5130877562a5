#!/usr/bin/env bash
# Downloads the whisper.cpp source tree that lotisk's speech engine is built from: the Go module
# and version pinned in cmake/whisper.cpp.sum (the Go module proxy serves whisper.cpp's release
# tags as versions of github.com/ggerganov/whisper.cpp), into Go's module cache, where the build
# finds it (cmake/WhisperCpp.cmake). Go checks the archive against its checksum database; this
# script fails too when the module's hash differs from the one pinned in the repository.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/env.sh
read -r module version pinned <cmake/whisper.cpp.sum
if ! json=$(go mod download -json "$module@$version"); then
  printf '%s\n' "$json" >&2
  echo "fetch-whisper-cpp: could not download $module@$version" >&2
  exit 1
fi
field() { printf '%s' "$json" | python3 -c "import json, sys; print(json.load(sys.stdin).get('$1', ''))"; }
sum=$(field Sum)
if [ "$sum" != "$pinned" ]; then
  echo "fetch-whisper-cpp: $module@$version has hash $sum, not the pinned $pinned" \
    "(cmake/whisper.cpp.sum)" >&2
  exit 1
fi
echo "whisper.cpp $version: $(field Dir)"
