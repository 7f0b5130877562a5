#!/usr/bin/env bash
# Makes sure Go 1.26 or later is in /usr/local/go. Debian 12 ships 1.19, too old for the chat
# library; the official toolchain is fetched from the Go module proxy (module golang.org/toolchain).
set -euo pipefail
want_minor=26
version="1.26.8"
have=""
for go in go /usr/local/go/bin/go; do
  if command -v "$go" >/dev/null 2>&1; then
    have=$("$go" env GOVERSION 2>/dev/null || true)
    [ -n "$have" ] && break
  fi
done
minor=$(printf '%s' "${have#go}" | cut -d. -f2)
if [ -n "$have" ] && [ "$(printf '%s' "${have#go}" | cut -d. -f1)" = 1 ] && [ "${minor:-0}" -ge "$want_minor" ]; then
  exit 0
fi
proxy="${GOPROXY:-https://proxy.golang.org}"
proxy="${proxy%%,*}"
arch=$(dpkg --print-architecture)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
curl -fsSL "$proxy/golang.org/toolchain/@v/v0.0.1-go${version}.linux-${arch}.zip" -o "$tmp/go.zip"
unzip -q "$tmp/go.zip" -d "$tmp"
rm -rf /usr/local/go
mv "$tmp/golang.org/toolchain@v0.0.1-go${version}.linux-${arch}" /usr/local/go
chmod -R a+rX /usr/local/go
chmod a+x /usr/local/go/bin/* /usr/local/go/pkg/tool/*/* 2>/dev/null || true
