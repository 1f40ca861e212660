#!/usr/bin/env bash
# Installs what is needed, builds, and runs the wallet with the given arguments.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
"$here/install-deps.sh" >&2
"$here/build.sh" >&2
exec "$here/../build/vozador-ezoraz" "$@"
