// Building and signing transparent transactions, the builder's refusals, and
// the check of signed bytes against their plan.
#include <gtest/gtest.h>
#include <secp256k1.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "build_fixture.hpp"
#include "chainspec/amount.hpp"
#include "tx/transaction.hpp"

namespace tbuild {
namespace {

using E = util::WalletError;

// Success is expected when want is nullopt; otherwise the error must equal *want. ASSERT_FALSE
// inside this helper returns from the helper only, so the calling loop goes on.
void expect_result(const util::Status& r, const std::optional<E>& want) {
  if (!want) {
    EXPECT_TRUE(r) << r.error().message();
  } else {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), *want) << r.error().message();
  }
}

// ---- Transaction id texts ---------------------------------------------------------

TEST(TxidFromHexTest, DisplayTextsParseIntoReversedBytes) {
  // 64 digits in display order: the text is the byte sequence reversed, so the last pair "ab"
  // becomes bytes[0] and the leading "00" becomes bytes[31].
  const std::string text = "00" + std::string(60, '1') + "ab";
  auto id = tx::txid_from_hex(text);
  ASSERT_TRUE(id) << id.error().message();
  EXPECT_EQ(id->bytes[0], 0xAB);
  EXPECT_EQ(id->bytes[1], 0x11);
  EXPECT_EQ(id->bytes[31], 0x00);
  EXPECT_EQ(id->reversed_hex(), text);

  auto upper = tx::txid_from_hex("00" + std::string(60, '1') + "AB");
  ASSERT_TRUE(upper);
  EXPECT_EQ(*upper, *id);

  // Refused texts: 62 and 66 digits, a non-hex digit, a space inside, and the empty text; each
  // error quotes the text as given.
  const std::vector<std::string> bad = {
      std::string(62, 'a'),
      std::string(66, 'a'),
      std::string(63, 'a') + "g",
      std::string(62, 'a') + " 1",
      "",
  };
  for (const auto& t : bad) {
    SCOPED_TRACE(t);
    auto r = tx::txid_from_hex(t);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), E::internal("bad txid " + t));
  }
}

// ---- Upgrade and branch refusals ------------------------------------------------------

struct HeightCase {
  const char* name;
  Network net;
  // Regtest upgrade heights for one case only; the case named "NU1 unscheduled" uses 0.
  uint32_t regtest_nu1;
  uint32_t regtest_nu2;
  uint32_t target;
  uint32_t expiry;
  std::optional<E> want;
};

TEST(TransparentBuildTest, UpgradeAndBranchRules) {
  // The expected refusal, naming the network and the first height at which transparent payments
  // are refused.
  auto nu1_refusal = [](const char* net, const char* height) {
    return E::shielded_only(std::string("transparent payments are not allowed on ") + net + " from block " + height +
                            "; pay a Sapling address");
  };
  // Testnet refuses from 16529 whether the target or only the expiry reaches it, so both heights
  // are checked; Mainnet is refused from block 1. The last four end in an internal branch error:
  // target 0 on two networks, an expiry of 0 below its target, and an expiry past a scheduled NU2.
  const std::vector<HeightCase> cases = {
      {"testnet before NU1", Network::Testnet, 0, 0, 16'000, 16'040, std::nullopt},
      {"testnet expiry at NU1", Network::Testnet, 0, 0, 16'528, 16'529, nu1_refusal("Testnet", "16529")},
      {"testnet target at NU1", Network::Testnet, 0, 0, 16'529, 16'540, nu1_refusal("Testnet", "16529")},
      {"regtest, NU1 unscheduled", Network::Regtest, 0, 0, 100'000, 100'040, std::nullopt},
      {"regtest expiry at NU1", Network::Regtest, 300, 0, 299, 300, nu1_refusal("Regtest", "300")},
      {"mainnet", Network::Mainnet, 0, 0, 5, 10, nu1_refusal("Mainnet", "1")},
      {"mainnet target 0", Network::Mainnet, 0, 0, 0, 0, E::internal("unexpected branch id 0x0")},
      {"testnet target 0", Network::Testnet, 0, 0, 0, 0, E::internal("unexpected branch id 0x0")},
      {"testnet expiry 0", Network::Testnet, 0, 0, 100, 0, E::internal("unexpected branch id 0x14e4c54")},
      {"regtest expiry past NU2", Network::Regtest, 0, 200, 190, 210, E::internal("unexpected branch id 0x14e4c54")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Restores the Regtest heights when it leaves scope at the end of each iteration, so no case
    // sees another's schedule.
    RegtestHeights heights(c.regtest_nu1, c.regtest_nu2);
    Keys keys;
    // 30,000 in and 9,946 paid: as check_test notes, change is 10,054, which leaves a fee of
    // 30,000 - 9,946 - 10,054 = 10,000.
    const auto plan = plan_of({utxo(txid_text(1), keys.add(c.net, 0x21), 30'000)}, 9'946);
    auto r = tx::build_transparent(c.net, c.target, c.expiry, plan, p2pkh_to(0x51), key_hash(0x61),
                                   keys.input_keys());
    if (c.want) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), *c.want) << r.error().message();
      continue;
    }
    ASSERT_TRUE(r) << r.error().message();
    // A built transaction reparses as version 5, with the branch id of the target height, lock
    // time 0 and the expiry given.
    auto t = tx::parse_transaction(r->second);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->version, 5u);
    EXPECT_EQ(t->consensus_branch_id,
              chainspec::branch_id_value(chainspec::branch_for_height(c.net, c.target)));
    EXPECT_EQ(t->lock_time, 0u);
    EXPECT_EQ(t->expiry_height, c.expiry);
  }
}

