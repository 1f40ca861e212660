// Scanning blocks: notes of the wallet found in both pools and both scopes,
// spends marked, witnesses kept valid, transaction summaries with recovered
// payments, and checkpoints.
#include <gtest/gtest.h>

#include <shielded/keys.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "address/bech32.hpp"
#include "address/unified.hpp"
#include "sapling/block_parser.hpp"
#include "sapling/scan.hpp"
#include "testnode/chain.hpp"
#include "tx/bundle_builder.hpp"
#include "util/hex.hpp"

namespace {

using keys::RawAddress;
using keys::Scope;
using sapling::Node;

constexpr auto kNet = chainspec::Network::Regtest;
const std::array<uint8_t, 11> kIndex0{};

keys::WalletKeys seeded_keys(uint8_t fill) {
  std::vector<uint8_t> seed(64, fill);
  auto k = keys::WalletKeys::from_seed(seed, kNet);
  EXPECT_TRUE(k) << (k ? "" : k.error().message());
  return k->keys;
}

struct Addresses {
  RawAddress sapling_ext{}, sapling_int{}, orchard_ext{}, orchard_int{};
};

Addresses addresses_of(const keys::WalletKeys& k) {
  Addresses a;
  a.sapling_ext = k.sapling_address_at(0)->second;
  a.orchard_ext = *k.orchard_address_at(0);
  const auto dfvk = *k.sapling_dfvk();
  std::array<uint8_t, 64> ivk{};
  std::array<uint8_t, 32> ovk{}, nk{};
  std::array<uint8_t, 11> used{};
  EXPECT_EQ(shd_sapling_dfvk_scope_keys(dfvk.data(), 1, ivk.data(), ovk.data(), nk.data()), SHD_OK);
  EXPECT_EQ(shd_sapling_ivk_find_address(ivk.data(), kIndex0.data(), used.data(), a.sapling_int.data()), SHD_OK);
  const auto fvk = *k.orchard_fvk();
  EXPECT_EQ(shd_orchard_fvk_scope_keys(fvk.data(), 1, ivk.data(), ovk.data()), SHD_OK);
  EXPECT_EQ(shd_orchard_ivk_address(ivk.data(), kIndex0.data(), a.orchard_int.data()), SHD_OK);
  return a;
}

std::array<uint8_t, 512> memo_text(const std::string& text) {
  std::array<uint8_t, 512> m{};
  std::memcpy(m.data(), text.data(), text.size());
  return m;
}

testnode::ShieldedOut out(const RawAddress& a, uint64_t value, const std::string& memo = "") {
  testnode::ShieldedOut o;
  o.address = a;
  o.value = value;
  if (!memo.empty()) o.memo = memo_text(memo);
  return o;
}

// A version-5 transaction with the shielded outputs of the libraries' builder
// (proofs skipped), recoverable with the given outgoing viewing keys.
tx::Transaction built_tx(const std::vector<testnode::ShieldedOut>& sap, const std::vector<testnode::ShieldedOut>& orch,
                         const keys::Key32* sapling_ovk, const keys::Key32* orchard_ovk, uint32_t lock_time) {
  auto b = tx::BundleBuilder::make(false, nullptr, nullptr);
  EXPECT_TRUE(b);
  for (const auto& o : sap) EXPECT_TRUE(b->add_sapling_output(o.address, o.value, o.memo, sapling_ovk));
  for (const auto& o : orch) EXPECT_TRUE(b->add_orchard_output(o.address, o.value, o.memo, orchard_ovk));
  EXPECT_TRUE(b->build(nullptr, false, {}));
  tx::Transaction model;
  model.consensus_branch_id = 0x014e4c54;  // Nu6
  model.lock_time = lock_time;
  EXPECT_TRUE(b->fill(model));
  auto raw = tx::write_v5(model);
  EXPECT_TRUE(raw) << (raw ? "" : raw.error().text);
  auto t = tx::parse_transaction(*raw);
  EXPECT_TRUE(t) << (t ? "" : t.error().text);
  return *t;
}

// A transaction that spends the given nullifiers in each pool; its one
// Orchard action carries a commitment of nobody's note.
tx::Transaction spending_tx(const std::vector<Node>& sapling_nfs, const std::vector<Node>& orchard_nfs, uint8_t salt) {
  tx::Transaction t;
  t.txid.bytes.fill(salt);
  if (!sapling_nfs.empty()) {
    t.sapling = tx::SaplingBundle{};
    for (const auto& nf : sapling_nfs) {
      tx::SaplingSpend s;
      s.nullifier = nf;
      t.sapling->spends.push_back(s);
    }
    t.sapling->value_balance = 1000;
  }
  if (!orchard_nfs.empty()) {
    t.orchard = tx::OrchardBundle{};
    for (const auto& nf : orchard_nfs) {
      tx::OrchardAction a;
      a.nullifier = nf;
      a.cmx[0] = salt;
      t.orchard->actions.push_back(a);
    }
  }
  return t;
}

Node node_of(const std::string& hex) { return *util::from_hex_array<32>(hex); }

// The scan of one wallet over blocks, checkpointing after each block.
struct Scanner {
  keys::WalletKeys keys;
  sapling::SaplingKeyList sapling_keys;
  sapling::SaplingNullifierKeys nks;
  orchard_pool::OrchardKeyList orchard_keys;
  sapling::ScanRun run;
  sapling::ShieldedScan result;
  records::SaplingState state;

