// The benchmarks' wallet of many deposits: a seeded Testnet wallet scanned
// to a tip at 2,000,000 whose notes are the deposits, spread over the 49,000
// blocks from 50,000 below the tip, alternately Sapling and Orchard, to a
// number of addresses of both pools (1,000 unless asked otherwise), each
// with a memo of 512 bytes. The addresses may stand in the deposit address
// book, as an exchange's do, and the wallet may carry final withdrawals. The
// node the wallet is pointed at need only know the chain's height and hashes.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "address/address.hpp"
#include "support/wallet_support.hpp"
#include "testnode/test_node.hpp"
#include "util/hex.hpp"

namespace benchsupport {

inline constexpr auto kNet = chainspec::Network::Testnet;
inline constexpr uint32_t kTip = 2'000'000;
inline constexpr size_t kAddresses = 1000;
// Orchard receivers sit at indices from here, apart from the Sapling ones.
inline constexpr uint64_t kOrchardBase = uint64_t{1} << 31;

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

struct Receiver {
  uint64_t index = 0;
  std::string hex;   // the 43 raw bytes
  std::string text;  // the address text the book holds
};

struct Receivers {
  std::vector<Receiver> sapling, orchard;
};

// `count` receivers of the test phrase's keys, half of each pool, derived
// once per process and count (deriving 100,000 takes a while).
inline const Receivers* receivers(const keys::WalletKeys& keys, size_t count) {
  static std::mutex mu;
  static std::map<size_t, Receivers> made;
  std::lock_guard lock(mu);
  if (auto it = made.find(count); it != made.end()) return &it->second;
  Receivers r;
  uint64_t next_sapling = 0;
  for (size_t i = 0; i < count / 2; ++i) {
    auto s = keys.sapling_address_at(next_sapling);
    auto o = keys.orchard_address_at(kOrchardBase + i);
    if (!s || !o) return nullptr;
    const uint64_t used = static_cast<uint64_t>(s->first);
    r.sapling.push_back({used, util::to_hex(s->second), address::encode_sapling(kNet, s->second)});
    auto unified = address::encode_unified(kNet, *o, std::nullopt);
    if (!unified) return nullptr;
    r.orchard.push_back({kOrchardBase + i, util::to_hex(*o), *unified});
    next_sapling = used + 1;
  }
  return &made.emplace(count, std::move(r)).first->second;
}

struct DepositWalletShape {
  size_t deposits = 0;
  size_t addresses = kAddresses;
  // The addresses stand in the deposit address book.
  bool in_book = false;
  // Final withdrawals: SendRecords of two payments, their raw hex dropped.
  size_t withdrawals = 0;
};

// The stored state of the wallet of that shape, its node at `node_url`;
// nothing when the wallet that derives the receivers (made in `dir`) cannot
// be built.
inline std::optional<records::WalletData> deposit_wallet_data(const std::filesystem::path& dir,
                                                              const std::string& node_url,
                                                              const DepositWalletShape& shape) {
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
  const Receivers* rs = receivers(keys->keys, shape.addresses);
  if (!rs) return std::nullopt;
  if (shape.in_book) {
    for (size_t i = 0; i < rs->sapling.size(); ++i) {
      for (const auto& [r, kind] : {std::pair{&rs->sapling[i], records::AddressKind::Sapling},
                                    std::pair{&rs->orchard[i], records::AddressKind::Unified}}) {
        records::BookEntry e;
        e.index = r->index;
        e.kind = kind;
        e.address = r->text;
        e.label = "customer " + std::to_string(r->index);
        e.created = 1'700'000'000;
        e.created_height = kTip - 60'000;
        d.exchange.addresses.push_back(std::move(e));
      }
    }
  }
  const std::string memo = "f6" + std::string(1022, '0');
  for (size_t i = 0; i < shape.deposits; ++i) {
    const uint32_t height = kTip - 50'000 + static_cast<uint32_t>(i * 49'000 / shape.deposits);
    std::string txid = util::to_hex(std::array<uint8_t, 8>{uint8_t(i >> 24), uint8_t(i >> 16), uint8_t(i >> 8),
                                                           uint8_t(i), 1, 2, 3, 4}) +
                       std::string(48, '0');
    // The same fields in either pool's record.
    auto deposit = [&](auto n, const std::vector<Receiver>& receivers) {
      n.txid = txid;
      n.height = height;
      n.value = 1000 + i;
      n.recipient = receivers[(i / 2) % receivers.size()].hex;
      n.rseed = std::string(64, 'b');
      n.nullifier = txid.substr(0, 16) + std::string(48, 'c');
      n.memo = memo;
      return n;
    };
    if (i % 2 == 0)
      tip.notes.push_back(deposit(records::NoteRec{}, rs->sapling));
    else
      tip.orchard_notes.push_back(deposit(records::OrchardNoteRec{}, rs->orchard));
    st.note_blocks[height] = hash_at(height);
  }
  for (size_t i = 0; i < shape.withdrawals; ++i) {
    records::SendRecord s;
    s.request_id = "withdrawal-" + std::to_string(i);
    s.txid = util::to_hex(std::array<uint8_t, 4>{uint8_t(i >> 24), uint8_t(i >> 16), uint8_t(i >> 8), uint8_t(i)}) +
             std::string(56, 'd');
    for (size_t p = 0; p < 2; ++p)
      s.payments.push_back({rs->orchard[(i + p) % rs->orchard.size()].text, 100'000 + i, std::nullopt});
    s.fee = 15'000;
    s.expiry_height = kTip - 1000;
    s.created = 1'700'000'000 + i;
    d.exchange.sends.emplace(s.request_id, std::move(s));
  }
  st.tip = std::move(tip);
  d.sapling = std::move(st);
  return d;
}

// The shape of the benchmarks before the book: `deposits` to 1,000
// addresses outside the book.
inline std::optional<records::WalletData> deposit_wallet_data(const std::filesystem::path& dir,
                                                              const std::string& node_url, size_t deposits) {
  return deposit_wallet_data(dir, node_url, DepositWalletShape{deposits});
}

}  // namespace benchsupport
