// The benchmarks' wallet of many deposits: a seeded Testnet wallet scanned
// to a tip at 2,000,000 whose notes are the deposits, spread over the 49,000
// blocks from 50,000 below the tip, alternately Sapling and Orchard, to
// 1,000 addresses of both pools, each with a memo of 512 bytes. The node
// the wallet is pointed at need only know the chain's height and hashes.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/wallet_support.hpp"
#include "testnode/test_node.hpp"
#include "util/hex.hpp"

namespace benchsupport {

inline constexpr auto kNet = chainspec::Network::Testnet;
inline constexpr uint32_t kTip = 2'000'000;
inline constexpr size_t kAddresses = 1000;

// The chain's block hash at `h`.
inline std::string hash_at(uint32_t h) {
  std::string s = std::to_string(h);
  return std::string(64 - s.size(), 'a') + s;
}

// The node's answers about the chain: its height and each block's hash.
inline void answer_chain(testnode::TestNode& node) {
  node.on("getblockcount", [](const testnode::Json&) -> testnode::CallResult { return testnode::Json(kTip); });
  node.on("getblockhash", [](const testnode::Json& p) -> testnode::CallResult {
    return testnode::Json(hash_at(p[0].get<uint32_t>()));
  });
}

// A listing cursor at the block halfway through the deposits.
inline std::string middle_cursor() {
  const uint32_t mid = kTip - 25'000;
  return "v1:" + std::to_string(mid) + ":" + hash_at(mid);
}

// The stored state of the wallet with `deposits` deposits, its node at
// `node_url`; nothing when the wallet that derives the receivers (made in
// `dir`) cannot be built.
inline std::optional<records::WalletData> deposit_wallet_data(const std::filesystem::path& dir,
                                                              const std::string& node_url, size_t deposits) {
  records::WalletData d = testsupport::seeded_data(kNet);
  d.rpc.url = node_url;
  d.rpc.mode = records::NodeMode::Custom;
  d.transparent.height = kTip;
  records::SaplingState st;
  records::ScanPoint tip;
  tip.height = kTip;
  tip.block_hash = hash_at(kTip);
  // Build the key set once to make the receivers.
  auto key_wallet = testsupport::wallet_from_data(dir / "k.wallet", d);
  if (!key_wallet) return std::nullopt;
  auto keys = keys::WalletKeys::from_seed(*key_wallet->seed(), kNet);
  if (!keys) return std::nullopt;
  std::vector<std::string> sapling, orchard;
  for (size_t i = 0; i < kAddresses / 2; ++i) {
    sapling.push_back(util::to_hex(keys->keys.sapling_address_at(i * 4)->second));
    orchard.push_back(util::to_hex(*keys->keys.orchard_address_at(i * 4 + 1)));
  }
  const std::string memo = "f6" + std::string(1022, '0');
  for (size_t i = 0; i < deposits; ++i) {
    const uint32_t height = kTip - 50'000 + static_cast<uint32_t>(i * 49'000 / deposits);
    std::string txid = util::to_hex(std::array<uint8_t, 8>{uint8_t(i >> 24), uint8_t(i >> 16), uint8_t(i >> 8),
                                                           uint8_t(i), 1, 2, 3, 4}) +
                       std::string(48, '0');
    // The same fields in either pool's record.
    auto deposit = [&](auto n, const std::vector<std::string>& receivers) {
      n.txid = txid;
      n.height = height;
      n.value = 1000 + i;
      n.recipient = receivers[(i / 2) % receivers.size()];
      n.memo = memo;
      return n;
    };
    if (i % 2 == 0)
      tip.notes.push_back(deposit(records::NoteRec{}, sapling));
    else
      tip.orchard_notes.push_back(deposit(records::OrchardNoteRec{}, orchard));
    st.note_blocks[height] = hash_at(height);
  }
  st.tip = std::move(tip);
  d.sapling = std::move(st);
  return d;
}

}  // namespace benchsupport