  explicit Scanner(keys::WalletKeys k) : keys(std::move(k)) {
    auto sl = keys.sapling_ivks();
    sapling_keys = std::move(*sapling::SaplingKeyList::make(sl));
    nks = sapling::sapling_nullifier_keys(keys);
    auto ol = keys.orchard_ivks();
    orchard_keys = std::move(*orchard_pool::OrchardKeyList::make(ol));
  }

  void scan(const sapling::ParsedBlock& block, uint32_t height) {
    auto st = sapling::scan_block(run, kNet, keys, sapling_keys, nks, orchard_keys, height, block, result);
    ASSERT_TRUE(st) << st.error().message();
    sapling::checkpoint(run, state);
    expect_witnesses_valid();
  }

  void scan_chain(const testnode::RegtestChain& chain, uint32_t height) {
    auto block = sapling::parse_block(chain.raw_block(height));
    ASSERT_TRUE(block) << block.error().message();
    scan(*block, height);
    EXPECT_EQ(run.sapling_tree.root(), sapling::SaplingTree::from_bytes(chain.sapling_tree(height))->root());
    EXPECT_EQ(run.orchard_tree.root(), orchard_pool::OrchardTree::from_bytes(chain.orchard_tree(height))->root());
  }

  // Every present witness leads to the current root, also after a read-back
  // of its stored text.
  void expect_witnesses_valid() {
    const auto sroot = run.sapling_tree.root();
    for (size_t i = 0; i < run.sapling_witnesses.size(); ++i) {
      if (!run.sapling_witnesses[i]) continue;
      EXPECT_EQ(run.sapling_tree.witness_root(*run.sapling_witnesses[i]), sroot) << "sapling " << i;
      auto back = sapling::witness_from_hex(state.tip->notes[i]);
      ASSERT_TRUE(back);
      EXPECT_EQ(back->root(), sroot);
    }
    const auto oroot = run.orchard_tree.root();
    for (size_t i = 0; i < run.orchard_witnesses.size(); ++i) {
      if (!run.orchard_witnesses[i]) continue;
      EXPECT_EQ(run.orchard_tree.witness_root(*run.orchard_witnesses[i]), oroot) << "orchard " << i;
      auto back = orchard_pool::witness_from_hex(state.tip->orchard_notes[i]);
      ASSERT_TRUE(back);
      EXPECT_EQ(back->root(), oroot);
    }
  }
};

sapling::ParsedBlock synthetic_block(std::vector<tx::Transaction> txs, uint8_t tag) {
  sapling::ParsedBlock b;
  b.hash = std::string(62, '0') + util::to_hex(std::vector<uint8_t>{tag});
  b.time = 1800000000 + tag;
  b.transactions = std::move(txs);
  return b;
}

std::string sapling_text(const RawAddress& a) {
  return address::bech32::encode_bytes(chainspec::params(kNet).sapling_hrp, a, address::bech32::Variant::Bech32);
}

std::string orchard_text(const RawAddress& a) {
  return *address::unified::encode(chainspec::params(kNet).unified_hrp, address::unified::Kind::Address,
                                   {{address::unified::kOrchard, std::vector<uint8_t>(a.begin(), a.end())}});
}

class ScanTest : public ::testing::Test {
 protected:
  keys::WalletKeys mine_keys = seeded_keys(0x11);
  keys::WalletKeys other_keys = seeded_keys(0x22);
  Addresses mine = addresses_of(mine_keys);
  Addresses other = addresses_of(other_keys);
  testnode::RegtestChain chain;

