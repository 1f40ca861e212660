// Version-5 transactions of the published ZIP-244 vectors: ids, digests,
// signature hashes and writing back.
#include <gtest/gtest.h>

#include "support/vectors.hpp"
#include "tx/transaction.hpp"
#include "util/hex.hpp"

namespace {

using testsupport::unhex;

// Renders a byte span as text so parsed ids and digests can be compared with the vector's hex
// strings.
std::string hex(std::span<const uint8_t> b) { return util::to_hex(b); }

// Pairs amounts[i] with script_pubkeys[i] by the same index, so both arrays must have one entry
// per transparent input; a null amounts field gives an empty list, as used by rows with no
// transparent inputs.
std::vector<tx::SpentOutput> spent_outputs(const nlohmann::json& row) {
  std::vector<tx::SpentOutput> out;
  if (row["amounts"].is_null()) return out;
  for (size_t i = 0; i < row["amounts"].size(); ++i)
    out.push_back({row["amounts"][i].get<uint64_t>(), unhex(row["script_pubkeys"][i].get<std::string>())});
  return out;
}

// Each row must parse as version 5, reproduce its txid both as parsed and as recomputed by
// txid_v5, match the auth digest and the shielded signature hash, and write back to exactly the
// input bytes. The check for at least ten rows catches a truncated vector file.
TEST(Zip244, EveryRowReadsDigestsAndWritesBack) {
  const auto rows = testsupport::zcash_rows("zip_0244.json");
  ASSERT_GE(rows.size(), 10u);
  size_t with_transparent = 0;
  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE("row " + std::to_string(i));
    const auto& row = rows[i];
    const auto bytes = unhex(row["tx"].get<std::string>());
    auto t = tx::parse_transaction(bytes);
    ASSERT_TRUE(t) << t.error().text;
    EXPECT_EQ(t->version, 5u);
    EXPECT_EQ(hex(t->txid.bytes), row["txid"].get<std::string>());
    EXPECT_EQ(t->txid, tx::txid_v5(*t));
    EXPECT_EQ(hex(tx::auth_digest(*t)), row["auth_digest"].get<std::string>());

    auto written = tx::write_v5(*t);
    ASSERT_TRUE(written) << written.error().text;
    EXPECT_EQ(*written, bytes);

    const auto spent = spent_outputs(row);
    auto shielded = tx::shielded_sighash(*t, spent);
    ASSERT_TRUE(shielded) << shielded.error().text;
    EXPECT_EQ(hex(*shielded), row["sighash_shielded"].get<std::string>());
    // With no transparent inputs, the shielded signature hash is expected to equal the txid byte
    // for byte.
    if (t->vin.empty()) {
      EXPECT_EQ(*shielded, t->txid.bytes);
    }

    if (!row["transparent_input"].is_null()) {
      ++with_transparent;
      const size_t index = row["transparent_input"].get<size_t>();
      auto all = tx::transparent_sighash_all(*t, spent, index);
      ASSERT_TRUE(all) << all.error().text;
      EXPECT_EQ(hex(*all), row["sighash_all"].get<std::string>());
    }
  }
  // Fails if no row exercised the transparent signature hash.
  EXPECT_GT(with_transparent, 0u);
}

// An input index equal to vin.size() is one past the last input, and dropping one spent output
// leaves fewer entries than inputs; both signature hashes must refuse these. Only the first row
// with a transparent input is used, and the test fails if there is none.
TEST(Zip244, SignatureHashesRefuseMismatchedSpentOutputs) {
  const auto rows = testsupport::zcash_rows("zip_0244.json");
  for (const auto& row : rows) {
    if (row["transparent_input"].is_null()) continue;
    auto t = tx::parse_transaction(unhex(row["tx"].get<std::string>()));
    ASSERT_TRUE(t);
    auto spent = spent_outputs(row);
    EXPECT_FALSE(tx::transparent_sighash_all(*t, spent, t->vin.size()));
    spent.pop_back();
    EXPECT_FALSE(tx::shielded_sighash(*t, spent));
    EXPECT_FALSE(tx::transparent_sighash_all(*t, spent, 0));
    return;
  }
  FAIL() << "no row with a transparent input";
}

// The id and every digest depend on the transaction's own branch id: the same
// transaction under the network's Nu6 branch gets another id.
TEST(Zip244, BranchIdEntersThePersonalisation) {
  const auto rows = testsupport::zcash_rows("zip_0244.json");
  // at() throws rather than reading past the end if the file has fewer than two rows.
  auto bytes = unhex(rows.at(1)["tx"].get<std::string>());
  auto nu5 = tx::parse_transaction(bytes);
  ASSERT_TRUE(nu5);
  const uint8_t nu6[4] = {0x54, 0x4c, 0x4e, 0x01};
  // Overwrites bytes 8 to 11 with the little-endian form of 0x014e4c54, which the parse below must
  // read back as consensus_branch_id.
  std::copy(nu6, nu6 + 4, bytes.begin() + 8);
  auto other = tx::parse_transaction(bytes);
  ASSERT_TRUE(other) << other.error().text;
  EXPECT_EQ(other->consensus_branch_id, 0x014e4c54u);
  EXPECT_NE(other->txid, nu5->txid);
  EXPECT_NE(tx::auth_digest(*other), tx::auth_digest(*nu5));
  // Writing back must reproduce the changed bytes, so the branch id is carried from the parse into
  // the output.
  EXPECT_EQ(*tx::write_v5(*other), bytes);
}

}  // namespace
