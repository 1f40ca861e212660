#!/usr/bin/env bash
# Installs what is needed, builds, and runs the wallet with the given arguments.
set -euo pipefail
# HOME locates the Rust toolchain and the caches; take it from the account when unset.
: "${HOME:=$(getent passwd "$(id -u)" | cut -d: -f6)}"
export HOME
here="$(cd "$(dirname "$0")" && pwd)"
"$here/install-deps.sh" >&2
"$here/build.sh" >&2
exec "$here/../build/vozador-ezoraz" "$@"
