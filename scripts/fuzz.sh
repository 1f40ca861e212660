#!/usr/bin/env bash
# Builds the transaction and block fuzzer with clang and runs it for a
# bounded time: scripts/fuzz.sh [seconds] [extra libFuzzer flags...]
# Environment: FUZZ_DIR (default build-fuzz in the checkout), JOBS (default 1).
set -euo pipefail

ROOT="$(cd "$(dirname "$0")/.." && pwd)"
SECONDS_TO_RUN="${1:-300}"
shift || true
OUT="${FUZZ_DIR:-$ROOT/build-fuzz}"
VECTORS="$ROOT/../shared/test-vectors"
CXX="${CXX_FUZZ:-clang++}"
mkdir -p "$OUT/obj" "$OUT/corpus" "$OUT/artifacts"

FLAGS=(-std=c++2b -O1 -g -fno-omit-frame-pointer -Wall -Wextra
       -I"$ROOT/fuzz/compat" -I"$ROOT/src")
SOURCES=(fuzz/tx_fuzz.cpp src/tx/transaction.cpp src/tx/digest.cpp src/sapling/block_parser.cpp
         src/util/hash.cpp src/util/hex.cpp src/chainspec/network.cpp src/chainspec/amount.cpp)
OBJS=()
for src in "${SOURCES[@]}"; do
  obj="$OUT/obj/$(echo "$src" | tr / _).o"
  "$CXX" "${FLAGS[@]}" -fsanitize=fuzzer-no-link,address,undefined -c "$ROOT/$src" -o "$obj"
  OBJS+=("$obj")
done
"$CXX" -fsanitize=fuzzer,address,undefined "${OBJS[@]}" -o "$OUT/tx_fuzz" $(pkg-config --libs libsodium) -lcrypto

# Seed corpus: the published version-5 transactions and the real blocks.
if [ -d "$VECTORS" ]; then
  python3 - "$VECTORS" "$OUT/corpus" <<'PY'
import hashlib, json, pathlib, sys
vec, out = pathlib.Path(sys.argv[1]), pathlib.Path(sys.argv[2])
def put(b):
    (out / hashlib.sha1(b).hexdigest()).write_bytes(b)
rows = json.loads((vec / "zcash/zip_0244.json").read_text())
cols = [c.strip() for c in rows[1][0].split(",")]
for r in rows[2:]:
    put(bytes.fromhex(dict(zip(cols, r))["tx"]))
for f in (vec / "blocks").glob("block-*"):
    put(f.read_bytes() if f.suffix == ".bin" else bytes.fromhex("".join(f.read_text().split())))
PY
fi

cd "$OUT"
exec ./tx_fuzz -max_total_time="$SECONDS_TO_RUN" -max_len=131072 -jobs="${JOBS:-1}" -workers="${JOBS:-1}" \
  -artifact_prefix="$OUT/artifacts/" -print_final_stats=1 "$@" corpus
