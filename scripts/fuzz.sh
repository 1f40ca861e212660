#!/usr/bin/env bash
# Builds every fuzz target and runs each for a bounded time, then prints per
# target the inputs run, the coverage reached and the findings:
#   scripts/fuzz.sh [seconds] [targets...]
# seconds: the time each target runs (default 300); targets: names without
# "_fuzz" (default: all). Environment:
#   FUZZ_DIR       build and output folder (default build-fuzz in the checkout)
#   FUZZ_PARALLEL  targets run at once (default 4)
#   FUZZ_RUNS      stop a target after this many inputs as well
#   FUZZ_TIMEOUT   seconds one input may take before it counts as a hang
#                  (default 120: far above any input's cost, so that a busy
#                  machine does not stop a run)
#   FUZZ_CXX       the compiler (default clang++-16, installed when missing;
#                  g++ if it cannot be had); clang links libFuzzer, g++ the
#                  coverage-guided driver in fuzz/driver
#   FUZZ_NO_INSTALL=1  install nothing
#   FUZZ_BUILD_ONLY=1  build and write the seed inputs, run nothing
# Findings are kept under $FUZZ_DIR/artifacts/<target>/; replay one with
#   $FUZZ_DIR/build/fuzz/<target>_fuzz <file>
set -euo pipefail
: "${HOME:=$(getent passwd "$(id -u)" | cut -d: -f6)}"
export HOME
[ -x "$HOME/.cargo/bin/cargo" ] && export PATH="$HOME/.cargo/bin:$PATH"

ROOT="$(cd "$(dirname "$0")/.." && pwd)"
SECONDS_TO_RUN="${1:-300}"
shift || true
ALL=(tx wallet_data wallet_file url address key_text phrase tree witness_tracker node_answer server_envelope server_http)
if (($#)); then TARGETS=("$@"); else TARGETS=("${ALL[@]}"); fi
for t in "${TARGETS[@]}"; do
  [[ " ${ALL[*]} " == *" $t "* ]] || { echo "unknown target: $t (known: ${ALL[*]})" >&2; exit 2; }
done
OUT="${FUZZ_DIR:-$ROOT/build-fuzz}"
VECTORS="$ROOT/tests/vectors"
PARALLEL="${FUZZ_PARALLEL:-4}"

# libFuzzer comes with clang; clang 16 is the oldest Debian clang that builds
# this code base (see CMakeLists.txt). It is installed when missing, unless
# FUZZ_CXX names a compiler or FUZZ_NO_INSTALL=1.
if [ -z "${FUZZ_CXX:-}" ] && ! command -v clang++-16 >/dev/null 2>&1 && [ -z "${FUZZ_NO_INSTALL:-}" ] \
   && command -v apt-get >/dev/null 2>&1; then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq clang-16 libclang-rt-16-dev >/dev/null \
    || { $SUDO apt-get update -qq && DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq clang-16 libclang-rt-16-dev >/dev/null; } \
    || echo "could not install clang-16; falling back" >&2
fi
if [ -n "${FUZZ_CXX:-}" ]; then CXX_BIN="$FUZZ_CXX"
elif command -v clang++-16 >/dev/null 2>&1; then CXX_BIN=clang++-16
else CXX_BIN=g++
fi
case "$CXX_BIN" in
  *clang++*) CC_BIN="${CXX_BIN/clang++/clang}" ;;
  *) CC_BIN="${CXX_BIN/g++/gcc}" ;;
esac
echo "fuzz build with $CXX_BIN into $OUT/build"

cmake -S "$ROOT" -B "$OUT/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_COMPILER="$CXX_BIN" -DCMAKE_C_COMPILER="$CC_BIN" \
  -DVE_FUZZ=ON -DVE_SANITIZE=ON -DVE_TESTS=OFF -DVE_BENCH=OFF >/dev/null
cmake --build "$OUT/build" --target seed_corpus "${TARGETS[@]/%/_fuzz}"

# ---- Seed inputs: rebuilt on every run, kept apart from the grown corpus ----
SEEDS="$OUT/seeds"
rm -rf "$SEEDS"
mkdir -p "$SEEDS"
for t in "${ALL[@]}"; do mkdir -p "$SEEDS/$t" "$OUT/corpus/$t" "$OUT/artifacts/$t" "$OUT/logs"; done
"$OUT/build/fuzz/seed_corpus" "$SEEDS" >/dev/null
python3 - "$VECTORS" "$SEEDS" <<'PY'
import hashlib, json, pathlib, sys
vec, out = pathlib.Path(sys.argv[1]), pathlib.Path(sys.argv[2])
def put(target, b):
    if isinstance(b, str):
        b = b.encode()
    (out / target / hashlib.sha1(b).hexdigest()).write_bytes(b)
