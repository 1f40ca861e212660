// ZIP-32 derivation, per-scope keys, addresses and unified viewing-key texts
// of the shielded key set, checked against the published Zcash vectors.
#include <gtest/gtest.h>
#include <shielded/keys.h>

#include <algorithm>
#include <array>
#include <numeric>
#include <vector>

#include "address/unified.hpp"
#include "chainspec/network.hpp"
#include "keys/wallet_keys.hpp"
#include "support/vectors.hpp"

namespace {

using keys::Scope;
using keys::u128;
using keys::WalletKeys;
using nlohmann::json;

// This is the ZIP-32 hardened bit. OR-ing it into a child index marks that step hardened, and any
// index at or above it counts as hardened.
constexpr uint32_t H = 0x80000000u;

// Copies N bytes from `offset` into a fixed array; a vector shorter than offset + N is recorded as
// a test failure.
template <size_t N>
std::array<uint8_t, N> arr(const std::vector<uint8_t>& v, size_t offset = 0) {
  EXPECT_GE(v.size(), offset + N);
  std::array<uint8_t, N> a{};
  std::copy_n(v.begin() + offset, N, a.begin());
  return a;
}

// Decodes a JSON hex string and keeps its first N bytes.
template <size_t N>
std::array<uint8_t, N> arr(const json& hex) {
  return arr<N>(testsupport::unhex(hex.get<std::string>()));
}

// The seed bytes 0, 1, …, n−1. The ZIP-32 vector checks below derive from range_seed(32) and must
// match the vectors byte for byte.
std::vector<uint8_t> range_seed(size_t n) {
  std::vector<uint8_t> s(n);
  std::iota(s.begin(), s.end(), uint8_t{0});
  return s;
}

// On failure the error is reported, and a default key set with no parts is returned so the test
// can continue to its other checks.
WalletKeys make(keys::SaplingPart s, keys::OrchardPart o) {
  auto k = WalletKeys::make(std::move(s), std::move(o));
  EXPECT_TRUE(k.has_value()) << (k ? "" : k.error().message());
  return k ? *k : WalletKeys{};
}

// The child index of a ZIP-32 extended key encoding (bytes 5..9, LE).
uint32_t child_index(const std::vector<uint8_t>& xk) {
  // For example, if bytes 5 to 8 are 01 00 00 80, the index is 0x80000001, hardened child 1.
  return uint32_t(xk[5]) | uint32_t(xk[6]) << 8 | uint32_t(xk[7]) << 16 | uint32_t(xk[8]) << 24;
}

// Runs the same checks once for each vector file named by the parameter.
class SaplingZip32 : public ::testing::TestWithParam<const char*> {};

TEST_P(SaplingZip32, KeysAndAddressesMatchVectors) {
  const auto rows = testsupport::zcash_rows(GetParam());
  ASSERT_FALSE(rows.empty());
  const auto seed = range_seed(32);
  // path collects each later row's child index, so row r sits at depth r on one path from the
  // master key. path_hardened stays true only while every step so far is hardened.
  std::vector<uint32_t> path;
  bool path_hardened = true;
  for (size_t r = 0; r < rows.size(); ++r) {
    const json& row = rows[r];
    SCOPED_TRACE(testing::Message() << GetParam() << " row " << r);
    const auto xfvk = testsupport::unhex(row["xfvk"]);
    // The full viewing key part runs from byte 41 to the end of this 169-byte extended key: 169 −
    // 128 = 41.
    ASSERT_EQ(xfvk.size(), 169u);

    // The key set built from the full viewing key part of the extended key.
    const WalletKeys k = make(keys::SaplingFull{arr<128>(xfvk, 41)}, std::monostate{});
    const auto ivks = k.sapling_ivks();
    // Index 0 is the external IVK and index 1 the internal one.
    ASSERT_EQ(ivks.size(), 2u);
    EXPECT_EQ(ivks[0], (keys::SaplingIvk{arr<32>(row["ivk"]), Scope::External}));
    EXPECT_EQ(ivks[1], (keys::SaplingIvk{arr<32>(row["internal_ivk"]), Scope::Internal}));
    EXPECT_EQ(k.sapling_ovks(), (std::vector<keys::Key32>{arr<32>(row["ovk"]), arr<32>(row["internal_ovk"])}));
    EXPECT_EQ(k.sapling_nk(Scope::External), arr<32>(row["nk"]));
    EXPECT_EQ(k.sapling_nk(Scope::Internal), arr<32>(row["internal_nk"]));
    auto ext = k.sapling_external_ivk();
    ASSERT_TRUE(ext);
    // The external IVK's first 32 bytes must equal the vector's diversifier key.
    EXPECT_EQ(arr<32>(std::vector<uint8_t>(ext->begin(), ext->end())), arr<32>(row["dk"]));

    // Addresses at 0, 1, 2 and the last index; a null diversifier means the
    // index is invalid and the search moves on.
    const std::array<std::pair<const char*, u128>, 4> at = {
        {{"d0", 0}, {"d1", 1}, {"d2", 2}, {"dmax", keys::kDiversifierIndexLimit - 1}}};
    // The indexes checked are 0, 1, 2 and kDiversifierIndexLimit − 1, the last index.
    for (const auto& [col, j] : at) {
      auto a = k.sapling_address_at(j);
      if (row[col].is_null()) {
        // At the last index there is nothing left to search, so the lookup fails. Elsewhere it
        // returns a larger valid index.
        if (j == keys::kDiversifierIndexLimit - 1) {
          ASSERT_FALSE(a);
          EXPECT_EQ(a.error(), util::WalletError::internal("no diversifier found"));
        } else {
          ASSERT_TRUE(a);
          EXPECT_GT(a->first, j);
        }
        continue;
      }
      ASSERT_TRUE(a) << col;
      EXPECT_EQ(a->first, j);
      // The first 11 bytes of the address are its diversifier, which is what the vector's d
      // columns hold.
      EXPECT_EQ(arr<11>(std::vector<uint8_t>(a->second.begin(), a->second.end())), arr<11>(row[col]));
    }

    // Spending-key operations (rows derived from a viewing key have no
    // spending key): only hardened child keys are supported.
    if (row["xsk"].is_null()) continue;
    const auto xsk = testsupport::unhex(row["xsk"]);
    ASSERT_EQ(xsk.size(), 169u);
    std::array<uint8_t, 169> out{};
    // Row 0 is the master key and counts as hardened. A later row is hardened when its child index
    // has the H bit set.
    const bool hardened_key = r == 0 || child_index(xsk) >= H;
    // Row 0 adds nothing, so path.size() equals r.
    if (r > 0) path.push_back(child_index(xsk));
    path_hardened = path_hardened && hardened_key;
    // Derivation from the seed must reproduce xsk while the whole path is hardened, and must
    // refuse once any step was non-hardened.
    if (path_hardened) {
      ASSERT_EQ(shd_sapling_extsk_from_seed(seed.data(), seed.size(), path.data(), path.size(), out.data()), SHD_OK);
      EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.end()), xsk);
    } else {
      EXPECT_NE(shd_sapling_extsk_from_seed(seed.data(), seed.size(), path.data(), path.size(), out.data()), SHD_OK);
    }
    // Rows reached by a non-hardened step skip the spending-key conversions below.
    if (!hardened_key) continue;
    // The spending key must give this row's extended full viewing key, and its internal derivation
    // must match the vector. Reading the viewing key back must leave it unchanged.
    ASSERT_EQ(shd_sapling_extsk_to_extfvk(xsk.data(), xsk.size(), out.data()), SHD_OK);
    EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.end()), xfvk);
    ASSERT_EQ(shd_sapling_extsk_derive_internal(xsk.data(), xsk.size(), out.data()), SHD_OK);
    EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.end()), testsupport::unhex(row["internal_xsk"]));
    ASSERT_EQ(shd_sapling_extfvk_read(xfvk.data(), xfvk.size(), out.data()), SHD_OK);
    EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.end()), xfvk);
  }
}

