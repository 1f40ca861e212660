// A regtest chain behind the loopback test node: blocks mined on demand,
// a mempool fed by "sendrawtransaction" with a node's checks, the
// commitment trees of both shielded pools, and reorganisations.
//
// What this shares with the wallet, and why that is safe:
//  - the transaction model, reader, version-5 writer, transaction ids and
//    ZIP-244 signature hashes (src/tx): they are pinned by the published
//    ZIP-244 vectors, so a fault there shows up in their own tests;
//  - chainspec's branch id values and the Regtest genesis hash constant of
//    src/rpc (constants, not logic).
// Everything else is the chain's own: block headers, Merkle roots,
// transparent addresses and scripts, the Regtest upgrade schedule, the fee
// rule and every validation step. Proofs and signatures are checked by the
// libraries' verifiers and the trees are built by the libraries' tree code,
// both through the bridge's test kit, which the wallet does not link
// (shielded/verify.h, shielded/chaintree.h); shielded outputs are made by
// the libraries' builders (tx::BundleBuilder).
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "testnode/test_node.hpp"
#include "tx/transaction.hpp"

struct ShdSaplingProver;

namespace testnode {

using Bytes = std::vector<uint8_t>;
using Hash32 = std::array<uint8_t, 32>;

struct ChainConfig {
  // Upgrade heights reported by getblockchaininfo; 0: not scheduled.
  // Transactions with an Orchard bundle are refused before NU1 (always while
  // it is not scheduled), those with a Sapling bundle from NU2 on.
  uint32_t nu1_height = 0;
  uint32_t nu2_height = 0;
  // Refuse transactions that spend coinbase outputs and have transparent
  // outputs (the rule of networks that demand shielding of mined coins).
  bool coinbase_must_be_shielded = false;
  // Loaded Sapling parameters: Sapling proofs of mined outputs are real and
  // those of sent transactions are verified. Without them Sapling proofs are
  // skipped when mining and only signatures are checked on sending.
  const ShdSaplingProver* sapling_params = nullptr;
  // Time of block 1; each block adds 150 seconds.
  uint32_t first_block_time = 1700000000;
  // "getpeerinfo" answers this many connected peers.
  uint32_t peers = 1;
};

// A shielded output of a mined coinbase.
struct ShieldedOut {
  std::array<uint8_t, 43> address{};  // raw receiver bytes
  uint64_t value = 0;
  std::array<uint8_t, 512> memo{0xF6};  // "no memo"
};

// What the coinbase of the next block pays.
struct CoinbaseSpec {
  // A transparent address text of the network, or empty for a coinbase
  // without a transparent output (then `transparent_value` is ignored).
  std::string transparent_address;
  uint64_t transparent_value = 625000000;
  std::vector<ShieldedOut> sapling;
  std::vector<ShieldedOut> orchard;
  // Real Orchard proofs (seconds per block). Off: the block is a fixture for
  // scanning only, its Orchard proof and binding signature are zero, and so
  // are its Sapling proofs unless the chain holds the Sapling parameters
  // (ChainConfig::sapling_params).
  bool prove = false;
  // Put the mempool's transactions into the block. Those left out stay in
  // the mempool while the next block still takes them (expiry, branch and
  // the pools of the upgrades, checked again after every block).
  bool include_mempool = true;
};

// One unspent transparent output as getaddressutxos reports it.
struct ChainUtxo {
  std::string address;
  Hash32 txid{};
  uint32_t index = 0;
  Bytes script;
  uint64_t value = 0;
  uint32_t height = 0;
  bool coinbase = false;
};

class RegtestChain : public Backend {
 public:
  explicit RegtestChain(ChainConfig config = {});

  CallResult call(const std::string& method, const Json& params) override;
  std::optional<Json> health() override;

  // Mines one block on the tip and returns its hash text.
  std::string mine(const CoinbaseSpec& spec = {});
  // Mines n blocks with the same coinbase.
  void mine_n(uint32_t n, const CoinbaseSpec& spec = {});
  // Replaces the top k blocks with a different branch of one block per spec
  // (at least one). Transactions of the dropped blocks return to the mempool
  // when they are still valid on the new tip; the mempool is checked again.
  void reorg(uint32_t k, const std::vector<CoinbaseSpec>& branch);
  // Another node holding this chain as it stands, its blocks and its
  // mempool, that goes on alone: each mines its own blocks from here on, so
  // a node that stays on a branch this one later replaces keeps serving it.
  std::shared_ptr<RegtestChain> copy() const;

  // Accepts a transaction into the mempool as "sendrawtransaction" does.
  CallResult send_raw(const std::string& hex);
  // Forgets a transaction of the mempool, as a node that evicts it does;
  // false when the mempool does not hold it.
  bool drop_from_mempool(const std::string& txid);

  uint32_t height() const;
  std::string block_hash(uint32_t height) const;
  Bytes raw_block(uint32_t height) const;
  std::vector<std::string> mempool() const;
  // The transactions of a block as mined (the coinbase first).
  std::vector<tx::Transaction> block_transactions(uint32_t height) const;
  // Tree bytes (legacy form) after the block at `height`.
  Bytes sapling_tree(uint32_t height) const;
  Bytes orchard_tree(uint32_t height) const;
  // The consensus branch id of a height under this chain's schedule.
  uint32_t branch_id(uint32_t height) const;
  std::optional<ChainUtxo> utxo(const Hash32& txid, uint32_t index) const;

  // Network texts of a P2PKH script and back (Regtest version bytes).
  static std::optional<Bytes> script_for_address(const std::string& address);
  static std::optional<std::string> address_for_script(const Bytes& script);

 private:
  struct StoredTx {
    tx::Transaction tx;
    Bytes raw;
  };
  struct Block {
    Bytes header;
    Hash32 hash{};
    uint32_t time = 0;
    std::vector<StoredTx> txs;
    Bytes sapling_tree;
    Bytes orchard_tree;
    Hash32 sapling_root{};
    Hash32 orchard_root{};
    // The raw block as "getblock" hex, made at the first ask: the node
    // serves blocks ready from memory.
    mutable std::shared_ptr<const std::string> hex;
  };
  struct Spent {
    Hash32 txid{};
    uint32_t index = 0;
    auto operator<=>(const Spent&) const = default;
  };

  std::string mine_locked(const CoinbaseSpec& spec);
  CallResult accept_locked(const Bytes& raw, bool recheck);
  void rebuild_state_locked();
  void apply_tx_locked(const tx::Transaction& t, uint32_t height, bool coinbase_tx);
  std::optional<uint32_t> parse_height_param(const Json& p) const;
  Json tree_state_locked(uint32_t height) const;
  Json chain_info_locked() const;
  Json verbose_tx_locked(const StoredTx& st, std::optional<uint32_t> height) const;

  ChainConfig config_;
  mutable std::mutex mu_;
  std::vector<Block> blocks_;
  std::vector<StoredTx> mempool_;
  uint64_t branch_salt_ = 0;  // makes the blocks of each new branch differ

  // Derived from the blocks (rebuilt after a reorganisation).
  std::map<Spent, ChainUtxo> utxos_;
  std::set<Hash32> sapling_nullifiers_;
  std::set<Hash32> orchard_nullifiers_;
  std::set<Hash32> sapling_anchors_;
  std::set<Hash32> orchard_anchors_;
  std::map<Hash32, uint32_t> tx_heights_;  // txid -> height
};

}  // namespace testnode
