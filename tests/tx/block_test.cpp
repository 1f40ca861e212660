// The block parser against real blocks and against the framing's edge cases.
#include <gtest/gtest.h>

#include <map>

#include "block_files.hpp"
#include "sapling/block_parser.hpp"
#include "support/vectors.hpp"
#include "tx/transaction.hpp"
#include "util/hash.hpp"
#include "util/hex.hpp"

namespace {

// Pairs hashes level by level with double SHA-256 over their 64-byte concatenation until one
// remains; an odd level repeats its last hash, so ids a, b, c give H(H(a|b) | H(c|c)). An empty
// list makes at(0) throw.
util::Hash256 merkle_root(std::vector<util::Hash256> level) {
  while (level.size() > 1) {
    if (level.size() % 2 == 1) level.push_back(level.back());
    std::vector<util::Hash256> next;
    for (size_t i = 0; i < level.size(); i += 2) {
      uint8_t pair[64];
      std::copy(level[i].begin(), level[i].end(), pair);
      std::copy(level[i + 1].begin(), level[i + 1].end(), pair + 32);
      next.push_back(util::sha256d(pair));
    }
    level = std::move(next);
  }
  return level.at(0);
}

TEST(RealBlocks, ParseToTheEndWithTheHeadersMerkleRoot) {
  const auto blocks = txtest::all_blocks();
  // At least twelve blocks must be present, so an emptied vector directory fails here instead of
  // passing with nothing checked.
  ASSERT_GE(blocks.size(), 12u);
  std::map<uint32_t, size_t> versions;
  for (const auto& b : blocks) {
    SCOPED_TRACE(b.name);
    auto parsed = sapling::parse_block(b.bytes);
    ASSERT_TRUE(parsed) << parsed.error().message();
    ASSERT_FALSE(parsed->transactions.empty());
    std::vector<util::Hash256> ids;
    for (const auto& t : parsed->transactions) {
      // Txids go in as stored bytes, the same order as the root in the header, so the comparison
      // needs no reversal.
      ids.push_back(t.txid.bytes);
      ++versions[t.version];
    }
    // A 4-byte version comes first, so the 32-byte previous hash sits at offset 4 and the 32-byte
    // Merkle root at 36.
    const std::span<const uint8_t> header_root(b.bytes.data() + 36, 32);
    EXPECT_EQ(util::to_hex(merkle_root(ids)), util::to_hex(header_root));
    // prev_hash holds hex of the reversed bytes, so the raw header slice is reversed the same way.
    EXPECT_EQ(parsed->prev_hash, util::to_hex_reversed(std::span<const uint8_t>(b.bytes.data() + 4, 32)));
    EXPECT_TRUE(parsed->transactions.front().is_coinbase());
    EXPECT_GT(parsed->time, 1477000000u);  // after the chain's genesis
  }
  // Counted across all blocks, not per block: versions 1, 4 and 5 must each occur somewhere in the
  // set.
  EXPECT_GT(versions[1], 0u);
  EXPECT_GT(versions[4], 0u);
  EXPECT_GT(versions[5], 0u);
}

TEST(RealBlocks, HashesChainToTheNextHeight) {
  std::map<std::string, sapling::ParsedBlock> by_name;
  for (const auto& b : txtest::all_blocks()) {
    auto parsed = sapling::parse_block(b.bytes);
    ASSERT_TRUE(parsed) << b.name;
    by_name[b.name] = std::move(*parsed);
  }
  // Each pair names consecutive heights, so the lower block's hash must equal the upper block's
  // prev_hash.
  const std::pair<const char*, const char*> links[] = {
      {"main-0-419-201", "main-0-419-202"},
      {"main-1-687-106", "main-1-687-107"},
      {"main-1-687-107", "main-1-687-108"},
      {"main-1-046-400", "main-1-046-401"},
  };
  for (const auto& [lower, upper] : links) {
    SCOPED_TRACE(lower);
    // Checked first because operator[] below would otherwise insert an empty ParsedBlock and
    // compare defaults.
    ASSERT_TRUE(by_name.contains(lower) && by_name.contains(upper));
    EXPECT_EQ(by_name[lower].hash, by_name[upper].prev_hash);
  }
  // A block's hash is never its own previous hash, and hashes differ.
  EXPECT_NE(by_name["main-1-687-106"].hash, by_name["main-1-687-107"].hash);
}

// Every version-5 transaction of the real blocks writes back to its bytes.
TEST(RealBlocks, VersionFiveTransactionsWriteBack) {
  // The count makes the test fail if no block holds a version-5 transaction.
  size_t checked = 0;
  for (const auto& b : txtest::all_blocks()) {
    auto parsed = sapling::parse_block(b.bytes);
    ASSERT_TRUE(parsed);
    for (const auto& t : parsed->transactions) {
      if (t.version != 5) continue;
      // Writing and parsing again must give a model equal to the one parsed from the block.
      auto bytes = tx::write_v5(t);
      ASSERT_TRUE(bytes) << bytes.error().text;
      auto again = tx::parse_transaction(*bytes);
      ASSERT_TRUE(again);
      EXPECT_EQ(*again, t);
      // The written bytes occur in the block as they are.
      auto it = std::search(b.bytes.begin(), b.bytes.end(), bytes->begin(), bytes->end());
      EXPECT_NE(it, b.bytes.end()) << b.name;
      ++checked;
    }
  }
  EXPECT_GT(checked, 0u);
}

// ---- Framing edge cases ---------------------------------------------------------

std::vector<uint8_t> header_with_solution(std::vector<uint8_t> solution_len, size_t solution_bytes) {
  // A 140-byte zero header, then the solution-length bytes verbatim, which may be cut or
  // non-minimal, then solution_bytes bytes of 0x5A that need not agree with that length.
  std::vector<uint8_t> b;
  b.reserve(140 + solution_len.size() + solution_bytes);
  b.resize(140, 0);
  // Little-endian at offset 100, lowest byte first.
  b[100] = 0x78;  // time 0x12345678
  b[101] = 0x56;
  b[102] = 0x34;
  b[103] = 0x12;
  // With byte 4 set, the reversed-hex previous hash is 62 zeros followed by "ab".
  b[4] = 0xAB;  // first byte of the previous hash
  b.insert(b.end(), solution_len.begin(), solution_len.end());
  b.insert(b.end(), solution_bytes, 0x5A);
  return b;
}

std::vector<uint8_t> cat(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

std::string error_of(const std::vector<uint8_t>& block) {
  auto r = sapling::parse_block(block);
  return r ? "ok" : r.error().text;
}

// A version-1 transaction without inputs and one output of 10000 zats.
std::vector<uint8_t> v1_tx() {
  // Version 1 (4 bytes), input count 0, output count 1, value 0x2710 = 10000 as 8 little-endian
  // bytes, script length 1, script 0x51, lock time 0 (4 bytes): 20 bytes in all.
  return {0x01, 0, 0, 0, 0x00, 0x01, 0x10, 0x27, 0, 0, 0, 0, 0, 0, 0x01, 0x51, 0, 0, 0, 0};
}

TEST(BlockFraming, EdgeCases) {
  auto cut_tx = v1_tx();
  // Dropping the last byte leaves the lock time one byte short.
  cut_tx.pop_back();
  // 0xFD 0x40 0x05 is a three-byte compact size for 0x0540 = 1344, followed by 1344 solution bytes
  // and a transaction count of 0.
  const auto empty_block = cat(header_with_solution({0xFD, 0x40, 0x05}, 1344), {0x00});
  // Each case pairs a block with its exact error text or "ok". The framing accepts a non-minimal
  // solution length such as 0xFD 0x05 0x00 for 5, and a count of 2^32 (0xFF then 8 bytes) is not
  // refused for its size; the error comes from the missing transaction data.
  struct Case {
    const char* what;
    std::vector<uint8_t> block;
    std::string error;
  } cases[] = {
      {"139 bytes", std::vector<uint8_t>(139, 0), "short block"},
      {"140 bytes: no solution length", std::vector<uint8_t>(140, 0), "short block"},
      {"solution length cut", header_with_solution({0xFD, 0x40}, 0), "short block"},
      {"solution of 1344 with 1000 bytes", header_with_solution({0xFD, 0x40, 0x05}, 1000), "short block"},
      {"no transaction count", header_with_solution({0xFD, 0x40, 0x05}, 1344), "short block"},
      {"no transactions", empty_block, "ok"},
      {"non-minimal solution length", cat(header_with_solution({0xFD, 0x05, 0x00}, 5), {0x00}), "ok"},
      {"one transaction", cat(cat(header_with_solution({0x00}, 0), {0x01}), v1_tx()), "ok"},
      {"trailing byte", cat(cat(cat(header_with_solution({0x00}, 0), {0x01}), v1_tx()), {0x00}),
       "trailing bytes in block"},
      {"trailing byte without transactions", cat(empty_block, {0x00}), "trailing bytes in block"},
      {"count 2^32", cat(header_with_solution({0x00}, 0), {0xFF, 0, 0, 0, 0, 1, 0, 0, 0}),
       "tx parse: truncated transaction"},
      {"count 2^32 with one transaction",
       cat(cat(header_with_solution({0x00}, 0), {0xFF, 0, 0, 0, 0, 1, 0, 0, 0}), v1_tx()),
       "tx parse: truncated transaction"},
      {"transaction cut", cat(cat(header_with_solution({0x00}, 0), {0x01}), cut_tx),
       "tx parse: truncated transaction"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(error_of(c.block), c.error);
  }
  auto parsed = sapling::parse_block(empty_block);
  ASSERT_TRUE(parsed);
  EXPECT_TRUE(parsed->transactions.empty());
  EXPECT_EQ(parsed->time, 0x12345678u);
  EXPECT_EQ(parsed->prev_hash, std::string(62, '0') + "ab");
  // The block hash covers everything except the final count byte, header and solution included,
  // hashed with double SHA-256 and shown reversed.
  const std::span<const uint8_t> header(empty_block.data(), empty_block.size() - 1);
  EXPECT_EQ(parsed->hash, util::to_hex_reversed(util::sha256d(header)));
  // message() puts "internal error: " in front of the text that error_of returns.
  EXPECT_EQ(sapling::parse_block(std::vector<uint8_t>(139, 0)).error().message(), "internal error: short block");
}

TEST(BlockFraming, CompactSizeIsLenient) {
  struct Case {
    std::vector<uint8_t> bytes;
    uint64_t value;
    size_t used;
  } cases[] = {
      {{0x05, 0xAA}, 5, 1},
      {{0xFC}, 0xFC, 1},
      {{0xFD, 0x05, 0x00}, 5, 3},
      {{0xFE, 0x05, 0x00, 0x00, 0x00}, 5, 5},
      {{0xFF, 0, 0, 0, 0, 1, 0, 0, 0, 0x77}, 4294967296ULL, 9},
      {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, UINT64_MAX, 9},
  };
  for (const auto& c : cases) {
    // read_compact_size consumes from the front of cur, so the bytes used equal the drop in size:
    // {0x05, 0xAA} uses one byte and leaves 0xAA.
    std::span<const uint8_t> cur(c.bytes);
    auto v = sapling::read_compact_size(cur);
    ASSERT_TRUE(v);
    EXPECT_EQ(*v, c.value);
    EXPECT_EQ(cur.size(), c.bytes.size() - c.used);
  }
  // Each input ends before its marker's width: empty, 0xFD with one byte, 0xFE with three, 0xFF
  // with seven. A failed read leaves the span unchanged.
  for (const std::vector<uint8_t>& cut : {std::vector<uint8_t>{}, {0xFD, 0x01}, {0xFE, 1, 2, 3}, {0xFF, 1, 2, 3, 4, 5, 6, 7}}) {
    std::span<const uint8_t> cur(cut);
    auto v = sapling::read_compact_size(cur);
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().text, "short block");
    EXPECT_EQ(cur.size(), cut.size());
  }
}

TEST(BlockFraming, BranchIdOutsideTheListIsRefused) {
  const auto rows = testsupport::zcash_rows("zip_0244.json");
  auto t = testsupport::unhex(rows.at(1)["tx"].get<std::string>());
  const uint8_t bad[4] = {0x78, 0x56, 0x34, 0x12};
  // In a version-5 transaction, bytes 8 to 11 follow the version and the group id and hold the
  // branch id; 0x12345678 is written little-endian.
  std::copy(bad, bad + 4, t.begin() + 8);
  const auto block = cat(cat(header_with_solution({0x00}, 0), {0x01}), t);
  // Block parsing passes the transaction's error text through with a "tx parse: " prefix.
  EXPECT_EQ(error_of(block), "tx parse: invalid consensus branch id 0x12345678");
  // The same transaction is read when tests allow any branch id.
  EXPECT_TRUE(tx::parse_transaction(t, {.any_branch_id = true}));

  // err_tx_parse builds the same internal error the block parser reports.
  EXPECT_EQ(sapling::err_tx_parse({"x"}), util::WalletError::internal("tx parse: x"));
}

}  // namespace