INSTANTIATE_TEST_SUITE_P(Vectors, SaplingZip32,
                         ::testing::Values("sapling_zip32.json", "sapling_zip32_hard.json"));

// The output is 73 bytes, and the 32 bytes from offset 41 are the spending key: 41 + 32 = 73.
TEST(OrchardZip32, ExtendedKeysAlongHardenedPath) {
  const auto rows = testsupport::zcash_rows("orchard_zip32.json");
  ASSERT_FALSE(rows.empty());
  const auto seed = range_seed(32);
  std::vector<uint32_t> path;
  for (size_t r = 0; r < rows.size(); ++r) {
    SCOPED_TRACE(r);
    const auto xsk = testsupport::unhex(rows[r]["xsk"]);
    // Each row extends the path by its own child index. Orchard takes only hardened steps, as the
    // refusal test shows.
    if (r > 0) path.push_back(child_index(xsk));
    std::array<uint8_t, 73> out{};
    ASSERT_EQ(shd_orchard_extsk_from_path(seed.data(), seed.size(), path.data(), path.size(), out.data()), SHD_OK);
    EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.end()), xsk);
    EXPECT_EQ(arr<32>(std::vector<uint8_t>(out.begin(), out.end()), 41), arr<32>(rows[r]["sk"]));
  }
}

