// Parsing the largest stored block (every transaction read and its id
// computed) beside the bare cost of hashing the same bytes.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "sapling/block_parser.hpp"
#include "util/hash.hpp"

namespace {

// Uses the build's VE_VECTORS_DIR when it is defined; otherwise it uses the tests/vectors folder
// found relative to this source file's own path.
std::filesystem::path vectors_dir() {
#ifdef VE_VECTORS_DIR
  return VE_VECTORS_DIR;
#else
  return std::filesystem::path(__FILE__).parent_path() / ".." / "tests" / "vectors";
#endif
}

const std::vector<uint8_t>& largest_block() {
  // Read once, on first use, and shared by every benchmark below. A file that cannot be opened
  // yields an empty vector, which BM_ParseBlockWithIds reports as a skipped run.
  static const std::vector<uint8_t> bytes = [] {
    std::ifstream in(vectors_dir() / "blocks" / "block-main-1-046-401.bin", std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
  }();
  return bytes;
}

void BM_ParseBlockWithIds(benchmark::State& state) {
  const auto& block = largest_block();
  if (block.empty()) {
    state.SkipWithError("block file missing");
    return;
  }
  size_t txs = 0;
  for (auto _ : state) {
    auto parsed = sapling::parse_block(block);
    if (!parsed) {
      state.SkipWithError("parse failed");
      return;
    }
    txs = parsed->transactions.size();
    // Touching the last transaction's id keeps the whole parse, id computation included, from
    // being optimised away.
    benchmark::DoNotOptimize(parsed->transactions.back().txid);
  }
  state.counters["transactions"] = static_cast<double>(txs);
  // Reporting bytes per second puts the parse on the same scale as the hash-only runs below, which
  // process the same block.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * block.size()));
}
BENCHMARK(BM_ParseBlockWithIds);

void BM_Sha256Block(benchmark::State& state) {
  const auto& block = largest_block();
  for (auto _ : state) benchmark::DoNotOptimize(util::sha256(block));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * block.size()));
}
BENCHMARK(BM_Sha256Block);

// What ids of versions before 5 cost: SHA-256 applied twice.
void BM_Sha256dBlock(benchmark::State& state) {
  const auto& block = largest_block();
  for (auto _ : state) benchmark::DoNotOptimize(util::sha256d(block));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * block.size()));
}
BENCHMARK(BM_Sha256dBlock);

void BM_Blake2bBlock(benchmark::State& state) {
  const auto& block = largest_block();
  const std::string_view personal = "ZTxIdOrcActMHash";
  // The same bytes go through BLAKE2b-256 with a fixed 16-character personalisation string.
  for (auto _ : state) benchmark::DoNotOptimize(util::blake2b_256(util::as_bytes(personal), block));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * block.size()));
}
BENCHMARK(BM_Blake2bBlock);

}  // namespace
