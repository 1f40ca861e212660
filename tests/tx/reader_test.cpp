// The transaction reader's refusals, the JoinSplit sizes of each version and
// the version-5 writer's use by builders.
#include <gtest/gtest.h>

#include <functional>
#include <set>

#include "block_files.hpp"
#include "chainspec/amount.hpp"
#include "sapling/block_parser.hpp"
#include "support/vectors.hpp"
#include "tx/transaction.hpp"

namespace {

// Little-endian byte assembly for hand-made transactions.
struct Raw {
  // Every builder method appends to b and returns *this, so one chain of calls writes a whole
  // transaction.
  std::vector<uint8_t> b;
  Raw& u8(uint8_t v) {
    b.push_back(v);
    return *this;
  }
  // Writes the low n bytes of v, least significant first: le(0x0102, 3) appends 02 01 00.
  Raw& le(uint64_t v, size_t n) {
    for (size_t i = 0; i < n; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
    return *this;
  }
  Raw& u32(uint32_t v) { return le(v, 4); }
  Raw& u64(uint64_t v) { return le(v, 8); }
  Raw& fill(size_t n, uint8_t v = 0) {
    b.insert(b.end(), n, v);
    return *this;
  }
  Raw& raw(std::initializer_list<uint8_t> v) {
    b.insert(b.end(), v);
    return *this;
  }
};

// A version-1 transaction: no inputs, one output of `value` with script OP_TRUE.
std::vector<uint8_t> v1_paying(uint64_t value) {
  // Version, input count 0, output count 1, 8-byte value, script length 1, script 0x51, lock time.
  return Raw().u32(1).u8(0).u8(1).u64(value).u8(1).u8(0x51).u32(0).b;
}

// One JoinSplit description with the given public values and proof size.
Raw& joinsplit(Raw& r, uint64_t vpub_old, uint64_t vpub_new, size_t proof) {
  // After the two 8-byte values come 32 + 64 + 64 + 32 + 32 + 64 = 288 fixed bytes, then the proof
  // and two 601-byte ciphertexts, all 0x11; with a 192-byte proof one description is 16 + 288 +
  // 192 + 1202 = 1698 bytes.
  return r.u64(vpub_old).u64(vpub_new).fill(32 + 64 + 64 + 32 + 32 + 64 + proof + 2 * 601, 0x11);
}

std::string read_error(const std::vector<uint8_t>& bytes) {
  auto t = tx::parse_transaction(bytes);
  return t ? "ok" : t.error().text;
}

// Version 1, then the low n bytes of count_bytes_le as the input count: 0x02000000FE with n = 5
// gives marker 0xFE and count 0x02000000 = 33554432.
std::vector<uint8_t> all_vin_counts(uint64_t count_bytes_le, size_t n) {
  return Raw().u32(1).le(count_bytes_le, n).b;
}

TEST(TxReader, RefusesWhatTheFormatRefuses) {
  // An output of exactly MAX_MONEY is accepted; one more, or 2^64 - 1, is refused.
  const uint64_t max = chainspec::MAX_MONEY;
  // An overwintered header sets bit 31 of the version and follows it with a group id. Unlike block
  // framing, the reader refuses non-canonical counts such as 5 in nine bytes, and counts above
  // 0x02000000: that value passes the size check and fails only for lack of data, while 0x02000001
  // is too large.
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    std::string error;
  } cases[] = {
      {"empty", {}, "truncated transaction"},
      {"version 0", Raw().u32(0).u8(0).u8(0).u32(0).b, "unknown transaction version 0"},
      {"version 3 without the overwintered bit", Raw().u32(3).u8(0).u8(0).u32(0).b, "unknown transaction version 3"},
      {"overwintered version 2", Raw().u32(0x80000002).u32(0x03C48270).b, "unknown transaction version 2"},
      {"overwintered version 6", Raw().u32(0x80000006).u32(0x26A7270A).b, "unknown transaction version 6"},
      {"version 4 in the version-5 group", Raw().u32(0x80000004).u32(0x26A7270A).b,
       "unknown version group id 0x26a7270a"},
      {"version 5 in the Sapling group", Raw().u32(0x80000005).u32(0x892F2085).b,
       "unknown version group id 0x892f2085"},
      {"version 3 in the Sapling group", Raw().u32(0x80000003).u32(0x892F2085).b,
       "unknown version group id 0x892f2085"},
      {"input count beyond the data", all_vin_counts(0x02000000FEULL, 5),
       "transparent input count 33554432 runs past the end of the data"},
      {"input count beyond the format's limit", all_vin_counts(0x02000001FEULL, 5), "compact size too large"},
      {"input count 2^32", Raw().u32(1).u8(0xFF).u64(1ULL << 32).b, "compact size too large"},
      {"input count 5 in 9 bytes", Raw().u32(1).u8(0xFF).u64(5).b, "non-canonical compact size"},
      {"non-canonical input count", Raw().u32(1).raw({0xFD, 0x01, 0x00}).b, "non-canonical compact size"},
      {"script longer than the data", Raw().u32(1).u8(0).u8(1).u64(5).raw({0xFD, 0x00, 0x01}).fill(10).b,
       "truncated transaction"},
      {"output of MAX_MONEY", v1_paying(max), "ok"},
      {"output of MAX_MONEY + 1", v1_paying(max + 1), "transparent output value out of range"},
      {"output of 2^64 - 1", v1_paying(UINT64_MAX), "transparent output value out of range"},
      {"trailing byte", Raw().u32(1).u8(0).u8(0).u32(0).u8(0).b, "trailing bytes after transaction"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(read_error(c.bytes), c.error);
  }
}

// Versions 2 and 3 carry BCTV14 proofs (296 bytes), version 4 Groth16 (192).
TEST(TxReader, JoinSplitSizesFollowTheVersion) {
  const uint64_t max = chainspec::MAX_MONEY;
  // Version 2 with no inputs or outputs, lock time 0 and one JoinSplit, followed by a 32-byte 0xAA
  // key and a 64-byte 0xBB signature.
  auto v2 = [](size_t proof, uint64_t vpub_old) {
    Raw r;
    r.u32(2).u8(0).u8(0).u32(0).u8(1);
    joinsplit(r, vpub_old, 0, proof).fill(32, 0xAA).fill(64, 0xBB);
    return r.b;
  };
  auto v3 = [](size_t proof) {
    Raw r;
    // Version 3 adds the overwintered bit, group id 0x03C48270 and a 4-byte expiry height before
    // the JoinSplit count.
    r.u32(0x80000003).u32(0x03C48270).u8(0).u8(0).u32(0).u32(0).u8(1);
    joinsplit(r, 0, 7, proof).fill(32, 0xAA).fill(64, 0xBB);
    return r.b;
  };
  auto v4 = [](size_t proof, uint64_t vpub_new) {
    Raw r;
    // Version 4 adds an 8-byte value balance and empty spend and output lists before the JoinSplit
    // count.
    r.u32(0x80000004).u32(0x892F2085).u8(0).u8(0).u32(0).u32(0).u64(0).u8(0).u8(0).u8(1);
    joinsplit(r, 0, vpub_new, proof).fill(32, 0xAA).fill(64, 0xBB);
    return r.b;
  };
  // A proof size that does not fit the version shifts the framing by 296 - 192 = 104 bytes: a
  // short v2 or v3 body runs out of data, while a long v4 body leaves 104 trailing bytes.
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    std::string error;
  } cases[] = {
      {"v2 BCTV14", v2(296, max), "ok"},
      {"v2 Groth16-sized", v2(192, 0), "JoinSplit count 1 runs past the end of the data"},
      {"v2 vpub_old above MAX_MONEY", v2(296, max + 1), "JoinSplit value out of range"},
      {"v3 BCTV14", v3(296), "ok"},
      {"v3 Groth16-sized", v3(192), "JoinSplit count 1 runs past the end of the data"},
      {"v4 Groth16", v4(192, 1), "ok"},
      {"v4 BCTV14-sized", v4(296, 1), "trailing bytes after transaction"},
      {"v4 vpub_new above MAX_MONEY", v4(192, max + 1), "JoinSplit value out of range"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(read_error(c.bytes), c.error);
  }
  auto t = tx::parse_transaction(v4(192, 1));
  ASSERT_TRUE(t);
  ASSERT_TRUE(t->sprout);
  EXPECT_EQ(t->sprout->count, 1u);
  // joinsplits has size 1698 here, the byte length of the one description built above.
  EXPECT_EQ(t->sprout->joinsplits.size(), 1698u);
  EXPECT_EQ(t->sprout->pubkey[0], 0xAA);
  EXPECT_EQ(t->sprout->sig[63], 0xBB);
  EXPECT_FALSE(t->sapling);
}

TEST(TxReader, VersionFourSaplingValueBalance) {
  // The value balance is the only shielded field; the spend, output and JoinSplit lists are all
  // empty.
  auto v4 = [](uint64_t value_balance) {
    return Raw().u32(0x80000004).u32(0x892F2085).u8(0).u8(0).u32(0).u32(0).u64(value_balance).u8(0).u8(0).u8(0).b;
  };
  EXPECT_EQ(read_error(v4(0)), "ok");
  // A nonzero balance needs spends or outputs; the range check comes first, so MAX_MONEY + 1 is
  // refused for range.
  EXPECT_EQ(read_error(v4(5)), "Sapling value balance without spends or outputs");
  EXPECT_EQ(read_error(v4(chainspec::MAX_MONEY + 1)), "Sapling value balance out of range");
}

// A version-5 transaction as a builder fills it: a coinbase input, a
// transparent output, one Sapling output and one Orchard action.
tx::Transaction built_v5() {
  tx::Transaction t;
  t.consensus_branch_id = 0x024e4c54;  // Nu6_2
  t.expiry_height = 1234;
  tx::TxIn in;
  // Index 0xFFFFFFFF makes this a coinbase input, which is_coinbase confirms in the writer test.
  in.prevout.n = 0xFFFFFFFF;
  in.script_sig = {0x03, 0x01, 0x02, 0x03};
  t.vin.push_back(in);
  t.vout.push_back({625000000, {0x76, 0xa9, 0x14}});
  tx::SaplingBundle s;
  s.outputs.emplace_back();
  s.outputs[0].cmu[0] = 7;
  s.value_balance = -5;
  t.sapling = s;
  tx::OrchardBundle o;
  o.actions.emplace_back();
  o.actions[0].cmx[31] = 9;
  o.flags = 0x02;
  o.value_balance = 0;
  o.proof = std::vector<uint8_t>(300, 0x42);
  t.orchard = o;
  // The txid is computed last, after every field is set; changing a field afterwards leaves it
  // stale.
  t.txid = tx::txid_v5(t);
  return t;
}

TEST(TxWriter, BuiltTransactionReadsBackAsItWasBuilt) {
  const auto t = built_v5();
  auto bytes = tx::write_v5(t);
  ASSERT_TRUE(bytes) << bytes.error().text;
  auto back = tx::parse_transaction(*bytes);
  ASSERT_TRUE(back) << back.error().text;
  EXPECT_EQ(*back, t);
  EXPECT_TRUE(back->is_coinbase());
  // A coinbase signs its shielded parts over the transaction id digest.
  auto sighash = tx::shielded_sighash(*back, {});
  ASSERT_TRUE(sighash);
  EXPECT_EQ(*sighash, back->txid.bytes);
  // The transparent sighash is refused for the coinbase input, even with one spent output
  // supplied.
  EXPECT_FALSE(tx::transparent_sighash_all(*back, std::vector<tx::SpentOutput>(1), 0));
}

TEST(TxWriter, RefusesModelsItCannotWrite) {
  struct Case {
    const char* what;
    // Each change is applied to a fresh built_v5 transaction, so that one field alone makes the
    // writer fail.
    std::function<void(tx::Transaction&)> change;
    std::string error;
  } cases[] = {
      {"version 4", [](tx::Transaction& t) { t.version = 4; }, "only version-5 transactions can be written"},
      {"other group", [](tx::Transaction& t) { t.version_group_id = 0x892F2085; }, "only version-5 transactions can be written"},
      {"JoinSplits", [](tx::Transaction& t) { t.sprout = tx::SproutBundle{}; }, "a version-5 transaction has no JoinSplits"},
      {"output value", [](tx::Transaction& t) { t.vout[0].value = chainspec::MAX_MONEY + 1; }, "transparent output value out of range"},
      {"empty Sapling", [](tx::Transaction& t) { t.sapling->outputs.clear(); }, "Sapling bundle without spends or outputs"},
      {"Sapling balance", [](tx::Transaction& t) { t.sapling->value_balance = INT64_MIN; }, "Sapling value balance out of range"},
      {"empty Orchard", [](tx::Transaction& t) { t.orchard->actions.clear(); }, "Orchard bundle without actions"},
      {"Orchard flags", [](tx::Transaction& t) { t.orchard->flags = 0x04; }, "unknown Orchard flags"},
      {"Orchard balance", [](tx::Transaction& t) { t.orchard->value_balance = -int64_t(chainspec::MAX_MONEY) - 1; },
       "Orchard value balance out of range"},
  };
  // INT64_MIN and -MAX_MONEY - 1 fall outside the accepted balance range, and clearing the only
  // output or action leaves a bundle the writer rejects.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto t = built_v5();
    c.change(t);
    auto r = tx::write_v5(t);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, c.error);
  }
}

