#!/usr/bin/env bash
# Installs what is needed, builds the program (not the tests), and runs it
# with the given arguments.
set -euo pipefail
# HOME locates the Rust toolchain and the caches; take it from the account when unset.
: "${HOME:=$(getent passwd "$(id -u)" | cut -d: -f6)}"
export HOME
here="$(cd "$(dirname "$0")" && pwd)"
"$here/install-deps.sh" >&2
[ -x "$HOME/.cargo/bin/cargo" ] && export PATH="$HOME/.cargo/bin:$PATH"
cmake -S "$here/.." -B "$here/../build" -G Ninja >/dev/null
cmake --build "$here/../build" --target vozador-ezoraz >&2
exec "$here/../build/vozador-ezoraz" "$@"
