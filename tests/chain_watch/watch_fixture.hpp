// A withdrawal whose verdict rests on a block, and the reorganisations that
// take that block away, on the validating regtest chain: w-1 (15,000 zats
// to another wallet, spending a Sapling note of the funded wallet) is mined
// at block 104 and final at the tip 124, its raw transaction dropped. The
// node's chain is then replaced above a shared block by a branch that
// mines w-1 again at a chosen height, or never.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "exchange/withdraw_fixture.hpp"
#include "support/fork_texts.hpp"

namespace watchtest {

using namespace withdrawtest;

// The one reorganisation depth: 20 replaced blocks below the highest tip
// are followed, finality comes at 21 confirmations.
inline constexpr uint32_t kDepth = 20;
inline constexpr uint32_t kMinedAt = 104, kFinalTip = 124;

using testsupport::fork_head;
using testsupport::line;
using testsupport::named_last_shared;
using testsupport::rescan_refusal;
using testsupport::kUnsettledNotice;

// The round's error and the refusal of every money answer while such a
// reorganisation stands and no scan is settling it: the block to rescan
// from, L + 1 unless a payment's window lies lower.
inline std::string deep_error(uint32_t top, uint32_t last_shared, std::optional<uint32_t> rescan_from = std::nullopt) {
  return testsupport::rescan_text(top, last_shared, rescan_from.value_or(last_shared + 1)) +
         " (a rescan without a block starts there or lower by itself";
}

// The refusal while the scan that settles it is under way: from `start`,
// at `tip`, below the top it must pass.
inline std::string recovery_text(uint32_t top, uint32_t last_shared, uint32_t start, uint32_t tip) {
  return fork_head(top, last_shared) + ": the scan from block " + std::to_string(start) + " is at block " +
         std::to_string(tip) + ", and the wallet answers again once it has passed block " + std::to_string(top);
}

// The fork the wallet keeps while it stands, as (L, top); none when none
// stands.
inline std::optional<std::pair<uint32_t, uint32_t>> standing_fork(const records::WalletData& d) {
  if (!d.chain.fork) return std::nullopt;
  return std::pair(d.chain.fork->last_shared, d.chain.fork->top_height);
}

// The forks a scan cleared, kept for the deposit listing, as (L, top).
inline std::vector<std::pair<uint32_t, uint32_t>> past_forks(const records::WalletData& d) {
  std::vector<std::pair<uint32_t, uint32_t>> out;
  for (const auto& f : d.chain.past_forks) out.emplace_back(f.last_shared, f.top_height);
  return out;
}

// While a fork stands nothing about money is answered: NotSynced with
// `text`. Without one, nothing is refused for it.
inline void expect_refusal(const wallet::Wallet& w, std::optional<std::string> text) {
  const std::optional<util::WalletError> refusal = w.fork_refusal();
  ASSERT_EQ(refusal.has_value(), text.has_value()) << (refusal ? refusal->message() : std::string());
  if (!refusal) return;
  EXPECT_EQ(refusal->kind, util::ErrorKind::NotSynced) << refusal->message();
  EXPECT_THAT(refusal->message(), ::testing::HasSubstr(*text));
}


// The error of a round that met a reorganisation below `top` deeper than
// the scan follows, the chains sharing the blocks up to `shared`: it names
// L close below `shared` and the block to rescan from (the one after L
// unless told). Returns L (0 and the test failed when the error is another).
inline uint32_t expect_deep_error(const std::string& message, uint32_t top, uint32_t shared,
                                  std::optional<uint32_t> rescan_from = std::nullopt) {
  const std::optional<uint32_t> l = named_last_shared(message);
  EXPECT_TRUE(l) << message;
  if (!l) return 0;
  EXPECT_LE(*l, shared) << message;
  EXPECT_GE(*l, shared - (top - shared) / 2) << message;
  if (top - shared <= 2 * kDepth) {
    EXPECT_EQ(*l, shared) << message;
  }
  EXPECT_NE(message.find(deep_error(top, *l, rescan_from)), std::string::npos) << message;
  return *l;
}


// What a sync that succeeded tells the operator of final verdicts its scan
// unsettled.
inline std::optional<std::string> notice_of(const chainsync::SyncOutcome& o) { return o.verdicts_withdrawn; }

// The withdrawals and shields whose final verdict a scan unsettled and
// that have not settled again, in request id order.
inline std::vector<std::string> withdrawn_txids(const records::WalletData& d) {
  std::vector<std::string> out;
  for (const auto& [id, s] : d.exchange.sends)
    if (s.withdrawn_height != 0) out.push_back(s.txid);
  return out;
}

// Those whose final verdict was ever unsettled (the operator's lasting
// mark), in request id order.
inline std::vector<std::string> ever_withdrawn(const records::WalletData& d) {
  std::vector<std::string> out;
  for (const auto& [id, s] : d.exchange.sends)
    if (s.verdict_withdrawn) out.push_back(s.txid);
  return out;
}

class VerdictWatch : public WithdrawTest {
 protected:
  // w-1 mined at 104 and the chain mined to `tip` (124: final there), the
  // wallet synced; keeps its txid, raw transaction and the nullifiers of
  // the notes it spent.
  void final_w1(uint32_t tip = kFinalTip) {
    ASSERT_EQ(chain->height(), 103u);
    auto made = withdraw("w-1", {{address::encode_sapling(kNet, foreign_sapling), 15'000, std::nullopt}});
    ASSERT_TRUE(made) << outcome(made);
    txid = made->txid;
    raw = made->raw_hex;
    expiry = made->expiry_height;
    for (const auto& p : w->data().pending)
      if (p.txid == txid) spent = p.nullifiers;
    ASSERT_FALSE(spent.empty());
    chain->mine(plain());
    ASSERT_EQ(chain->block_transactions(kMinedAt).size(), 2u);
    mine_to(tip);
    ASSERT_TRUE(sync_ok().caught_up);
    const exchange::WithdrawalStatus s = exchange::withdrawal_status(*w, txid);
    ASSERT_EQ(line(s), "mined at 104, final");
    ASSERT_TRUE(w->data().pending.empty());
    ASSERT_TRUE(w->data().exchange.sends.at("w-1").raw_hex.empty());
    for (const auto& n : w->spendable_sapling_notes()) ASSERT_FALSE(is_spent_by_w1(n.nullifier));
    balance_final = w->balance().sapling;
  }

  // Replaces the blocks above `shared` by a branch up to `tip` that mines
  // w-1 (back in the mempool when its block went) at `w1_at`, or never
  // (then the node forgets it).
  void reorganise(uint32_t shared, uint32_t tip, std::optional<uint32_t> w1_at = std::nullopt) {
    std::vector<CoinbaseSpec> branch;
    for (uint32_t h = shared + 1; h <= tip; ++h) branch.push_back(plain(w1_at && h >= *w1_at));
    chain->reorg(chain->height() - shared, branch);
    ASSERT_EQ(chain->height(), tip);
    if (shared >= kMinedAt) {
      ASSERT_EQ(block_of(txid), kMinedAt);
    } else if (!w1_at) {
      (void)chain->drop_from_mempool(txid);
      ASSERT_EQ(block_of(txid), 0u);
    } else if (*w1_at <= tip) {
      ASSERT_EQ(block_of(txid), *w1_at);
    }
  }

  // The block of the node's chain holding `t` (0: none).
  uint32_t block_of(const std::string& t) const {
    for (uint32_t h = chain->height(); h > 100; --h)
      for (const auto& x : chain->block_transactions(h))
        if (x.txid.reversed_hex() == t) return h;
    return 0;
  }

  exchange::WithdrawalStatus status() const { return exchange::withdrawal_status(*w, txid); }

  bool is_spent_by_w1(const std::string& nullifier) const {
    return std::find(spent.begin(), spent.end(), nullifier) != spent.end();
  }

  // The nullifiers of the spendable Sapling notes w-1 spent.
  std::vector<std::string> w1_notes_spendable() const {
    std::vector<std::string> out;
    for (const auto& n : w->spendable_sapling_notes())
      if (is_spent_by_w1(n.nullifier)) out.push_back(n.nullifier);
    return out;
  }

  // The unspent Sapling notes the scan state holds whatever locks them: by
  // nullifier, and their sum.
  std::pair<std::set<std::string>, uint64_t> unspent_notes() const {
    std::set<std::string> ids;
    uint64_t sum = 0;
    for (const auto& n : w->data().sapling->tip->notes) {
      if (n.spent_in) continue;
      ids.insert(n.nullifier);
      sum += n.value;
    }
    return {ids, sum};
  }

  uint64_t value_spent_by_w1() const {
    uint64_t sum = 0;
    for (const auto& n : w->data().sapling->tip->notes)
      if (is_spent_by_w1(n.nullifier)) sum += n.value;
    return sum;
  }

  // The notice of a withdrawn verdict on w-1 (block 104).
  std::string w1_notice(uint32_t block = kMinedAt) const {
    return std::string(kUnsettledNotice) + txid + " (block " + std::to_string(block) + ")";
  }

  std::string txid, raw;
  uint32_t expiry = 0;
  std::vector<std::string> spent;
  uint64_t balance_final = 0;
};

// Node answers held back from the second call on until the test opens the
// gate; `first` runs at the first call, before it is answered.
class RoundGate {
 public:
  void arm(testnode::TestNode& node, const std::shared_ptr<RegtestChain>& chain, std::function<void()> first) {
    first_ = std::move(first);
    node.on("getblockchaininfo", [this, c = chain](const Json& params) -> testnode::CallResult {
      std::unique_lock lock(mu_);
      if (first_) {
        auto f = std::exchange(first_, nullptr);
        f();
      } else {
        ++held_;
        cv_.notify_all();
        cv_.wait(lock, [&] { return open_; });
      }
      lock.unlock();
      return c->call("getblockchaininfo", params);
    });
  }
  // True once a second call waits (false after three minutes).
  bool wait_held() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::minutes(3), [&] { return held_ > 0; });
  }
  void open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::function<void()> first_;
  size_t held_ = 0;
  bool open_ = false;
};

}  // namespace watchtest
