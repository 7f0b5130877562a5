#!/usr/bin/env bash
# Makes sure a Rust toolchain of 1.88 or later is on hand for the speech engine's crate (whisper-rs
# needs it; Debian 12's rustc is 1.63). Uses rustup's toolchain in ~/.cargo when there is one,
# else tries to install one with rustup (which needs the Rust project's servers), else stops with
# a message saying what is needed.
set -euo pipefail
want_minor=88
if ! command -v cargo >/dev/null 2>&1 && [ -f "$HOME/.cargo/env" ]; then
  . "$HOME/.cargo/env"
fi
version_ok() {
  local v
  v=$(rustc --version 2>/dev/null | awk '{print $2}') || return 1
  [ -n "$v" ] && [ "${v%%.*}" = 1 ] && [ "$(printf '%s' "$v" | cut -d. -f2)" -ge "$want_minor" ]
}
if command -v cargo >/dev/null 2>&1 && version_ok; then
  exit 0
fi
if command -v rustup >/dev/null 2>&1 && rustup toolchain install stable --profile minimal >/dev/null 2>&1 &&
  version_ok; then
  exit 0
fi
if curl -fsS --max-time 20 https://sh.rustup.rs -o /tmp/rustup-init.sh 2>/dev/null &&
  sh /tmp/rustup-init.sh -y --profile minimal >/dev/null 2>&1; then
  . "$HOME/.cargo/env"
  version_ok && exit 0
fi
echo "setup: Rust 1.$want_minor or later (cargo and rustc) is needed for lotisk's speech engine;" \
  "install it with rustup into ~/.cargo" >&2
exit 1