// The account key for (coin, account) must equal the key part of the extended key at
// 32'/coin'/account'. Coin types 1 and 8733 are those of the Testnet and Mainnet derivations in
// later tests.
TEST(OrchardZip32, AccountKeyIsThePurposeCoinAccountPath) {
  const auto seed = range_seed(64);
  for (uint32_t coin : {1u, 8733u}) {
    std::array<uint8_t, 32> sk{};
    std::array<uint8_t, 73> xsk{};
    const uint32_t path[3] = {32 | H, coin | H, 0 | H};
    ASSERT_EQ(shd_orchard_sk_from_seed(seed.data(), seed.size(), coin, 0, sk.data()), SHD_OK);
    ASSERT_EQ(shd_orchard_extsk_from_path(seed.data(), seed.size(), path, 3, xsk.data()), SHD_OK);
    EXPECT_TRUE(std::equal(sk.begin(), sk.end(), xsk.begin() + 41));
  }
}

TEST(OrchardZip32, RefusesBadSeedsAndIndexes) {
  std::array<uint8_t, 32> sk{};
  const auto short_seed = range_seed(31);
  // A 31-byte seed and a 253-byte seed are both refused.
  EXPECT_EQ(shd_orchard_sk_from_seed(short_seed.data(), short_seed.size(), 1, 0, sk.data()), SHD_ERR);
  const auto long_seed = range_seed(253);
  EXPECT_EQ(shd_orchard_sk_from_seed(long_seed.data(), long_seed.size(), 1, 0, sk.data()), SHD_ERR);
  const auto seed = range_seed(32);
  // Coin and account values that already carry the hardened bit are refused, since the call
  // hardens them itself.
  EXPECT_EQ(shd_orchard_sk_from_seed(seed.data(), seed.size(), H, 0, sk.data()), SHD_ERR);
  EXPECT_EQ(shd_orchard_sk_from_seed(seed.data(), seed.size(), 1, H, sk.data()), SHD_ERR);
  const uint32_t soft[1] = {1};
  std::array<uint8_t, 73> x{};
  // A non-hardened path step is refused for Orchard.
  EXPECT_EQ(shd_orchard_extsk_from_path(seed.data(), seed.size(), soft, 1, x.data()), SHD_ERR);
  EXPECT_EQ(shd_orchard_sk_from_seed(nullptr, 32, 1, 0, sk.data()), SHD_ERR);
}