  // Block 1 pays both wallets in both pools and both of our scopes; blocks 2
  // and 3 pay others only.
  void mine_blocks() {
    testnode::CoinbaseSpec s;
    s.sapling = {out(mine.sapling_ext, 100000, "hello sapling"), out(other.sapling_ext, 5),
                 out(mine.sapling_int, 2500)};
    s.orchard = {out(other.orchard_ext, 7), out(mine.orchard_ext, 300000, "hello orchard"),
                 out(mine.orchard_int, 4500)};
    chain.mine(s);
    testnode::CoinbaseSpec others;
    others.sapling = {out(other.sapling_ext, 11), out(other.sapling_int, 12)};
    others.orchard = {out(other.orchard_ext, 13)};
    chain.mine_n(2, others);
  }
};

TEST_F(ScanTest, FindsNotesOfBothPoolsAndScopesAndKeepsWitnessesValid) {
  mine_blocks();
  Scanner s(mine_keys);
  for (uint32_t h = 1; h <= 3; ++h) s.scan_chain(chain, h);

  const auto& tip = *s.state.tip;
  EXPECT_EQ(tip.height, 3u);
  EXPECT_EQ(tip.block_hash, chain.block_hash(3));
  EXPECT_EQ(s.result.notes_found, 4u);
  const std::string coinbase_id = chain.block_transactions(1)[0].txid.reversed_hex();

  // The builder shuffles outputs and actions: the expected index of a note
  // is the place of its commitment in the coinbase (also its tree position,
  // as the trees were empty before block 1).
  const auto coinbase = chain.block_transactions(1)[0];
  auto sapling_index = [&](const Node& cmu) {
    const auto& outs = coinbase.sapling->outputs;
    return static_cast<uint32_t>(
        std::find_if(outs.begin(), outs.end(), [&](const auto& o) { return o.cmu == cmu; }) - outs.begin());
  };
  auto orchard_index = [&](const Node& cmx) {
    const auto& acts = coinbase.orchard->actions;
    return static_cast<uint32_t>(
        std::find_if(acts.begin(), acts.end(), [&](const auto& a) { return a.cmx == cmx; }) - acts.begin());
  };

  ASSERT_EQ(tip.notes.size(), 2u);
  struct Expect {
    uint64_t value;
    bool internal;
    RawAddress to;
    std::string memo;
  };
  const Expect se[] = {{100000, false, mine.sapling_ext, "hello sapling"}, {2500, true, mine.sapling_int, ""}};
  for (const auto& e : se) {
    auto it = std::find_if(tip.notes.begin(), tip.notes.end(), [&](const auto& r) { return r.value == e.value; });
    ASSERT_NE(it, tip.notes.end()) << e.value;
    const auto& r = *it;
    EXPECT_EQ(r.txid, coinbase_id);
    EXPECT_EQ(r.height, 1u);
    EXPECT_EQ(r.internal, e.internal);
    EXPECT_EQ(r.recipient, util::to_hex(e.to));
    EXPECT_EQ(r.rseed.substr(0, 2), "02");
    EXPECT_EQ(r.memo, util::to_hex(e.memo.empty() ? std::array<uint8_t, 512>{0xF6} : memo_text(e.memo)));
    EXPECT_FALSE(r.spent_in);
    auto note = sapling::note_from_record(r);
    ASSERT_TRUE(note);
    const uint32_t position = sapling_index(*sapling::note_cmu(*note));
    EXPECT_LT(position, 3u);
    EXPECT_EQ(r.output_index, position);
    auto nf = sapling::note_nullifier(*note, *mine_keys.sapling_nk(e.internal ? Scope::Internal : Scope::External),
                                      position);
    EXPECT_EQ(r.nullifier, util::to_hex(*nf));
    EXPECT_EQ(sapling::witness_from_hex(r)->path()->second, position);
  }
  // Records come in output order.
  EXPECT_LT(tip.notes[0].output_index, tip.notes[1].output_index);

  ASSERT_EQ(tip.orchard_notes.size(), 2u);
  const Expect oe[] = {{300000, false, mine.orchard_ext, "hello orchard"}, {4500, true, mine.orchard_int, ""}};
  for (const auto& e : oe) {
    auto it = std::find_if(tip.orchard_notes.begin(), tip.orchard_notes.end(),
                           [&](const auto& r) { return r.value == e.value; });
    ASSERT_NE(it, tip.orchard_notes.end()) << e.value;
    const auto& r = *it;
    EXPECT_EQ(r.txid, coinbase_id);
    EXPECT_EQ(r.internal, e.internal);
    EXPECT_EQ(r.recipient, util::to_hex(e.to));
    EXPECT_EQ(r.memo, util::to_hex(e.memo.empty() ? std::array<uint8_t, 512>{0xF6} : memo_text(e.memo)));
    auto note = orchard_pool::note_from_record(r);
    ASSERT_TRUE(note);
    EXPECT_EQ(r.action_index, orchard_index(*orchard_pool::note_cmx(*note)));
    EXPECT_EQ(r.nullifier, util::to_hex(*orchard_pool::note_nullifier(*note, *mine_keys.orchard_fvk())));
  }
  EXPECT_LT(tip.orchard_notes[0].action_index, tip.orchard_notes[1].action_index);

  // One summary (the coinbase), one note block.
  ASSERT_EQ(s.state.txs.size(), 1u);
  EXPECT_EQ(s.state.txs.begin()->first, coinbase_id);
  EXPECT_TRUE(s.state.txs.begin()->second.coinbase);
  EXPECT_EQ(s.state.txs.begin()->second.height, 1u);
  ASSERT_EQ(s.state.note_blocks.size(), 1u);
  EXPECT_EQ(s.state.note_blocks.at(1), chain.block_hash(1));
  EXPECT_EQ(s.state.history.size(), 2u);

  // The other wallet sees only its own notes.
  Scanner o(other_keys);
  for (uint32_t h = 1; h <= 3; ++h) o.scan_chain(chain, h);
  EXPECT_EQ(o.state.tip->notes.size(), 5u);
  EXPECT_EQ(o.state.tip->orchard_notes.size(), 3u);
}

TEST_F(ScanTest, SpendsAreMarkedAndSendsShowRecoveredPayments) {
  mine_blocks();
  Scanner s(mine_keys);
  for (uint32_t h = 1; h <= 3; ++h) s.scan_chain(chain, h);
  const auto notes = s.state.tip->notes;
  const auto onotes = s.state.tip->orchard_notes;

  // Block 4: one transaction spends our first note of each pool; another
  // pays others (recoverable with our outgoing keys), ourselves (change) and
  // someone else a zero value.
  const auto spend = spending_tx({node_of(notes[0].nullifier)}, {node_of(onotes[0].nullifier)}, 0x44);
  const auto sovk = mine_keys.sapling_ovks().at(0);
  const auto oovk = mine_keys.orchard_ovks().at(0);
  const auto send = built_tx({out(other.sapling_ext, 7000), out(mine.sapling_int, 300), out(other.sapling_int, 0)},
                             {out(other.orchard_ext, 9000), out(mine.orchard_ext, 1)}, &sovk, &oovk, 1);
  s.scan(synthetic_block({spend, send}, 4), 4);

  const auto& tip = *s.state.tip;
  EXPECT_EQ(tip.notes[0].spent_in, spend.txid.reversed_hex());
  EXPECT_EQ(tip.notes[0].spent_height, 4u);
  EXPECT_FALSE(tip.notes[1].spent_in);
  EXPECT_EQ(tip.orchard_notes[0].spent_in, spend.txid.reversed_hex());
  EXPECT_FALSE(tip.orchard_notes[1].spent_in);
  EXPECT_FALSE(s.run.sapling_witnesses[0]);
  EXPECT_FALSE(s.run.orchard_witnesses[0]);
  // The spent note's witness text freezes at its last checkpoint.
  EXPECT_EQ(tip.notes[0].witness, notes[0].witness);

  ASSERT_EQ(tip.notes.size(), 3u);
  EXPECT_EQ(tip.notes[2].value, 300u);
  EXPECT_TRUE(tip.notes[2].internal);
  EXPECT_EQ(tip.notes[2].txid, send.txid.reversed_hex());
  EXPECT_EQ(send.sapling->outputs.at(tip.notes[2].output_index).cmu,
            *sapling::note_cmu(*sapling::note_from_record(tip.notes[2])));
  ASSERT_EQ(tip.orchard_notes.size(), 3u);
  EXPECT_EQ(tip.orchard_notes[2].value, 1u);
  EXPECT_FALSE(tip.orchard_notes[2].internal);

  const auto& spend_info = s.state.txs.at(spend.txid.reversed_hex());
  EXPECT_EQ(spend_info.sapling_spends, 1u);
  EXPECT_EQ(spend_info.sapling_value_balance, 1000);
  EXPECT_EQ(spend_info.orchard_actions, 1u);
  EXPECT_TRUE(spend_info.sent_to.empty());
  EXPECT_FALSE(spend_info.coinbase);

  const auto& send_info = s.state.txs.at(send.txid.reversed_hex());
  const std::vector<std::pair<std::string, uint64_t>> expected{{sapling_text(other.sapling_ext), 7000},
                                                               {orchard_text(other.orchard_ext), 9000}};
  EXPECT_EQ(send_info.sent_to, expected);
  EXPECT_EQ(send_info.height, 4u);
  EXPECT_EQ(send_info.time, 1800000004);
  EXPECT_EQ(s.state.note_blocks.count(4), 1u);

  // A later block that spends nothing of ours leaves the marks as they are
  // and keeps the remaining witnesses valid.
  chain.mine_n(1);
  auto b5 = sapling::parse_block(chain.raw_block(4));
  ASSERT_TRUE(b5);
  s.scan(*b5, 5);
  EXPECT_EQ(s.state.tip->notes[0].spent_height, 4u);
  EXPECT_EQ(s.state.note_blocks.count(5), 0u);
}

TEST_F(ScanTest, IncomingKeysFindExternalNotesWithoutNullifiers) {
  mine_blocks();
  auto k = keys::WalletKeys::make(keys::SaplingIncoming{*mine_keys.sapling_external_ivk()},
                                  keys::OrchardIncoming{*mine_keys.orchard_external_ivk()});
  ASSERT_TRUE(k);
  Scanner s(*k);
  for (uint32_t h = 1; h <= 3; ++h) s.scan_chain(chain, h);
  const auto& tip = *s.state.tip;
  ASSERT_EQ(tip.notes.size(), 1u);
  ASSERT_EQ(tip.orchard_notes.size(), 1u);
  EXPECT_EQ(tip.notes[0].value, 100000u);
  EXPECT_EQ(tip.notes[0].nullifier, "");
  EXPECT_EQ(tip.orchard_notes[0].value, 300000u);
  EXPECT_EQ(tip.orchard_notes[0].nullifier, "");
  EXPECT_FALSE(tip.orchard_notes[0].internal);

  // Full-key wallet's nullifiers mean nothing to it, and nothing is recovered.
  Scanner full(mine_keys);
  for (uint32_t h = 1; h <= 3; ++h) full.scan_chain(chain, h);
  const auto spend = spending_tx({node_of(full.state.tip->notes[0].nullifier)}, {}, 0x55);
  const auto sovk = mine_keys.sapling_ovks().at(0);
  const auto send = built_tx({out(other.sapling_ext, 7000), out(mine.sapling_ext, 5)}, {}, &sovk, nullptr, 2);
  s.scan(synthetic_block({spend, send}, 4), 4);
  EXPECT_FALSE(s.state.tip->notes[0].spent_in);
  ASSERT_EQ(s.state.tip->notes.size(), 2u);
  EXPECT_TRUE(s.state.txs.at(send.txid.reversed_hex()).sent_to.empty());
  EXPECT_EQ(s.state.txs.count(spend.txid.reversed_hex()), 0u);
}

TEST_F(ScanTest, BlocksDecryptedAheadOnAnotherThreadScanAsInline) {
  mine_blocks();
  Scanner inline_scan(mine_keys);
  for (uint32_t h = 1; h <= 3; ++h) inline_scan.scan_chain(chain, h);
  const auto sovk = mine_keys.sapling_ovks().at(0);
  const auto oovk = mine_keys.orchard_ovks().at(0);
  const auto spend = spending_tx({node_of(inline_scan.state.tip->notes[0].nullifier)},
                                 {node_of(inline_scan.state.tip->orchard_notes[0].nullifier)}, 0x66);
  const auto send = built_tx({out(other.sapling_ext, 7000), out(mine.sapling_int, 300)},
                             {out(other.orchard_ext, 9000), out(mine.orchard_ext, 1)}, &sovk, &oovk, 3);
  inline_scan.scan(synthetic_block({spend, send}, 4), 4);

  std::vector<sapling::ParsedBlock> blocks;
  for (uint32_t h = 1; h <= 3; ++h) {
    auto b = sapling::parse_block(chain.raw_block(h));
    ASSERT_TRUE(b) << b.error().message();
    blocks.push_back(std::move(*b));
  }
  blocks.push_back(synthetic_block({spend, send}, 4));

  // Every block is decrypted on another thread before the first is scanned.
  Scanner ahead(mine_keys);
  std::vector<util::Result<sapling::DecryptedBlock>> decrypted(blocks.size());
  std::thread worker([&] {
    for (size_t i = 0; i < blocks.size(); ++i)
      decrypted[i] = sapling::decrypt_block(ahead.sapling_keys, ahead.orchard_keys, blocks[i]);
  });
  worker.join();

  // One entry per output and action of the block, in block order; the four
  // notes of block 1 are ours.
  const auto& cb = blocks[0].transactions.at(0);
  ASSERT_TRUE(decrypted[0]) << decrypted[0].error().message();
  EXPECT_EQ(decrypted[0]->sapling.size(), cb.sapling->outputs.size());
  EXPECT_EQ(decrypted[0]->orchard.size(), cb.orchard->actions.size());
  EXPECT_EQ(std::count_if(decrypted[0]->sapling.begin(), decrypted[0]->sapling.end(), [](auto& d) { return !!d; }), 2);
  EXPECT_EQ(std::count_if(decrypted[0]->orchard.begin(), decrypted[0]->orchard.end(), [](auto& d) { return !!d; }), 2);

  for (size_t i = 0; i < blocks.size(); ++i) {
    ASSERT_TRUE(decrypted[i]) << decrypted[i].error().message();
    const uint32_t height = static_cast<uint32_t>(i + 1);
    auto st = sapling::scan_decrypted_block(ahead.run, kNet, ahead.keys, ahead.sapling_keys, ahead.nks, height,
                                            blocks[i], *decrypted[i], ahead.result);
    ASSERT_TRUE(st) << st.error().message();
    sapling::checkpoint(ahead.run, ahead.state);
    ahead.expect_witnesses_valid();
  }
  EXPECT_EQ(ahead.state, inline_scan.state);
  EXPECT_EQ(ahead.result, inline_scan.result);
  EXPECT_EQ(ahead.run.sapling_tree.root(), inline_scan.run.sapling_tree.root());
  EXPECT_EQ(ahead.run.orchard_tree.root(), inline_scan.run.orchard_tree.root());
  EXPECT_EQ(ahead.state.tip->notes.size(), 3u);
  EXPECT_EQ(ahead.state.tip->orchard_notes.size(), 3u);
  EXPECT_EQ(ahead.state.tip->notes[0].spent_in, spend.txid.reversed_hex());

  // Without keys a pool has no entries.
  const auto none = sapling::decrypt_block({}, {}, blocks[0]);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->sapling.empty());
  EXPECT_TRUE(none->orchard.empty());
}

