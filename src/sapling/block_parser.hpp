// Reading raw blocks as the node's "getblock" (verbosity 0) returns them.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "tx/transaction.hpp"
#include "util/error.hpp"

namespace sapling {

// A raw block: its hash and previous-block hash as the node shows them (the
// 32 bytes reversed, lowercase hex), the header's time and the transactions.
struct ParsedBlock {
  std::string hash;
  std::string prev_hash;
  uint32_t time = 0;
  std::vector<tx::Transaction> transactions;
};

// Checks the block's framing (header, solution, transaction count, every
// transaction, nothing after the last) and reads its transactions. Proof of
// work, the Merkle root and the commitment field are not checked.
util::Result<ParsedBlock> parse_block(std::span<const uint8_t> block);

// Reads a CompactSize from the front of `cursor` and advances past it.
// Non-minimal encodings are accepted; "short block" when the bytes run out.
util::Result<uint64_t> read_compact_size(std::span<const uint8_t>& cursor);

// A transaction reader failure as the wallet reports it: "tx parse: {}".
util::WalletError err_tx_parse(const tx::ParseError& e);

}  // namespace sapling
