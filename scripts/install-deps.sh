#!/usr/bin/env bash
# Installs what building the wallet needs: Debian packages and the Rust crates.
set -euo pipefail
# HOME locates the Rust toolchain and the caches; take it from the account when unset.
: "${HOME:=$(getent passwd "$(id -u)" | cut -d: -f6)}"
export HOME
cd "$(dirname "$0")/.."

PKGS=(build-essential cmake ninja-build pkg-config git curl ca-certificates
      libsodium-dev libargon2-dev libsecp256k1-dev libssl-dev libcurl4-openssl-dev
      nlohmann-json3-dev libcli11-dev libutf8proc-dev
      libgtest-dev libgmock-dev libbenchmark-dev)
missing=()
for p in "${PKGS[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}"
fi

if ! command -v cargo >/dev/null 2>&1 && [ -x "$HOME/.cargo/bin/cargo" ]; then
  export PATH="$HOME/.cargo/bin:$PATH"
fi
if ! command -v cargo >/dev/null 2>&1; then
  echo "cargo (the Rust toolchain) is required; install it with rustup" >&2
  exit 1
fi
cargo fetch --locked --manifest-path rust/Cargo.toml