// Value fields and flags inside written bytes: the reader refuses what the
// writer would not write.
TEST(TxReader, VersionFiveValueBalancesAndFlags) {
  const auto bytes = *tx::write_v5(built_v5());
  // header 20, coinbase input 41 + 4 script bytes, output 1 + 8 + 1 + 3,
  // Sapling counts 2 and one output of 756 bytes.
  const size_t vin_end = 20 + 1 + 36 + 1 + 4 + 4;
  // Traced: vin_end = 20 + 1 + 36 + 1 + 4 + 4 = 66, and sapling_vb = 66 + 13 + 2 + 756 = 837, the
  // offset of the Sapling value balance.
  const size_t sapling_vb = vin_end + 1 + 8 + 1 + 3 + 1 + 1 + 756;
  // The 8-byte balance, the output's 192-byte proof, a 64-byte signature, the action count and one
  // 820-byte action put the Orchard flags at 837 + 8 + 192 + 64 + 1 + 820 = 1922.
  const size_t orchard_flags = sapling_vb + 8 + 192 + 64 + 1 + 820;
  // The flags byte that built_v5 set confirms the offsets before any patch relies on them.
  ASSERT_EQ(bytes[orchard_flags], 0x02);
  // Returns a copy of bytes with v written little-endian into n bytes at offset at.
  auto patched = [&](size_t at, uint64_t v, size_t n) {
    auto b = bytes;
    for (size_t i = 0; i < n; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
    return b;
  };
  const uint64_t max = chainspec::MAX_MONEY;
  // The Sapling balance accepts -MAX_MONEY and refuses one beyond either end. The Orchard proof
  // length is a compact size after the flags, 8-byte balance and 32-byte anchor; for the 300-byte
  // proof it is 0xFD plus two bytes, here overwritten with 0xFFFF.
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    std::string error;
  } cases[] = {
      {"Sapling balance -MAX_MONEY", patched(sapling_vb, uint64_t(-int64_t(max)), 8), "ok"},
      {"Sapling balance MAX_MONEY + 1", patched(sapling_vb, max + 1, 8), "Sapling value balance out of range"},
      {"Sapling balance -MAX_MONEY - 1", patched(sapling_vb, uint64_t(-int64_t(max) - 1), 8),
       "Sapling value balance out of range"},
      {"Orchard balance MAX_MONEY + 1", patched(orchard_flags + 1, max + 1, 8), "Orchard value balance out of range"},
      {"Orchard flags 3", patched(orchard_flags, 3, 1), "ok"},
      {"Orchard flags 4", patched(orchard_flags, 4, 1), "unknown Orchard flags 4"},
      {"Orchard proof length beyond the data", patched(orchard_flags + 1 + 8 + 32 + 1, 0xFFFF, 2), "truncated transaction"},
      {"branch id Nu6_3", patched(8, 0x034e4c54, 4), "ok"},
      {"branch id Nu6_2 + 0x100", patched(8, 0x024e4d54, 4), "invalid consensus branch id 0x024e4d54"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(read_error(c.bytes), c.error);
  }
}

// Every strict prefix of a real transaction of each version fails cleanly
// and leaves the cursor where it was.
TEST(TxReader, EveryPrefixOfRealTransactionsFails) {
  std::vector<std::vector<uint8_t>> samples;
  for (const auto& row : testsupport::zcash_rows("zip_0244.json"))
    samples.push_back(testsupport::unhex(row["tx"].get<std::string>()));
  for (const auto& b : txtest::all_blocks()) {
    // The transactions of the block, cut out by the reader itself.
    std::span<const uint8_t> cur(b.bytes);
    // Skips the 140-byte header, then the solution length and the solution, leaving cur at the
    // transaction count; read_compact_size advances cur as it reads.
    cur = cur.subspan(140);
    const uint64_t sol = *sapling::read_compact_size(cur);
    cur = cur.subspan(sol);
    const uint64_t n = *sapling::read_compact_size(cur);
    for (uint64_t i = 0; i < n; ++i) {
      const auto before = cur;
      // read_transaction advances cur past one transaction, so before..cur spans exactly its
      // bytes.
      ASSERT_TRUE(tx::read_transaction(cur));
      // Only the first three transactions of each block are sampled, which bounds the prefix loop
      // below.
      if (i < 3) samples.emplace_back(before.begin(), cur.begin());
    }
  }
  std::set<uint32_t> versions;
  for (const auto& s : samples) {
    auto full = tx::parse_transaction(s);
    ASSERT_TRUE(full);
    versions.insert(full->version);
    // Every length from 0 to size - 1, so a 20-byte sample is tried 20 times.
    for (size_t len = 0; len < s.size(); ++len) {
      std::span<const uint8_t> cur(s.data(), len);
      auto t = tx::read_transaction(cur);
      ASSERT_FALSE(t) << "version " << full->version << " prefix " << len;
      ASSERT_EQ(cur.size(), len);
    }
  }
  // Exactly versions 1, 4 and 5 appear across the test vectors and the block samples.
  EXPECT_EQ(versions, (std::set<uint32_t>{1, 4, 5}));
}

}  // namespace