TEST_F(ScanTest, OrchardNoteOfAnAddressNotOursIsNotRecordedButAppended) {
  mine_blocks();
  Scanner s(mine_keys);
  s.scan_chain(chain, 1);
  ASSERT_EQ(s.state.tip->orchard_notes.size(), 2u);

  // Block 2 pays the other wallet in Orchard; its decryption with the other
  // wallet's keys hands the scan a note whose address our keys do not know.
  auto b2 = sapling::parse_block(chain.raw_block(2));
  ASSERT_TRUE(b2);
  Scanner o(other_keys);
  auto theirs = sapling::decrypt_block(o.sapling_keys, o.orchard_keys, *b2);
  auto ours = sapling::decrypt_block(s.sapling_keys, s.orchard_keys, *b2);
  ASSERT_TRUE(theirs);
  ASSERT_TRUE(ours);
  ASSERT_EQ(std::count_if(theirs->orchard.begin(), theirs->orchard.end(), [](auto& d) { return !!d; }), 1);
  sapling::DecryptedBlock mixed{ours->sapling, theirs->orchard};

  const uint32_t found_before = s.result.notes_found;
  auto st = sapling::scan_decrypted_block(s.run, kNet, s.keys, s.sapling_keys, s.nks, 2, *b2, mixed, s.result);
  ASSERT_TRUE(st) << st.error().message();
  sapling::checkpoint(s.run, s.state);
  EXPECT_EQ(s.result.notes_found, found_before);
  EXPECT_EQ(s.state.tip->orchard_notes.size(), 2u);
  EXPECT_EQ(s.state.note_blocks.count(2), 0u);
  EXPECT_EQ(s.state.txs.size(), 1u);
  // The commitment still went into the tree and into every witness.
  EXPECT_EQ(s.run.orchard_tree.root(), orchard_pool::OrchardTree::from_bytes(chain.orchard_tree(2))->root());
  s.expect_witnesses_valid();
}

