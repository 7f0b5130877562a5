# Sourced by the other scripts: the toolchains' locations, also where the caller's environment is
# bare (no HOME, no PATH to Go).
export PATH="/usr/local/go/bin:$PATH"
if [ -z "${HOME:-}" ]; then export HOME=/root; fi
export GOTOOLCHAIN=local
export CGO_ENABLED=1