def rows(name):
    p = vec / "zcash" / name
    if not p.exists():
        return []
    data = json.loads(p.read_text())
    cols = [c.strip() for c in data[1][0].split(",")]
    return [dict(zip(cols, r)) for r in data[2:]]
def text_of(v):
    # Texts stand in the vectors either as they are or as hex of their bytes.
    try:
        return bytes.fromhex(v).decode("ascii")
    except (ValueError, TypeError):
        return v

# Transactions and blocks.
for r in rows("zip_0244.json"):
    put("tx", bytes.fromhex(r["tx"]))
if (vec / "blocks").is_dir():
    for f in (vec / "blocks").glob("block-*"):
        put("tx", f.read_bytes() if f.suffix == ".bin" else bytes.fromhex("".join(f.read_text().split())))

# Operation sequences of the witnessed tree: appends (0-3, the high bits
# say how many), new witnesses (4), drops (5), write-outs (6), stale
# witnesses taken in (7); the first byte picks the pool, the second the
# starting size.
import random
rng = random.Random(7)
for pool in (0, 3):
    for start in range(18):
        put("witness_tracker", bytes([pool, start]) + bytes(rng.choice([0, 8, 56, 4, 4, 6, 5, 7, 15, 1])
                                                          for _ in range(60)))

# Inputs that once broke a target's own checks, kept as seeds.
put("key_text", "\r\rKwFfNUhSDaASSAwtG7ssQM1uVX8RgX5GHWnnLfhfiQDigjioWXHH")  # a WIF behind white space
put("node_answer", b"\x48" + b'{"result":[{"addr":"x"}],"id":1}')  # getblockhash, an array answer

# Unified texts of the outside network: the container codec reads any prefix.
for name, col, target in (("unified_address.json", "unified_addr", "address"),
                          ("unified_full_viewing_keys.json", "unified_fvk", "key_text"),
                          ("unified_incoming_viewing_keys.json", "unified_ivk", "key_text")):
    for r in rows(name)[:6]:
        if r.get(col):
            put(target, text_of(r[col]))
            put("address", text_of(r[col]))

# Seed phrases.
b39 = vec / "bip39" / "vectors.json"
if b39.exists():
    for r in json.loads(b39.read_text())["english"][:8]:
        put("phrase", r[1])
put("phrase", "  Abandon ABANDON abandon abandon abandon abandon abandon abandon abandon abandon abandon about ")

# Node URLs.
for u in ("http://127.0.0.1:18232", "https://user:pw@Example.COM:443/a/b?c=d#e", "http://[::1]:8232/",
          "http://localhost", "http://0x7f.1/", "https://[0:0:0:0:0:ffff:7f00:1]", "ws://a.b", "file:///x",
          "mailto:x@y", "http://%41.com", "http://1.2.3.4.5", "http://a b/", "HTTP://LOCALHOST:080/?"):
    put("url", u)

# Wallet records in both forms.
put("wallet_data", '{"seed_phrase":"","network":"Testnet","rpc":{"url":"http://127.0.0.1:18232",'
                   '"cookie_path":null,"timeout_secs":15,"mode":"OwnNode"},"next_external":0,'
                   '"next_internal":0,"imported":[],"labels":{"a":"b"},"pending":[],'
                   '"coinbase_cache":{"x":true},"sapling":null,"transparent":{}}')
put("wallet_data", '["", "Regtest"]')

# Node answers: the first byte picks the method and the HTTP status.
answers = [
    '{"result":"00000000a1b2","error":null,"id":1}',
    '{"result":123,"error":null,"id":1}',
    '{"result":["aa","bb"],"error":null,"id":1}',
    '{"result":[{"address":"t1","txid":"ab","outputIndex":0,"script":"76a9","satoshis":5,"height":3}],"id":1}',
    '{"result":null,"error":{"code":-5,"message":"No information\\u0007"},"id":1}',
    '{"result":{"chain":"test","blocks":10,"bestblockhash":"00","verificationprogress":0.5,'
    '"upgrades":{"024e4c54":{"activationheight":5,"status":"active"}},'
    '"consensus":{"chaintip":"024e4c54","nextblock":"024e4c54"}},"id":1}',
    '[{"result":"a","id":1},{"result":"b","id":2}]',
    '{"height":5,"peers":3,"synced":true,"network_height":6}',
    '{"result":[{"addr":"x"}],"id":1}',
]
for i, a in enumerate(answers):
    for first in (i, 0x10 + i, 0x40 + i):
        put("node_answer", bytes([first]) + a.encode())

