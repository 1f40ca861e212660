#!/usr/bin/env bash
# Installs what is needed, builds the program (not the tests), and runs it
# with the given arguments.
#
# The set-up (Debian packages, Rust crates, CMake configuration) runs when
# the build folder is not configured yet, or when what it depends on
# (scripts/install-deps.sh, the cargo lock file and manifests) changed since
# it last succeeded; otherwise ninja alone decides what to rebuild. Should a
# build fail without the set-up, the set-up runs and the build is tried once
# more.
set -euo pipefail
# HOME locates the Rust toolchain and the caches; take it from the account when unset.
: "${HOME:=$(getent passwd "$(id -u)" | cut -d: -f6)}"
export HOME
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/.." && pwd)"
build="$root/build"
stamp="$build/.setup-done"
[ -x "$HOME/.cargo/bin/cargo" ] && export PATH="$HOME/.cargo/bin:$PATH"

setup() {
  rm -f "$stamp"
  "$here/install-deps.sh" >&2
  cmake -S "$root" -B "$build" -G Ninja >/dev/null
  touch "$stamp"
}

set_up_already() {
  [ -f "$stamp" ] && [ -f "$build/build.ninja" ] && [ -f "$build/CMakeCache.txt" ] || return 1
  local f
  for f in "$here/install-deps.sh" "$root/rust/Cargo.lock" "$root/rust/Cargo.toml" "$root"/rust/*/Cargo.toml; do
    [ "$stamp" -nt "$f" ] || return 1
  done
}

# The build's output goes to standard error. A build with nothing to do
# still runs the steps that decide so (the check of the source folders and
# of the shielded bridge); their lines are held back, and shown only once
# another line tells that something is built or failed.
routine='^\[[0-9]+/[0-9]+\] (Re-checking globbed directories|Building the shielded bridge)|^ninja: no work to do'
quiet_when_current() {
  local line held=() passing=false
  while IFS= read -r line || [ -n "$line" ]; do
    if ! $passing; then
      if [[ $line =~ $routine ]]; then
        held+=("$line")
        continue
      fi
      passing=true
      [ ${#held[@]} -eq 0 ] || printf '%s\n' "${held[@]}"
    fi
    printf '%s\n' "$line"
  done
}
build() { cmake --build "$build" --target vozador-ezoraz 2>&1 | quiet_when_current >&2; }

if set_up_already; then
  if ! build; then
    echo "run.sh: the build failed; checking the set-up and building again" >&2
    setup
    build
  fi
else
  setup
  build
fi
exec "$build/vozador-ezoraz" "$@"