TEST(KeyComponents, Orchard) {
  for (const json& row : testsupport::zcash_rows("orchard_key_components.json")) {
    const auto sk = arr<32>(row["sk"]);
    keys::OrchardFvk fvk{};
    // The full viewing key is ak, nk and rivk concatenated, as expect_fvk is assembled next.
    ASSERT_EQ(shd_orchard_fvk_from_sk(sk.data(), sk.size(), fvk.data()), SHD_OK);
    std::vector<uint8_t> expect_fvk = testsupport::unhex(row["ak"]);
    for (const char* c : {"nk", "rivk"}) {
      auto b = testsupport::unhex(row[c]);
      expect_fvk.insert(expect_fvk.end(), b.begin(), b.end());
    }
    EXPECT_EQ(std::vector<uint8_t>(fvk.begin(), fvk.end()), expect_fvk);

    const WalletKeys k = make(std::monostate{}, keys::OrchardFull{fvk});
    // Concatenates two hex fields of the row into one byte vector.
    auto cat = [&](const char* a, const char* b) {
      auto x = testsupport::unhex(row[a]);
      auto y = testsupport::unhex(row[b]);
      x.insert(x.end(), y.begin(), y.end());
      return x;
    };
    const auto ivks = k.orchard_ivks();
    ASSERT_EQ(ivks.size(), 2u);
    // Each Orchard IVK is 64 bytes: dk followed by ivk.
    EXPECT_EQ(ivks[0], (keys::OrchardIvk{arr<64>(cat("dk", "ivk")), Scope::External}));
    EXPECT_EQ(ivks[1], (keys::OrchardIvk{arr<64>(cat("internal_dk", "internal_ivk")), Scope::Internal}));
    EXPECT_EQ(k.orchard_ovks(), (std::vector<keys::Key32>{arr<32>(row["ovk"]), arr<32>(row["internal_ovk"])}));
    EXPECT_EQ(k.orchard_fvk(), fvk);

    const auto addr = k.orchard_address_at(0);
    ASSERT_TRUE(addr);
    // Index 0 gives the vector's default address: diversifier, then pk_d.
    EXPECT_EQ(std::vector<uint8_t>(addr->begin(), addr->end()), cat("default_d", "default_pk_d"));
    EXPECT_EQ(shd_orchard_address_valid(addr->data()), SHD_OK);
    EXPECT_EQ(k.orchard_scope_of(*addr), (std::pair<u128, Scope>{0, Scope::External}));

    // A change address (internal scope) is recognised as internal.
    const WalletKeys internal_only = make(std::monostate{}, keys::OrchardIncoming{ivks[1].ivk});
    // This key set holds only the internal IVK, so its address at 77 is a change address. The full
    // key set must report both index 77 and the internal scope.
    const auto change = internal_only.orchard_address_at(77);
    ASSERT_TRUE(change);
    EXPECT_EQ(k.orchard_scope_of(*change), (std::pair<u128, Scope>{77, Scope::Internal}));
  }
}

TEST(KeyComponents, SaplingViewingKeys) {
  for (const json& row : testsupport::zcash_rows("sapling_key_components.json")) {
    // ak, nk and ovk fill the first 96 bytes of the dfvk. The resize fills the last 32 with the
    // diversifier key, which the ivk, nk and ovk checks do not depend on.
    std::vector<uint8_t> dfvk = testsupport::unhex(row["ak"]);
    for (const char* c : {"nk", "ovk"}) {
      auto b = testsupport::unhex(row[c]);
      dfvk.insert(dfvk.end(), b.begin(), b.end());
    }
    dfvk.resize(128, 0x42);  // any diversifier key
    const WalletKeys k = make(keys::SaplingFull{arr<128>(dfvk)}, std::monostate{});
    EXPECT_EQ(k.sapling_ivks().at(0).ivk, arr<32>(row["ivk"]));
    EXPECT_EQ(k.sapling_nk(Scope::External), arr<32>(row["nk"]));
    EXPECT_EQ(k.sapling_ovks().at(0), arr<32>(row["ovk"]));
    // The 43 bytes are the default diversifier followed by pk_d.
    const auto default_addr = arr<43>(testsupport::unhex(row["default_d"].get<std::string>() +
                                                         row["default_pk_d"].get<std::string>()));
    EXPECT_EQ(shd_sapling_address_valid(default_addr.data()), SHD_OK);
  }
}

// Receivers of unified addresses from a root seed, account and diversifier
// index (coin type 133 of the outside network).
TEST(UnifiedAddressVectors, ReceiversFromSeed) {
  // The counters make sure both branches actually ran on some rows.
  size_t orchard_checked = 0, sapling_checked = 0;
  for (const json& row : testsupport::zcash_rows("unified_address.json")) {
    const auto seed = testsupport::unhex(row["root_seed"]);
    const uint32_t account = row["account"].get<uint32_t>();
    const u128 j = row["diversifier_index"].get<uint64_t>();
    if (!row["orchard_raw_addr"].is_null()) {
      std::array<uint8_t, 32> sk{};
      keys::OrchardFvk fvk{};
      // This derives the Orchard account key for coin 133 and the row's account, then its full
      // viewing key.
      ASSERT_EQ(shd_orchard_sk_from_seed(seed.data(), seed.size(), 133, account, sk.data()), SHD_OK);
      ASSERT_EQ(shd_orchard_fvk_from_sk(sk.data(), sk.size(), fvk.data()), SHD_OK);
      const auto addr = make(std::monostate{}, keys::OrchardFull{fvk}).orchard_address_at(j);
      ASSERT_TRUE(addr);
      EXPECT_EQ(*addr, arr<43>(row["orchard_raw_addr"]));
      ++orchard_checked;
    }
    if (!row["sapling_raw_addr"].is_null()) {
      // The Sapling account path is 32'/133'/account'.
      const uint32_t path[3] = {32 | H, 133 | H, account | H};
      std::array<uint8_t, 169> xsk{}, xfvk{};
      ASSERT_EQ(shd_sapling_extsk_from_seed(seed.data(), seed.size(), path, 3, xsk.data()), SHD_OK);
      ASSERT_EQ(shd_sapling_extsk_to_extfvk(xsk.data(), xsk.size(), xfvk.data()), SHD_OK);
      keys::SaplingFull full{};
      // Bytes 41 to 168 of the 169-byte extended viewing key are the dfvk.
      std::copy_n(xfvk.begin() + 41, 128, full.dfvk.begin());
      const auto a = make(full, std::monostate{}).sapling_address_at(j);
      ASSERT_TRUE(a);
      // The vector's index is valid, so the lookup must not move it.
      EXPECT_EQ(a->first, j);
      EXPECT_EQ(a->second, arr<43>(row["sapling_raw_addr"]));
      ++sapling_checked;
    }
  }
  EXPECT_GT(orchard_checked, 0u);
  EXPECT_GT(sapling_checked, 0u);
}

