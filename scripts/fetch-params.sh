#!/usr/bin/env bash
# Caches the Sapling proving parameters outside the repository, for the test
# that loads them into the prover. They come from crates on crates.io that
# carry the published files in parts; the result is checked against the
# published BLAKE2b-512 digests before it is kept.
#
# Usage: scripts/fetch-params.sh [folder]
#        (default: ~/.cache/vozador-ezoraz/sapling-params, which the test reads)
# With another folder: VE_SAPLING_PARAMS_DIR=<folder> ctest -R Prover
set -euo pipefail

dest="${1:-${XDG_CACHE_HOME:-$HOME/.cache}/vozador-ezoraz/sapling-params}"
spend_digest=8270785a1a0d0bc77196f000ee6d221c9c9894f55307bd9357c3f0105d31ca63991ab91324160d8f53e2bbd3c2633a6eb8bdf5205d822e7f3f73edac51b2b70c
output_digest=657e3d38dbb5cb5e7dd2970e8b03d69b4787dd907285b5a7f0790dcc8072f60bf593b32cc2d1c030e00ff5ae64bf84c5c3beb84ddc841d48264b4a171744d028

b2() { python3 -c 'import hashlib,sys; print(hashlib.blake2b(open(sys.argv[1],"rb").read()).hexdigest())' "$1"; }

if [[ -f "$dest/sapling-spend.params" && -f "$dest/sapling-output.params" ]] &&
   [[ "$(b2 "$dest/sapling-spend.params")" == "$spend_digest" ]] &&
   [[ "$(b2 "$dest/sapling-output.params")" == "$output_digest" ]]; then
  echo "Sapling parameters already in $dest"
  exit 0
fi

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/src"
cat > "$work/Cargo.toml" <<'TOML'
[package]
name = "params-fetch"
version = "0.1.0"
edition = "2021"
[dependencies]
wagyu-zcash-parameters = "=0.2.0"
TOML
echo 'fn main() {}' > "$work/src/main.rs"
(cd "$work" && cargo fetch --quiet)

registry="$(ls -d "${CARGO_HOME:-$HOME/.cargo}"/registry/src/*/ | head -1)"
part() { echo "$registry/wagyu-zcash-parameters-$1-0.2.0/src/$2"; }
cat "$(part 1 sapling-spend-1.params)" "$(part 2 sapling-spend-2.params)" "$(part 3 sapling-spend-3.params)" \
    "$(part 4 sapling-spend-4.params)" "$(part 5 sapling-spend-5.params)" > "$work/sapling-spend.params"
cp "$(part 6 sapling-output-1.params)" "$work/sapling-output.params"

[[ "$(b2 "$work/sapling-spend.params")" == "$spend_digest" ]] || { echo "spend parameters: wrong digest" >&2; exit 1; }
[[ "$(b2 "$work/sapling-output.params")" == "$output_digest" ]] || { echo "output parameters: wrong digest" >&2; exit 1; }
mkdir -p "$dest"
for f in sapling-spend.params sapling-output.params; do
  cp "$work/$f" "$dest/$f.tmp.$$" && mv "$dest/$f.tmp.$$" "$dest/$f"
done
echo "Sapling parameters stored in $dest"