TEST_F(ScanTest, TransparentOnlyPaymentIsNotSummarised) {
  mine_blocks();
  Scanner s(mine_keys);
  s.scan_chain(chain, 1);
  const auto txs_before = s.state.txs;
  tx::Transaction t;
  t.txid.bytes.fill(0x77);
  t.vin.resize(1);
  t.vin[0].prevout.hash[0] = 1;
  tx::TxOut pay;
  pay.value = 5000;
  pay.script_pubkey = {0x76, 0xa9, 0x14};
  pay.script_pubkey.resize(23, 0x02);
  pay.script_pubkey.push_back(0x88);
  pay.script_pubkey.push_back(0xac);
  t.vout = {pay};
  s.scan(synthetic_block({t}, 2), 2);
  EXPECT_EQ(s.state.txs, txs_before);
  EXPECT_EQ(s.state.note_blocks.count(2), 0u);
  EXPECT_EQ(s.state.tip->height, 2u);
  EXPECT_EQ(s.state.tip->block_hash, synthetic_block({}, 2).hash);
}

TEST_F(ScanTest, NoteFoundAndSpentInOneBlockIsMarkedByItsFirstSpendOnly) {
  mine_blocks();
  // Block 4 pays us in both pools, then spends those two notes, then spends
  // them again; block 5 spends them once more.
  const auto pay = built_tx({out(mine.sapling_ext, 800)}, {out(mine.orchard_ext, 900)}, nullptr, nullptr, 4);
  Scanner probe(mine_keys);
  for (uint32_t h = 1; h <= 3; ++h) probe.scan_chain(chain, h);
  probe.scan(synthetic_block({pay}, 4), 4);
  ASSERT_EQ(probe.state.tip->notes.size(), 3u);
  ASSERT_EQ(probe.state.tip->orchard_notes.size(), 3u);
  const Node snf = node_of(probe.state.tip->notes[2].nullifier);
  const Node onf = node_of(probe.state.tip->orchard_notes[2].nullifier);
  const auto first = spending_tx({snf}, {onf}, 0x81);
  const auto again = spending_tx({snf}, {onf}, 0x82);
  const auto later = spending_tx({snf}, {onf}, 0x83);

  Scanner s(mine_keys);
  for (uint32_t h = 1; h <= 3; ++h) s.scan_chain(chain, h);
  s.scan(synthetic_block({pay, first, again}, 4), 4);
  s.scan(synthetic_block({later}, 5), 5);

  const auto& tip = *s.state.tip;
  ASSERT_EQ(tip.notes.size(), 3u);
  ASSERT_EQ(tip.orchard_notes.size(), 3u);
  EXPECT_EQ(tip.notes[2].value, 800u);
  EXPECT_EQ(tip.orchard_notes[2].value, 900u);
  EXPECT_EQ(tip.notes[2].spent_in, first.txid.reversed_hex());
  EXPECT_EQ(tip.notes[2].spent_height, 4u);
  EXPECT_EQ(tip.orchard_notes[2].spent_in, first.txid.reversed_hex());
  EXPECT_EQ(tip.orchard_notes[2].spent_height, 4u);
  EXPECT_FALSE(s.run.sapling_witnesses[2]);
  EXPECT_FALSE(s.run.orchard_witnesses[2]);
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_FALSE(tip.notes[i].spent_in) << i;
    EXPECT_FALSE(tip.orchard_notes[i].spent_in) << i;
  }
  // Only the first spend touches the wallet.
  EXPECT_EQ(s.state.txs.count(pay.txid.reversed_hex()), 1u);
  EXPECT_EQ(s.state.txs.count(first.txid.reversed_hex()), 1u);
  EXPECT_EQ(s.state.txs.count(again.txid.reversed_hex()), 0u);
  EXPECT_EQ(s.state.txs.count(later.txid.reversed_hex()), 0u);
}