// The wallet's own derivation: Orchard account 0 and Sapling m/32'/coin'/0'.
TEST(FromSeed, PartsPerNetwork) {
  const auto seed = range_seed(64);
  auto test = WalletKeys::from_seed(seed, chainspec::Network::Testnet);
  ASSERT_TRUE(test) << test.error().message();
  EXPECT_TRUE(std::holds_alternative<keys::SaplingFull>(test->keys.sapling()));
  EXPECT_TRUE(std::holds_alternative<keys::OrchardFull>(test->keys.orchard()));
  ASSERT_EQ(test->sapling_extsk.size(), 169u);
  // The Sapling key lies at depth 3, m/32'/1'/0'; its last child index is 0 hardened, which is
  // exactly H.
  EXPECT_EQ(test->sapling_extsk[0], 3);                      // depth
  EXPECT_EQ(child_index({test->sapling_extsk.begin(), test->sapling_extsk.end()}), H);  // 0'

  std::array<uint8_t, 32> sk{};
  keys::OrchardFvk fvk{};
  // Coin type 1 and account 0 give the same Orchard viewing key that from_seed produced for
  // Testnet.
  ASSERT_EQ(shd_orchard_sk_from_seed(seed.data(), seed.size(), 1, 0, sk.data()), SHD_OK);
  ASSERT_EQ(shd_orchard_fvk_from_sk(sk.data(), sk.size(), fvk.data()), SHD_OK);
  EXPECT_EQ(test->keys.orchard_fvk(), fvk);

  auto main = WalletKeys::from_seed(seed, chainspec::Network::Mainnet);
  ASSERT_TRUE(main);
  // Mainnet gets no Sapling part, yet the seeded wallet still holds the Sapling extended spending
  // key.
  EXPECT_FALSE(main->keys.has_sapling());
  EXPECT_EQ(main->sapling_extsk.size(), 169u);  // kept for a seeded wallet
  EXPECT_NE(main->keys.orchard_fvk(), test->keys.orchard_fvk());  // coin type 8733

  auto reg = WalletKeys::from_seed(seed, chainspec::Network::Regtest);
  ASSERT_TRUE(reg);
  // Regtest uses the Testnet coin type, so its key set is identical.
  EXPECT_EQ(reg->keys, test->keys);  // same coin type as the Testnet
  // NU2 at height 1 makes Regtest Orchard-only, so from_seed drops Sapling. The setting is reset
  // to 0 before any assertion, so a failure cannot leave the global changed for later tests.
  chainspec::store_regtest_nu2(1);
  auto reg_orchard_only = WalletKeys::from_seed(seed, chainspec::Network::Regtest);
  chainspec::store_regtest_nu2(0);
  ASSERT_TRUE(reg_orchard_only);
  EXPECT_FALSE(reg_orchard_only->keys.has_sapling());

  auto bad = WalletKeys::from_seed(range_seed(16), chainspec::Network::Testnet);
  ASSERT_FALSE(bad);
  // A 16-byte seed is refused by the Orchard derivation, whose error text carries the "orchard
  // zip32: " prefix.
  EXPECT_TRUE(bad.error().text.starts_with("orchard zip32: ")) << bad.error().text;
}

