/*
 * Splits a raw block into its header fields, its hash and its transactions by walking a span
 * cursor from the front. The previous hash and the time are read at fixed offsets. After them come
 * the solution's CompactSize length and its bytes, then a transaction count, then each transaction
 * through tx::read_transaction. read_compact_size shrinks the caller's span, so each read
 * continues where the last one stopped.
 */
#include "sapling/block_parser.hpp"

#include <algorithm>

#include "util/hash.hpp"
#include "util/hex.hpp"

namespace sapling {

namespace {

constexpr size_t kSolutionOffset = 140;
constexpr uint64_t kReserveCap = 10000;
// The smallest transaction: version 1 without inputs and outputs.
constexpr size_t kMinTxSize = 10;

util::WalletError short_block() { return util::WalletError::internal("short block"); }

// Little-endian value of the n bytes at b. Callers pass at most 8, so no shift reaches 64 bits.
uint64_t load_le(const uint8_t* b, size_t n) {
  uint64_t v = 0;
  for (size_t i = 0; i < n; ++i) v |= static_cast<uint64_t>(b[i]) << (8 * i);
  return v;
}

}  // namespace

util::Result<uint64_t> read_compact_size(std::span<const uint8_t>& cursor) {
  if (cursor.empty()) return util::fail(short_block());
  const uint8_t first = cursor[0];
  size_t extra = 0;
  if (first == 0xFD) extra = 2;
  else if (first == 0xFE) extra = 4;
  else if (first == 0xFF) extra = 8;
  if (cursor.size() < 1 + extra) return util::fail(short_block());
  // A first byte below 0xFD is the value itself. The bytes 0xFD 0x34 0x12 give 0x1234 and move the
  // cursor 3 bytes.
  const uint64_t v = extra == 0 ? first : load_le(cursor.data() + 1, extra);
  cursor = cursor.subspan(1 + extra);
  return v;
}

util::WalletError err_tx_parse(const tx::ParseError& e) { return util::WalletError::internal("tx parse: " + e.text); }

util::Result<ParsedBlock> parse_block(std::span<const uint8_t> block) {
  if (block.size() < kSolutionOffset) return util::fail(short_block());
  ParsedBlock out;
  out.prev_hash = util::to_hex_reversed(block.subspan(4, 32));
  out.time = static_cast<uint32_t>(load_le(block.data() + 100, 4));

  std::span<const uint8_t> cur = block.subspan(kSolutionOffset);
  const uint64_t solution_len = VE_TRYV(read_compact_size(cur));
  if (cur.size() < solution_len) return util::fail(short_block());
  cur = cur.subspan(static_cast<size_t>(solution_len));
  // Everything consumed so far, header and solution together, is what gets double-SHA-256 hashed
  // for the block hash.
  const size_t header_len = block.size() - cur.size();
  out.hash = util::to_hex_reversed(util::sha256d(block.first(header_len)));

  const uint64_t count = VE_TRYV(read_compact_size(cur));
  // A hostile count must not reserve more than the bytes present can fill.
  out.transactions.reserve(static_cast<size_t>(std::min({count, kReserveCap, uint64_t{cur.size() / kMinTxSize}})));
  for (uint64_t i = 0; i < count; ++i) {
    auto t = tx::read_transaction(cur);
    if (!t) return util::fail(err_tx_parse(t.error()));
    out.transactions.push_back(std::move(*t));
  }
  if (!cur.empty()) return util::fail(util::WalletError::internal("trailing bytes in block"));
  return out;
}

}  // namespace sapling
