#!/usr/bin/env bash
# Installs what is needed, builds, and runs every test.
set -euo pipefail
# HOME locates the Rust toolchain and the caches; take it from the account when unset.
: "${HOME:=$(getent passwd "$(id -u)" | cut -d: -f6)}"
export HOME
here="$(cd "$(dirname "$0")" && pwd)"
"$here/install-deps.sh"
# The real Sapling proving parameters, cached outside the repository, for the
# tests that load them (they skip with a message when the cache is missing).
"$here/fetch-params.sh" || echo "warning: Sapling parameters not cached; their tests will skip" >&2
"$here/build.sh"
cd "$here/../build"
ctest --output-on-failure -j "$(nproc)"