TEST(Addresses, IndexLimitsAndMissingParts) {
  auto sk = WalletKeys::from_seed(range_seed(64), chainspec::Network::Testnet);
  ASSERT_TRUE(sk);
  const WalletKeys& k = sk->keys;
  const u128 limit = keys::kDiversifierIndexLimit;
  // kDiversifierIndexLimit is one past the largest index both pools accept.
  EXPECT_FALSE(k.orchard_address_at(limit));
  EXPECT_TRUE(k.orchard_address_at(limit - 1));
  auto a = k.sapling_address_at(limit);
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error(), util::WalletError::internal("diversifier index"));

  // A default key set has no parts: there are no addresses, the key lists are empty, and there is
  // no nk.
  const WalletKeys none;
  EXPECT_FALSE(none.orchard_address_at(0));
  auto s = none.sapling_address_at(0);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), util::WalletError::watch_only("this watch-only wallet has no Sapling key"));
  EXPECT_TRUE(none.sapling_ivks().empty());
  EXPECT_TRUE(none.orchard_ivks().empty());
  EXPECT_TRUE(none.orchard_ovks().empty());
  EXPECT_FALSE(none.sapling_nk(Scope::External));

  // Another wallet's address is not ours.
  auto other = WalletKeys::from_seed(range_seed(64), chainspec::Network::Mainnet);
  ASSERT_TRUE(other);
  // The Mainnet key set from the same seed uses another coin type, so its address does not belong
  // to the Testnet keys.
  EXPECT_FALSE(k.orchard_scope_of(*other->keys.orchard_address_at(0)));
  keys::RawAddress junk{};
  junk.fill(0xff);
  EXPECT_FALSE(k.orchard_scope_of(junk));

  // An index whose Sapling diversifier is invalid gives the next valid index.
  u128 invalid = 0;
  while (k.sapling_address_at(invalid)->first == invalid) ++invalid;
  // The lookup at the first invalid index returns the next valid index, moved.first. Every index
  // in between also moves, and asking for moved.first returns itself.
  const auto moved = k.sapling_address_at(invalid).value();
  EXPECT_GT(moved.first, invalid);
  for (u128 j = invalid + 1; j < moved.first; ++j) EXPECT_NE(k.sapling_address_at(j)->first, j);
  EXPECT_EQ(k.sapling_address_at(moved.first).value(), moved);

  // An incoming-only key set finds addresses with the stored key.
  const WalletKeys inc = make(keys::SaplingIncoming{*k.sapling_external_ivk()},
                              keys::OrchardIncoming{*k.orchard_external_ivk()});
  // Address lookups with only the external IVKs give the same addresses as the full key set.
  EXPECT_EQ(inc.sapling_address_at(5).value(), k.sapling_address_at(5).value());
  EXPECT_EQ(inc.orchard_address_at(5), k.orchard_address_at(5));
  // An incoming-only key set holds just the external Orchard IVK and has no OVKs.
  EXPECT_EQ(inc.orchard_ivks().size(), 1u);
  EXPECT_TRUE(inc.orchard_ovks().empty());
}

TEST(Make, RefusesInvalidKeyBytes) {
  keys::SaplingFull bad_sapling{};
  bad_sapling.dfvk.fill(0xff);
  keys::OrchardFull bad_orchard{};
  bad_orchard.fvk.fill(0xff);
  keys::SaplingIncoming big_ivk{};
  // The IVK bytes are little-endian, so setting 0xf8 in the top byte gives a value of at least
  // 2^251.
  big_ivk.ivk[63] = 0xf8;  // ivk of 2^251 or more
  // An all-zero Orchard IVK must be refused.
  keys::OrchardIncoming zero_ivk{};

  struct Case {
    keys::SaplingPart s;
    keys::OrchardPart o;
    const char* text;
  };
  const Case cases[] = {
      {bad_sapling, bad_orchard, "invalid Sapling item"},  // Sapling first
      {std::monostate{}, bad_orchard, "invalid Orchard item"},
      {big_ivk, std::monostate{}, "invalid Sapling item"},
      {std::monostate{}, zero_ivk, "invalid Orchard item"},
  };
  // Each pair must fail, and the error names the part that was refused first.
  for (const auto& c : cases) {
    auto k = WalletKeys::make(c.s, c.o);
    ASSERT_FALSE(k);
    EXPECT_EQ(k.error(), util::WalletError::invalid_key(c.text));
  }
}