// ---- Other refusals ---------------------------------------------------------------------

struct RefusalCase {
  const char* name;
  // setup bends one thing in the keys, the plan or the change key hash; want builds the expected
  // error from the keys.
  std::function<void(Keys&, tx::TransparentPlan&, std::optional<tx::KeyHash20>&)> setup;
  std::function<E(const Keys&)> want;
};

TEST(TransparentBuildTest, Refusals) {
  // The address of a key never added to Keys, so no entry exists for it.
  const std::string stranger = transparent::address_of_secret(Network::Regtest, secret_of(0x77));
  const std::vector<RefusalCase> cases = {
      {"no key for an input",
       [&](Keys&, tx::TransparentPlan& p, auto&) { p.inputs[1].address = stranger; },
       [&](const Keys&) { return E::internal("no key for " + stranger); }},
      {"a key held under another key's address",
       [&](Keys& k, tx::TransparentPlan& p, auto&) {
         // The key of 0x21 is filed under stranger's address; the builder checks that a held key
         // derives the address it is held for.
         k.map[stranger] = transparent::TransparentKeyEntry{secret_of(0x21), transparent::kImportedChain, {}};
         p.inputs[1].address = stranger;
       },
       [&](const Keys&) { return E::internal("input: the key held for " + stranger + " belongs to another address"); }},
      {"change without change address", [](Keys&, tx::TransparentPlan&, auto& change) { change.reset(); },
       [](const Keys&) { return E::internal("change without change address"); }},
      {"bad txid", [](Keys&, tx::TransparentPlan& p, auto&) { p.inputs[0].txid = "xyz"; },
       [](const Keys&) { return E::internal("bad txid xyz"); }},
      {"input above the money range",
       [](Keys&, tx::TransparentPlan& p, auto&) {
         // Input 0 goes one zat above MAX_MONEY and the payment rises to keep the plan balanced,
         // so the only fault left is the range.
         p.inputs[0].value = chainspec::MAX_MONEY + 1;
         p.payment = chainspec::MAX_MONEY + 1 + p.inputs[1].value - p.fee - p.change;
       },
       [](const Keys&) { return E::internal("amount out of range"); }},
      {"the plan's own fault comes first",
       [](Keys&, tx::TransparentPlan& p, auto&) {
         // Fee down one and change up one keep the balance; the ZIP-317 fee error wins over the
         // unknown address, so the plan is checked before any key is looked up.
         p.fee -= 1;
         p.change += 1;
         p.inputs[0].address = "nobody";
       },
       [](const Keys&) { return E::internal("fee is not the ZIP-317 fee"); }},
  };
  RegtestHeights unscheduled;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Keys keys;
    // Each case starts from two inputs of keys 0x21 and 0x22, 70,000 in and 20,000 paid, with
    // target 500 and expiry 520 under the default heights.
    auto plan = plan_of({utxo(txid_text(1), keys.add(Network::Regtest, 0x21), 30'000),
                         utxo(txid_text(2), keys.add(Network::Regtest, 0x22), 40'000)},
                        20'000);
    std::optional<tx::KeyHash20> change = key_hash(0x61);
    c.setup(keys, plan, change);
    auto r = tx::build_transparent(Network::Regtest, 500, 520, plan, p2pkh_to(0x51), change, keys.input_keys());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.want(keys)) << r.error().message();
  }
}

// ---- Signatures ----------------------------------------------------------------------------

// Every input carries "<DER low-s signature, SIGHASH_ALL> <compressed key>"
// valid over its own ZIP-244 digest, and the same plan always gives the same
// transaction.
TEST(TransparentBuildTest, SignaturesAreLowSValidAndDeterministic) {
  RegtestHeights unscheduled;
  Keys keys;
  const std::string addr = keys.add(Network::Regtest, 0x21);
  std::vector<tx::SpendableUtxo> inputs;
  // Sixteen inputs to one address, each with its own txid, output index i and value 10,000 + i, so
  // every input has a distinct outpoint and amount.
  for (uint8_t i = 0; i < 16; ++i) inputs.push_back(utxo(txid_text(i), addr, 10'000 + i, i));
  // sweep_of leaves change 0, which is why the build below passes no change key.
  const auto plan = sweep_of(inputs);
  auto built = tx::build_transparent(Network::Regtest, 500, 520, plan, p2pkh_to(0x51), std::nullopt,
                                     keys.input_keys());
  ASSERT_TRUE(built) << built.error().message();

  auto t = tx::parse_transaction(built->second);
  ASSERT_TRUE(t);
  // The builder's first result is the display text of the parsed transaction's id.
  EXPECT_EQ(t->txid.reversed_hex(), built->first);
  const transparent::PublicKey pub = transparent::public_key_of(secret_of(0x21));
  const auto script = transparent::p2pkh_script(key_hash(0x21));
  std::vector<tx::SpentOutput> spent;
  // Each spent output gives its value and the P2PKH script of key 0x21; the ZIP-244 digest of
  // input i is computed over these.
  for (const auto& u : inputs) spent.push_back(tx::SpentOutput{u.value, {script.begin(), script.end()}});

  const secp256k1_context* ctx = transparent::secp_context();
  secp256k1_pubkey key;
  ASSERT_TRUE(secp256k1_ec_pubkey_parse(ctx, &key, pub.data(), pub.size()));
  for (size_t i = 0; i < t->vin.size(); ++i) {
    SCOPED_TRACE(i);
    const auto& s = t->vin[i].script_sig;
    ASSERT_GE(s.size(), 2u);
    // The scriptSig is push(L), L bytes of DER signature plus one sighash byte, push(33), then the
    // 33-byte compressed key: its size is 1 + L + 1 + 33, and s[L] is the last byte of the first
    // push.
    const size_t sig_len = s[0];
    ASSERT_EQ(s.size(), 1 + sig_len + 1 + 33);
    EXPECT_EQ(s[sig_len], tx::kSighashAll);
    EXPECT_EQ(s[1 + sig_len], 33);
    EXPECT_TRUE(std::equal(pub.begin(), pub.end(), s.begin() + 2 + static_cast<long>(sig_len)));
    secp256k1_ecdsa_signature sig;
    // The DER part starts after the length byte and is L - 1 bytes long, leaving out the sighash
    // byte.
    ASSERT_TRUE(secp256k1_ecdsa_signature_parse_der(ctx, &sig, s.data() + 1, sig_len - 1));
    // secp256k1_ecdsa_signature_normalize returns 0 only when the signature already has a low s.
    EXPECT_EQ(secp256k1_ecdsa_signature_normalize(ctx, nullptr, &sig), 0) << "high-s signature";
    auto digest = tx::transparent_sighash_all(*t, spent, i);
    ASSERT_TRUE(digest);
    EXPECT_EQ(secp256k1_ecdsa_verify(ctx, &sig, digest->data(), &key), 1);
  }

  auto again = tx::build_transparent(Network::Regtest, 500, 520, plan, p2pkh_to(0x51), std::nullopt,
                                     keys.input_keys());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->first, built->first);
  EXPECT_EQ(again->second, built->second);
}

// ---- Checking signed bytes against the plan ---------------------------------------------------

struct VerifyCase {
  const char* name;
  std::function<void(tx::Transaction&)> bend_tx;  // rewrites the bytes when set
  std::function<void(tx::TransparentPlan&, address::TransparentAddr&, std::optional<tx::KeyHash20>&)> bend_plan;
  std::optional<E> want;
};

TEST(VerifySignedTransparentTest, DifferencesFromThePlanAreRefused) {
  RegtestHeights unscheduled;
  Keys keys;
  // 600,000 in from two keys and 100,000 paid; the second input uses output index 7, so a changed
  // index is visible.
  const auto plan = plan_of({utxo(txid_text(1), keys.add(Network::Regtest, 0x21), 300'000),
                             utxo(txid_text(2), keys.add(Network::Regtest, 0x22), 300'000, 7)},
                            100'000);
  const address::TransparentAddr to = p2pkh_to(0x51);
  const std::optional<tx::KeyHash20> change = key_hash(0x61);
  auto built = tx::build_transparent(Network::Regtest, 500, 520, plan, to, change, keys.input_keys());
  ASSERT_TRUE(built) << built.error().message();

  using P = tx::TransparentPlan;
  using A = address::TransparentAddr;
  using C = std::optional<tx::KeyHash20>;
  const auto mismatch = E::internal("output mismatch after signing");
  const auto fee_mismatch = E::internal("fee mismatch after signing");
  // Plan bends keep the signed bytes and change what they are checked against; tx bends reparse,
  // edit and rewrite the bytes; "as built" must pass.
  const std::vector<VerifyCase> cases = {
      {"as built", nullptr, nullptr, std::nullopt},
      {"one input fewer in the plan", nullptr, [](P& p, A&, C&) { p.inputs.pop_back(); },
       E::internal("input count mismatch")},
      {"another output index in the plan", nullptr, [](P& p, A&, C&) { p.inputs[1].output_index = 8; },
       E::internal("input mismatch after signing")},
      {"another txid in the plan", nullptr, [](P& p, A&, C&) { p.inputs[0].txid = txid_text(3); },
       E::internal("input mismatch after signing")},
      {"payment one zat more", nullptr,
       [](P& p, A&, C&) {
         p.payment += 1;
         p.change -= 1;
       },
       mismatch},
      {"paid to a P2SH of the same hash", nullptr, [](P&, A& a, C&) { a.kind = A::Kind::P2sh; }, mismatch},
      {"change to another key", nullptr, [](P&, A&, C& c) { c = key_hash(0x62); }, mismatch},
      {"no change in the plan", nullptr,
       [](P& p, A&, C&) {
         // All change moved into the payment still balances, but the plan then has one output and
         // the bytes two.
         p.payment += p.change;
         p.change = 0;
       },
       E::internal("output count mismatch")},
      {"no change key", nullptr, [](P&, A&, C& c) { c.reset(); }, E::internal("output count mismatch")},
      {"input sum not matching the fee", nullptr, [](P& p, A&, C&) { p.inputs[0].value += 1; }, fee_mismatch},
      {"fee above the cap", nullptr,
       [](P& p, A&, C&) {
         // Inputs and fee rise together, so inputs minus outputs still equals plan.fee; the
         // refusal comes from the fee's size alone.
         p.inputs[0].value += 1'000'000;
         p.fee += 1'000'000;
       },
       fee_mismatch},
      {"an extra output", [](tx::Transaction& t) { t.vout.push_back(t.vout.back()); }, nullptr,
       E::internal("output count mismatch")},
      {"another branch", [](tx::Transaction& t) { t.consensus_branch_id = 0xc2d6d0b4; }, nullptr,
       E::internal("reparsed tx has wrong version/branch")},
      {"a Sapling output", [](tx::Transaction& t) { t.sapling = tx::SaplingBundle{{}, {tx::SaplingOutput{}}}; },
       nullptr, E::internal("unexpected shielded data")},
      {"an Orchard action",
       [](tx::Transaction& t) {
         t.orchard = tx::OrchardBundle{};
         t.orchard->actions.resize(1);
       },
       nullptr, E::internal("unexpected shielded data")},
      {"nothing transparent",
       [](tx::Transaction& t) {
         t.vin.clear();
         t.vout.clear();
       },
       nullptr, E::internal("no transparent bundle")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a fresh copy of the built bytes, plan, recipient and change key, so no
    // bend carries over.
    std::vector<uint8_t> bytes = built->second;
    if (c.bend_tx) {
      auto t = tx::parse_transaction(bytes);
      ASSERT_TRUE(t);
      c.bend_tx(*t);
      // write_v5 re-encodes the edited transaction, so the verifier receives it as bytes, the same
      // way it receives a real signed result.
      auto w = tx::write_v5(*t);
      ASSERT_TRUE(w) << w.error().text;
      bytes = *w;
    }
    P p = plan;
    A a = to;
    C ch = change;
    if (c.bend_plan) c.bend_plan(p, a, ch);
    expect_result(tx::verify_signed_transparent(bytes, p, a, ch), c.want);
  }

  // Bytes that are no transaction at all.
  std::vector<uint8_t> truncated(built->second.begin(), built->second.end() - 1);
  // One byte missing or one extra byte fails the reparse before any comparison with the plan.
  expect_result(tx::verify_signed_transparent(truncated, plan, to, change),
                E::internal("reparse: truncated transaction"));
  std::vector<uint8_t> trailing = built->second;
  trailing.push_back(0);
  expect_result(tx::verify_signed_transparent(trailing, plan, to, change),
                E::internal("reparse: trailing bytes after transaction"));
}

}  // namespace
}  // namespace tbuild
