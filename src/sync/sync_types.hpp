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

// What a round learned of the chain it read: where the node's chain parts
// from the blocks the wallet kept, and the hashes the locator lacks. Taken
// only from a round that read one chain.
struct ChainWatchReport {
  // The top the round judged depth against: the highest block the wallet
  // had read before the round.
  uint32_t top = 0;
  // A reorganisation the wallet follows: the locator's blocks above this
  // one are not the node's.
  std::optional<uint32_t> trim_above;
  // A reorganisation deeper than the wallet follows: L (or, not known, the
  // block the node would not answer), the top above, and a block of the
  // replaced chain near that top (tip_height 0: none).
  std::optional<records::DeepFork> deep_fork;
  // With it, the lowest kept block found replaced: no kept block from it up
  // is the node's.
  uint32_t replaced_from = 0;
  // The node holds the standing fork's tip block: it went back to the
  // chain the fork replaced.
  bool tip_held = false;
  // The standing fork's tip block, when the node would not answer it
  // (0: it did, or was not asked).
  uint32_t tip_refused = 0;
  // The scan's tip after the round is a block of the node's chain.
  bool scan_on_node = false;
  // The locator takes the scan's blocks: its tip is the node's, it was not
  // refused, and L is known.
  bool take_scan = false;
  // The hashes at heights the locator lacks, at or below the scan's tip:
  // the scan's own where it read them this round, the node's below.
  std::map<uint32_t, std::string> fill;
  // The check asked the node for a block hash after the scan: the round's
  // tip block is asked once more to vouch for the answers, unless the check
  // asked it last already and found it standing (`vouched`).
  bool asked = false;
  bool vouched = false;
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
  // The chain beyond the scan.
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
  // Why a stale round was not applied, and whether the node's chain
  // changed under it (rather than the wallet's scan, reset or moved by a
  // payment following the node's chain while the round ran).
  std::string stale_why;
  bool stale_changed = false;
  // The node failed to say what its mempool holds while payments were
  // pending (the message): none of them was sent again in this round.
  std::optional<std::string> mempool_error;
  // Withdrawals or shields found mined after they had read "expired" or
  // "rejected" (the message): the exchange may have paid them twice.
  std::optional<std::string> mined_after_expired;
  // Final verdicts a scan unsettled, having passed their block without
  // their transaction (the message): they read "pending" until they settle
  // again.
  std::optional<std::string> verdicts_withdrawn;
  // Withdrawals or shields found mined after they had read "expired", then
  // given up again once their block was replaced (the message).
  std::optional<std::string> given_up_again;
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
  // Every one of them was stale because the node's chain changed under it.
  bool all_changed_ = false;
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
  // the scan's tip is not the node's, or the round was stopped from
  // outside. Nothing of it is kept but a fork its check proved.
  bool unconfirmed = false;
  // Why, for the operator: what moved.
  std::string unconfirmed_why;
  // The round was stopped from outside: nothing moved.
  bool stopped = false;
  std::variant<NotRun, util::WalletError, TransparentScan> transparent;
  std::variant<NotRun, util::WalletError, sapling::ShieldedScan> shielded;
  // What the scan found of the node's chain against the stored one.
  sapling::ChainDiff diff;
  // The check of the chain the round read. None when the node did not
  // answer it (why, in watch_error) or the round was cut short by a stop:
  // nothing the round read is kept then.
  std::optional<ChainWatchReport> watch;
  std::optional<util::WalletError> watch_error;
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
