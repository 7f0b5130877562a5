#!/usr/bin/env bash
# Makes sure a Go 1.26 or later is at hand. A recent enough Go on PATH or in /usr/local/go is used
# as it is; otherwise (Debian 12 ships 1.19, too old for the chat library) the official toolchain
# is fetched from the Go module proxy (module golang.org/toolchain) into the project's own
# .toolchain/go, leaving any Go on the machine untouched. scripts/env.sh puts it on PATH.
set -euo pipefail
cd "$(dirname "$0")/.."
want_minor=26
version="1.26.8"
for go in .toolchain/go/bin/go go /usr/local/go/bin/go; do
  command -v "$go" >/dev/null 2>&1 || continue
  have=$(GOTOOLCHAIN=local "$go" env GOVERSION 2>/dev/null || true)
  major=$(printf '%s' "${have#go}" | cut -d. -f1)
  minor=$(printf '%s' "${have#go}" | cut -d. -f2)
  if [ "$major" = 1 ] && [ "${minor:-0}" -ge "$want_minor" ]; then exit 0; fi
done
proxy="${GOPROXY:-https://proxy.golang.org}"
proxy="${proxy%%,*}"
arch=$(dpkg --print-architecture)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
curl -fsSL "$proxy/golang.org/toolchain/@v/v0.0.1-go${version}.linux-${arch}.zip" -o "$tmp/go.zip"
unzip -q "$tmp/go.zip" -d "$tmp"
mkdir -p .toolchain
rm -rf .toolchain/go
mv "$tmp/golang.org/toolchain@v0.0.1-go${version}.linux-${arch}" .toolchain/go
chmod -R u+w,a+rX .toolchain/go