TEST(Checkpoints, HistoryKeepsTheNewest21) {
  records::SaplingState state;
  sapling::ScanRun run;
  for (uint32_t h = 1; h <= 25; ++h) {
    run.height = h;
    run.last_hash = std::to_string(h);
    records::TxInfo t;
    t.txid = "t" + std::to_string(h % 3);
    t.height = h;
    run.new_txs.push_back(t);
    run.new_note_blocks.emplace_back(h % 4, run.last_hash);
    sapling::checkpoint(run, state);
    EXPECT_TRUE(run.new_txs.empty());
    EXPECT_TRUE(run.new_note_blocks.empty());
    EXPECT_EQ(run.checkpoint_height, h);
  }
  EXPECT_EQ(state.tip->height, 25u);
  EXPECT_EQ(state.tip->tree, "000000");
  EXPECT_EQ(state.tip->orchard_tree, "000000");
  ASSERT_EQ(state.history.size(), 21u);
  EXPECT_EQ(state.history.front().height, 4u);
  EXPECT_EQ(state.history.back().height, 24u);
  // Later entries replace earlier ones under the same key.
  EXPECT_EQ(state.txs.size(), 3u);
  EXPECT_EQ(state.txs.at("t1").height, 25u);
  EXPECT_EQ(state.note_blocks.at(1), "25");
}