// ZIP-316 unified viewing keys: texts under the outside prefix byte for byte.
TEST(UnifiedViewingKeys, FullViewingKeyTexts) {
  size_t checked = 0;
  for (const json& row : testsupport::zcash_rows("unified_full_viewing_keys.json")) {
    // Rows with transparent or unknown items are skipped, since a key set holds only Sapling and
    // Orchard parts.
    if (!row["t_key_bytes"].is_null() || !row["unknown_fvk_bytes"].is_null()) continue;
    keys::SaplingPart s;
    keys::OrchardPart o;
    if (!row["sapling_fvk_bytes"].is_null()) s = keys::SaplingFull{arr<128>(row["sapling_fvk_bytes"])};
    if (!row["orchard_fvk_bytes"].is_null()) o = keys::OrchardFull{arr<96>(row["orchard_fvk_bytes"])};
    const WalletKeys k = make(s, o);
    // The fixed "uview" prefix is the one the vector texts are encoded under.
    EXPECT_EQ(k.encode_ufvk(std::string_view("uview")), row["unified_fvk"].get<std::string>());
    ++checked;
  }
  EXPECT_GT(checked, 0u);
}

TEST(UnifiedViewingKeys, IncomingViewingKeyTexts) {
  size_t checked = 0;
  for (const json& row : testsupport::zcash_rows("unified_incoming_viewing_keys.json")) {
    if (!row["t_key_bytes"].is_null() || !row["unknown_ivk_bytes"].is_null()) continue;
    keys::SaplingPart s;
    keys::OrchardPart o;
    if (!row["sapling_ivk_bytes"].is_null()) s = keys::SaplingIncoming{arr<64>(row["sapling_ivk_bytes"])};
    if (!row["orchard_ivk_bytes"].is_null()) o = keys::OrchardIncoming{arr<64>(row["orchard_ivk_bytes"])};
    const WalletKeys k = make(s, o);
    EXPECT_EQ(k.encode_uivk(std::string_view("uivk")).value(), row["unified_ivk"].get<std::string>());
    // A key set with only incoming keys cannot produce a full viewing key text.
    EXPECT_FALSE(k.encode_ufvk(std::string_view("uview")));
    ++checked;
  }
  EXPECT_GT(checked, 0u);
}

TEST(UnifiedViewingKeys, NetworkPrefixesAndItemOrder) {
  auto sk = WalletKeys::from_seed(range_seed(64), chainspec::Network::Testnet);
  ASSERT_TRUE(sk);
  for (auto net : {chainspec::Network::Testnet, chainspec::Network::Regtest, chainspec::Network::Mainnet}) {
    const auto& p = chainspec::params(net);
    auto ufvk = sk->keys.encode_ufvk(net);
    ASSERT_TRUE(ufvk);
    // The text must begin with the network's human-readable part and the "1" separator.
    EXPECT_TRUE(ufvk->starts_with(std::string(p.ufvk_hrp) + "1"));
    auto c = address::unified::decode(*ufvk, address::unified::Kind::FullViewingKey);
    ASSERT_TRUE(c);
    ASSERT_EQ(c->items.size(), 2u);
    // The Sapling item comes first and the Orchard item second, each holding the raw key bytes.
    EXPECT_EQ(c->items[0].typecode, address::unified::kSapling);
    const auto dfvk = *sk->keys.sapling_dfvk();
    const auto fvk = *sk->keys.orchard_fvk();
    EXPECT_EQ(c->items[0].value, std::vector<uint8_t>(dfvk.begin(), dfvk.end()));
    EXPECT_EQ(c->items[1].value, std::vector<uint8_t>(fvk.begin(), fvk.end()));

    auto uivk = sk->keys.encode_uivk(net);
    ASSERT_TRUE(uivk);
    auto ci = address::unified::decode(*uivk, address::unified::Kind::IncomingViewingKey);
    ASSERT_TRUE(ci);
    EXPECT_EQ(ci->hrp, p.uivk_hrp);
    ASSERT_EQ(ci->items.size(), 2u);
    // The Sapling incoming item is 64 bytes.
    EXPECT_EQ(ci->items[0].value.size(), 64u);

    auto sivk = sk->keys.encode_sapling_ivk(net);
    ASSERT_TRUE(sivk);
    EXPECT_TRUE(sivk->starts_with(std::string(p.sapling_ivk_hrp) + "1"));
  }
  const WalletKeys none;
  // An empty key set can encode none of the texts. The unified IVK error comes from the encoder,
  // which is left with no shielded items.
  auto e = none.encode_uivk(chainspec::Network::Testnet);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error(), util::WalletError::internal("unified IVK: UA only contains transparent items"));
  EXPECT_FALSE(none.encode_ufvk(chainspec::Network::Testnet));
  EXPECT_FALSE(none.encode_sapling_uivk(chainspec::Network::Testnet));
  EXPECT_FALSE(none.encode_sapling_ivk(chainspec::Network::Testnet));
}

