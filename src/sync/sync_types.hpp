// What one sync round takes from the wallet, what it found, and what
// applying it achieved.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

#include "chainspec/network.hpp"
#include "keys/wallet_keys.hpp"
#include "records/rpc_config.hpp"
#include "records/exchange.hpp"
#include "records/shielded.hpp"
#include "records/transparent.hpp"
#include "records/tx_info.hpp"
#include "rpc/client.hpp"
#include "sapling/scan.hpp"
#include "sapling/scan_driver.hpp"
#include "sync/scan_progress.hpp"
#include "sync/stop.hpp"
#include "util/error.hpp"

namespace chainsync {

// The shielded scan's share of one round.
inline constexpr std::chrono::milliseconds kRoundBudget{10'000};
// Look-ahead addresses per transparent chain.
inline constexpr uint32_t kLookahead = 20;
// A chain whose counter is above this has no look-ahead (index + 19 must
// stay below 2^32).
inline constexpr uint32_t kLookaheadCounterMax = 4294967275u;

struct LookaheadEntry {
  uint32_t index = 0;
  uint8_t chain = 0;
  std::string address;
  bool operator==(const LookaheadEntry&) const = default;
};

struct PendingEntry {
  std::string txid;
  std::string raw_hex;  // may be empty
  uint32_t expiry_height = 0;
  bool operator==(const PendingEntry&) const = default;
};

// A kept verdict on a withdrawal or shield, and the block it rests on (for
// a withdrawn one, the block it rested on).
struct VerdictBlock {
  std::string txid;
  uint32_t height = 0;
  std::string hash;
  bool checked = false;
  bool withdrawn = false;
  bool operator==(const VerdictBlock&) const = default;
};

// What a round learned of the kept verdicts' blocks and of the chain
// beyond the scan. Taken only from a round that read one chain.
struct ChainWatchReport {
  // Verdicts whose block the node's chain replaced.
  std::vector<VerdictBlock> withdraw;
  // Withdrawn verdicts whose block the node holds again.
  std::vector<VerdictBlock> stand_again;
  // Verdicts found on the node's chain on their own for the first time.
  std::vector<VerdictBlock> checked;
  // The locator was compared with the node in full.
  bool compared = false;
  // The locator's blocks above this one are not the node's.
  std::optional<uint32_t> trim_above;
  // A deeper reorganisation: the highest locator block the node still
  // holds (L), 0 when none.
  std::optional<uint32_t> deep_fork;
  // The node holds the highest block stored before the deeper
  // reorganisation again.
  bool top_held = false;
  bool operator==(const ChainWatchReport&) const = default;
};

// Owned copies only, so the round can run while the wallet changes.
struct SyncSnapshot {
  records::SaplingState state;
  keys::WalletKeys keys;
  records::RpcConfig rpc;
  // The transparent records marked deep: not read again.
  std::unordered_set<std::string> deep_txs;
  std::vector<std::string> addresses;
  std::vector<LookaheadEntry> lookahead;
  std::vector<PendingEntry> pending;
  // The id of every payment the wallet answers for: its pending records and
  // every withdrawal and shield, given up and rejected ones included.
  sapling::OwnTxids own_txids;
  // The expiry heights of the payments not yet settled, whose blocks the
  // scan keeps.
  std::set<uint32_t> keep_heights;
  // The kept verdicts' blocks, and the chain beyond the scan.
  std::vector<VerdictBlock> verdicts;
  records::ChainWatch chain;
  ScanProgressRef progress;
  uint64_t generation = 0;
  bool check_genesis = false;
  chainspec::Network network = chainspec::Network::Testnet;
};

// What applying one round (or a whole sync) achieved.
struct SyncOutcome {
  std::optional<uint32_t> scanned_height;
  uint32_t node_height = 0;
  uint32_t new_addresses = 0;
  uint32_t unspent_outputs = 0;
  bool caught_up = false;
  // The round started before the wallet reset its scan or followed the
  // chain elsewhere, or the node's chain changed under it while it read:
  // nothing of it was applied, and the caller runs the next round from what
  // the wallet holds now.
  bool stale = false;
  // The node failed to say what its mempool holds while payments were
  // pending (the message): none of them was sent again in this round.
  std::optional<std::string> mempool_error;
  // Withdrawals or shields found mined after they had read "expired" or
  // "rejected" (the message): the exchange may have paid them twice.
  std::optional<std::string> mined_after_expired;
  // Verdicts withdrawn because the node's chain replaced their block (the
  // message): they read "pending" until they settle again.
  std::optional<std::string> verdicts_withdrawn;
  bool operator==(const SyncOutcome&) const = default;
};

// Rounds in a row that end alike: a round that leaves the wallet where the
// round before left it. Four alike (the first and three more) end a sync
// with an error; the exchange server reports it and waits before trying
// again. When the node's chain changed during each of the four, so that none
// of them was applied, the error says so; otherwise it names where the
// rounds stopped.
class StallWatch {
 public:
  // Takes one applied round and the wallet's number of transparent
  // addresses after it: the error once this round is the fourth alike.
  std::optional<util::WalletError> observe(const SyncOutcome& out, size_t addresses);

 private:
  std::optional<SyncOutcome> previous_;
  size_t previous_addresses_ = 0;
  unsigned idle_ = 0;
  // Every round of the current run of rounds alike was stale.
  bool all_stale_ = false;
};

// The transparent stage's findings.
struct TransparentScan {
  std::vector<std::pair<uint8_t, uint32_t>> used;  // (chain, index), look-ahead order
  std::vector<std::string> txids;
  std::vector<records::NodeUtxo> utxos;
  std::vector<records::TxInfo> txs;  // ascending txid text
  uint32_t height = 0;
};

struct NotRun {
  bool operator==(const NotRun&) const = default;
};

struct ScanReport {
  records::SaplingState state;
  util::Result<rpc::ChainInfo> chain;
  records::RpcConfig rpc;
  std::optional<std::set<std::string>> mempool;
  // Why the mempool was asked for and not learned.
  std::optional<util::WalletError> mempool_error;
  // The round cannot vouch that its stages read one chain: the node's block
  // at the round's tip height was another one at its end than at its start,
  // or the round was stopped before it could tell.
  bool unconfirmed = false;
  std::variant<NotRun, util::WalletError, TransparentScan> transparent;
  std::variant<NotRun, util::WalletError, sapling::ShieldedScan> shielded;
  // What the scan found of the node's chain against the stored one.
  sapling::ChainDiff diff;
  // None when the round could not ask the node all it needed for it.
  std::optional<ChainWatchReport> watch;
  uint64_t generation = 0;
};

// Knobs of a round that the product leaves at their defaults.
struct RoundOptions {
  // The benchmark compares the fetch and decryption threads with inline
  // fetching.
  sapling::FetchMode fetch = sapling::FetchMode::Prefetch;
  // Replaces the client's back-off sleep (tests); a stop of the scan still
  // skips it.
  rpc::PauseFn pause;
  // A stop from outside (the owner is shutting down): once set, the request
  // in flight is cut off, a back-off pause ends, nothing is tried again and
  // the round returns with what it has. None: the round runs to its end.
  StopSignal* stop = nullptr;
};

}  // namespace chainsync
