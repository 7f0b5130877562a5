# Sourced by the other scripts: where the toolchains and the build are.
# TIRVO_BUILD_DIR names the build folder (default ./build); every script and test uses it.
_root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
export TIRVO_BUILD_DIR="${TIRVO_BUILD_DIR:-$_root/build}"
# The project's own Go (if scripts/install-go.sh had to fetch one) comes first, then the usual
# place of a Go toolchain.
for _dir in "$_root/.toolchain/go/bin" /usr/local/go/bin; do
  case ":$PATH:" in *":$_dir:"*) ;; *) [ -d "$_dir" ] && PATH="$_dir:$PATH" ;; esac
done
export PATH
# Go needs a cache folder; without a HOME (a bare CI environment) it gets one inside the project.
if [ -z "${HOME:-}" ] && [ -z "${GOCACHE:-}" ]; then
  export GOCACHE="$_root/.toolchain/gocache" GOPATH="$_root/.toolchain/gopath"
fi
export GOTOOLCHAIN=local
export CGO_ENABLED=1
unset _root _dir