TEST(Validation, AddressBytes) {
  auto sk = WalletKeys::from_seed(range_seed(64), chainspec::Network::Testnet);
  ASSERT_TRUE(sk);
  auto sap = sk->keys.sapling_address_at(0).value().second;
  auto orc = *sk->keys.orchard_address_at(0);
  EXPECT_EQ(shd_sapling_address_valid(sap.data()), SHD_OK);
  EXPECT_EQ(shd_orchard_address_valid(orc.data()), SHD_OK);
  keys::RawAddress bad{};
  bad.fill(0xff);
  EXPECT_EQ(shd_sapling_address_valid(bad.data()), SHD_ERR);
  EXPECT_EQ(shd_orchard_address_valid(bad.data()), SHD_ERR);
  // A null address pointer is refused.
  EXPECT_EQ(shd_sapling_address_valid(nullptr), SHD_ERR);
}

TEST(UnifiedReceivers, LabelsIndexesAndMissingKeys) {
  const auto seed = range_seed(64);
  auto test = WalletKeys::from_seed(seed, chainspec::Network::Testnet);
  auto main = WalletKeys::from_seed(seed, chainspec::Network::Mainnet);
  ASSERT_TRUE(test && main);

  auto m = keys::unified_receivers_at(main->keys, chainspec::Network::Mainnet, 0, true);
  ASSERT_TRUE(m);
  // Mainnet keys have no Sapling part, so only the Orchard receiver is present, labelled with the
  // path at coin 8733.
  EXPECT_FALSE(m->sapling);
  EXPECT_EQ(m->path, "m_Orchard/32'/8733'/0' d0");

  // The first index whose Sapling diversifier is invalid moves the address.
  u128 invalid = 0;
  while (test->keys.sapling_address_at(invalid)->first == invalid) ++invalid;
  // With Sapling requested, the lookup moves both receivers to the next valid Sapling index, and
  // the Orchard receiver is taken at that same index.
  auto t = keys::unified_receivers_at(test->keys, chainspec::Network::Testnet, invalid, true);
  ASSERT_TRUE(t);
  ASSERT_TRUE(t->sapling);
  EXPECT_GT(t->index, invalid);
  EXPECT_EQ(t->orchard, *test->keys.orchard_address_at(t->index));
  EXPECT_EQ(t->path, "m_Orchard/32'/1'/0' + m_Sapling/32'/1'/0' d" + std::to_string(uint64_t(t->index)));
  // Without Sapling, the Orchard receiver stays at the requested index.
  auto no_sapling = keys::unified_receivers_at(test->keys, chainspec::Network::Testnet, invalid, false);
  ASSERT_TRUE(no_sapling);
  EXPECT_EQ(no_sapling->index, invalid);

  const auto sapling_only = make(keys::SaplingFull{*test->keys.sapling_dfvk()}, std::monostate{});
  auto w = keys::unified_receivers_at(sapling_only, chainspec::Network::Testnet, 0, true);
  // A Sapling-only key set cannot form a unified address.
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error(), util::WalletError::watch_only(
                           "this watch-only wallet has no Orchard key, so no unified address; use a Sapling address"));
  // The index limit itself is refused.
  EXPECT_FALSE(keys::unified_receivers_at(test->keys, chainspec::Network::Testnet, keys::kDiversifierIndexLimit, false));

  // Sapling is not payable on Mainnet at height 1. On Testnet it is payable up to 52062 but not at
  // 52063, the same block the refusal tests name. On Regtest, with NU2 unset, it is still payable
  // at 1,000,000.
  EXPECT_FALSE(keys::sapling_payable_at(chainspec::Network::Mainnet, 1));
  EXPECT_TRUE(keys::sapling_payable_at(chainspec::Network::Testnet, 52062));
  EXPECT_FALSE(keys::sapling_payable_at(chainspec::Network::Testnet, 52063));
  EXPECT_TRUE(keys::sapling_payable_at(chainspec::Network::Regtest, 1000000));
}

}  // namespace