# JSON-RPC bodies and whole HTTP requests of the exchange server.
bodies = ['{"jsonrpc":"2.0","id":1,"method":"nothing","params":{}}',
          '{"jsonrpc":"2.0","id":"x","method":"other","params":null}',
          '{"jsonrpc":"2.0","id":[1,{"a":2}],"method":5}',
          '{"jsonrpc":"2.0","method":"m","params":[1,2]}',
          '[{"jsonrpc":"2.0","id":1,"method":"m"}]', '{"id":1e400}', '"just text"']
for b in bodies:
    put("server_envelope", b)
token = "fuzz-token-0123456789abcdef"
for b in bodies[:4]:
    put("server_http", "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer %s\r\n"
                       "Content-Type: application/json\r\nContent-Length: %d\r\n\r\n%s" % (token, len(b), b))
put("server_http", "POST / HTTP/1.1\r\nAuthorization: Bearer wrong\r\nContent-Length: 2\r\n\r\n{}")
put("server_http", "GET / HTTP/1.1\r\nHost: x\r\n\r\n")
put("server_http", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n")
PY

[ "${FUZZ_BUILD_ONLY:-0}" = 1 ] && { echo "built; seeds in $SEEDS"; exit 0; }

# ---- Runs -------------------------------------------------------------------
max_len() {
  case "$1" in
    tx) echo 131072 ;;
    wallet_data|node_answer) echo 65536 ;;
    wallet_file|server_http|server_envelope) echo 16384 ;;
    *) echo 4096 ;;
  esac
}
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=0:allocator_may_return_null=0:max_allocation_size_mb=2048:symbolize=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
run_one() {
  local t="$1" extra=()
  [ -n "${FUZZ_RUNS:-}" ] && extra+=(-runs="$FUZZ_RUNS")
  (cd "$OUT/corpus" && nice -n 10 "$OUT/build/fuzz/${t}_fuzz" -max_total_time="$SECONDS_TO_RUN" \
     -max_len="$(max_len "$t")" -timeout="${FUZZ_TIMEOUT:-120}" -rss_limit_mb=2048 -print_final_stats=1 \
     -artifact_prefix="$OUT/artifacts/$t/" "${extra[@]}" "$OUT/corpus/$t" "$SEEDS/$t" \
     >"$OUT/logs/$t.log" 2>&1) || true
  echo "done: $t"
}
export -f run_one max_len
export OUT SEEDS SECONDS_TO_RUN FUZZ_RUNS
printf '%s\n' "${TARGETS[@]}" | xargs -P "$PARALLEL" -I{} bash -c 'run_one {}'

# ---- Summary ----------------------------------------------------------------
printf '\n%-16s %14s %8s %9s %9s\n' target executions cov ft findings
status=0
for t in "${TARGETS[@]}"; do
  log="$OUT/logs/$t.log"
  execs=$(grep -a 'stat::number_of_executed_units' "$log" | tail -1 | awk '{print $2}')
  last=$(grep -aE '^#[0-9]+' "$log" | grep -a 'cov:' | tail -1)
  # A run stopped before its final figures: the last status line's count.
  [ -n "$execs" ] || execs=$(sed -nE 's/^#([0-9]+).*/\1/p' <<<"$last")
  cov=$(sed -nE 's/.* cov: ([0-9]+).*/\1/p' <<<"$last")
  ft=$(sed -nE 's/.* ft: ([0-9]+).*/\1/p' <<<"$last")
  # Slow units are only reported; crashes, leaks, time-outs and memory
  # excesses are findings.
  found=$(find "$OUT/artifacts/$t" -type f ! -name 'slow-unit-*' | wc -l)
  ((found == 0)) || status=1
  printf '%-16s %14s %8s %9s %9s\n' "$t" "${execs:-?}" "${cov:-?}" "${ft:-?}" "$found"
done
exit "$status"