TEST(TxInfo, CoinbaseAndTransparentParts) {
  const keys::WalletKeys none;
  tx::Transaction cb;
  cb.vin.resize(1);
  cb.vin[0].prevout.n = 0xFFFFFFFF;
  tx::TxOut p2pkh;
  p2pkh.value = 50;
  p2pkh.script_pubkey = {0x76, 0xa9, 0x14};
  p2pkh.script_pubkey.resize(23, 0x01);
  p2pkh.script_pubkey.push_back(0x88);
  p2pkh.script_pubkey.push_back(0xac);
  tx::TxOut odd;
  odd.value = 7;
  odd.script_pubkey = {0x6a};
  cb.vout = {p2pkh, odd};
  auto info = sapling::tx_info(kNet, cb, std::nullopt, std::nullopt, none);
  EXPECT_TRUE(info.coinbase);
  EXPECT_TRUE(info.inputs.empty());
  ASSERT_EQ(info.outputs.size(), 2u);
  EXPECT_EQ(info.outputs[0].second, testnode::RegtestChain::address_for_script(p2pkh.script_pubkey));
  EXPECT_EQ(info.outputs[1], (std::pair<uint64_t, std::optional<std::string>>{7, std::nullopt}));
  EXPECT_FALSE(info.height);

  // Two inputs, one of them null: not a coinbase, both listed.
  tx::Transaction two = cb;
  two.vin.resize(2);
  two.vin[1].prevout.hash[0] = 0xab;
  two.vin[1].prevout.n = 3;
  auto info2 = sapling::tx_info(kNet, two, 9, 99, none);
  EXPECT_FALSE(info2.coinbase);
  ASSERT_EQ(info2.inputs.size(), 2u);
  EXPECT_EQ(info2.inputs[0].second, 0xFFFFFFFFu);
  EXPECT_EQ(info2.inputs[1].first, std::string(62, '0') + "ab");
  EXPECT_EQ(info2.inputs[1].second, 3u);
}

}  // namespace
