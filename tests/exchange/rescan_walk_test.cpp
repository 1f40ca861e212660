// Random walks over the validating regtest chain with a real wallet making
// real withdrawals and receiving real deposits: coinbase notes and ordinary
// transactions of another wallet, payments with and without change, shields
// of the wallet's transparent coins, blocks, rounds cut short that leave
// the scan behind the node, reorganisations anywhere the wallet follows
// them (below its first block, before its first round, and with the shared
// block exactly the window below the highest tip) and deeper ones over any
// blocks, which the wallet refuses naming the block it still shares with
// the node and from which the server's rescan recovers, the wallet's node
// replaced by one left on a branch a reorganisation abandoned (it goes on
// mining there) and back again, the server's
// rescans before the first round after a reorganisation, resets of the scan
// from random starts (the server's rescan, a command-line rescan whose sync
// fails, one that finishes), an operator answering a failed scan, wallets
// whose first block lies near the tip, and the file reopened, sometimes as
// an older version wrote it, once with its scan moved above the notes a
// withdrawal spends by that version's own reset.
//
// After every step each withdrawal must answer as the chain says: one mined
// there never reads "expired" or "rejected" nor is the user told it was not
// made, and reads "mined" once a scan that knows it has passed its block;
// one that can no longer be mined is given up once the scan covers the
// blocks it can be mined in, its notes free again; until then the notes it
// spends are not spendable. Every deposit at or above the scan's start is
// in view once, and nothing the chain does not hold is; one that reads
// "mined" after a round read the node's chain is on it at that block; a
// deposit listing of a caught-up scan lists every deposit from the scan's
// start at its block of the chain. A refused rescan
// names a block from which it is taken. At the end an operator's rescans
// leave every withdrawal mined or expired, as the chain says.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <map>
#include <optional>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "exchange/deposits.hpp"
#include "exchange/withdraw_fixture.hpp"
#include "support/node_tip.hpp"

namespace {

using namespace withdrawtest;

// A walk: its seed, and whether the wallet walked is created late, its
// first block near the chain's tip.
struct WalkRow {
  uint32_t seed = 0;
  bool late = false;
};
constexpr WalkRow kWalks[] = {{3, true}, {9, true}, {10, false}};
constexpr int kSteps = 15;
// Payments are made below this height and the chain stays below NU1.
constexpr uint32_t kLastBuild = 380;
constexpr uint32_t kHighest = 470;
// Reorganisations keep the funding blocks and the wallet's own coinbases.
constexpr uint32_t kLowestFork = 103;
// Proofs are slow on a busy machine: each walk makes at most this many
// withdrawals and deposits by transaction.
constexpr size_t kMaxWithdrawals = 2;
constexpr size_t kMaxPayIns = 2;

uint32_t below_window(uint32_t block) { return block > wallet::kReorgDepth ? block - wallet::kReorgDepth : 1; }

// A note a withdrawal spends: the transaction paying it, and its block
// (height and hash) when the withdrawal was signed.
struct SpentNote {
  std::string txid;
  uint32_t height = 0;
  std::string block;
};

// A withdrawal the walk made, and what it spends.
struct Made {
  std::string id;
  std::string txid;
  uint32_t expiry = 0;
  // The lowest block a chain the node may still move to can mine it in:
  // the block it was built for, less the reorganisation window.
  uint32_t window = 0;
  std::vector<SpentNote> notes;
  std::vector<std::string> nullifiers;
  bool change = false;
  // A shield of the wallet's transparent coins (it spends no note).
  bool shield = false;
  // Its records were rewritten as an older version wrote them.
  bool older = false;
  // An older version flagged it expired in the file: its answer is the
  // wallet's own only from the first time it reads "mined".
  bool flagged = false;
  bool read_mined = false;
};

// A deposit: the transaction and the values it pays the wallet.
struct Deposit {
  std::string txid;
  std::vector<uint64_t> values;
};

// A refused reset: the block it named and the payment.
struct Refusal {
  uint32_t floor = 0;
  std::string txid;
};

class RescanWalk : public WithdrawTest {
 protected:
  void walk(const WalkRow& row);

  // Whether this walk has failed (the walks before it may have).
  static int parts() { return ::testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count(); }
  bool failed() const { return parts() > parts_before_; }

  // ---- What the chain holds ----

  // Every transaction of the current chain by txid, with its block.
  std::map<std::string, uint32_t> on_chain() {
    std::map<std::string, uint32_t> out;
    for (uint32_t h = 1; h <= chain->height(); ++h) {
      const std::string hash = chain->block_hash(h);
      auto it = blocks_.find(hash);
      if (it == blocks_.end()) {
        std::vector<std::string> ids;
        for (const auto& t : chain->block_transactions(h)) ids.push_back(t.txid.reversed_hex());
        it = blocks_.emplace(hash, std::move(ids)).first;
      }
      for (const auto& id : it->second) out.emplace(id, h);
    }
    return out;
  }

  // A block that holds nothing of the walk's: a coinbase paying no
  // shielded output, and no transaction.
  bool plain_block(uint32_t h) const {
    const auto txs = chain->block_transactions(h);
    return txs.size() == 1 && !txs[0].orchard && (!txs[0].sapling || txs[0].sapling->outputs.empty());
  }

  bool has_tip() const { return w->data().sapling && w->data().sapling->tip; }
  // Whether the scan knows the wallet's payments by id from `block` on.
  bool covers(uint32_t block) const {
    const auto& s = w->data().sapling;
    return scan_from() <= block && blind_ <= block && (!s || s->lookup_from == 0 || s->lookup_from <= block);
  }
  uint32_t scanned() const { return has_tip() ? w->data().sapling->tip->height : 0; }
  uint32_t birthday() const { return std::max<uint32_t>(w->data().sapling ? w->data().sapling->birthday : 1, 1); }
  // The block the scan starts at.
  uint32_t scan_from() const { return w->data().sapling ? w->data().sapling->first_block() : 1; }
  // The wallet's first Sapling address, or the one after it.
  std::string own_address(bool second) const {
    const auto first = w->keys().sapling_address_at(0);
    const auto next = second ? w->keys().sapling_address_at(first->first + 1) : first;
    return address::encode_sapling(kNet, next->second);
  }

  // ---- Steps ----

  // True when the wallet caught up with the node. A wallet whose first
  // block lies above the node's next one is not ready to sync; after a
  // reorganisation deeper than the wallet follows (`may_fail`) the scan may
  // refuse it. Any other failure fails the walk.
  // A reorganisation deeper than the wallet follows is recorded in
  // `deep_` (the block the node still shares, the old top) when the model
  // of the chain says it is one; the step then recovers. A short `budget`
  // may leave the scan behind the node.
  bool sync(bool may_fail = false, std::chrono::milliseconds budget = kLongBudget) {
    const bool early = !has_tip() && birthday() > chain->height() + 1;
    auto r = w->sync(budget);
    if (!r) {
      const std::string text = r.error().message();
      log_ << " (sync: " << text << ")";
      if (deep_error(text, may_fail)) return false;
      if (early)
        EXPECT_EQ(r.error().kind, util::ErrorKind::NotSynced) << text;
      else if (!may_fail)
        ADD_FAILURE() << "sync: " << text;
      return false;
    }
    // The first round after a reset compared the blocks the scans passed
    // with the node: a fork below them deeper than followed stands (the
    // reset's scan already covers it, so nothing was refused).
    if (compare_ && fork_low_ != kNoFork && uint64_t{fork_low_} + wallet::kReorgDepth < passed_ &&
        (!standing_ || fork_low_ < standing_->shared))
      standing_ = DeepSeen{fork_low_, passed_};
    fork_low_ = kNoFork;
    compare_ = false;
    stale_ = false;
    deep_.reset();
    // The deeper reorganisation is over once a scan that knows ids from its
    // shared block's next one on has passed its top.
    if (standing_ && scanned() >= standing_->top && covers(standing_->shared + 1)) standing_.reset();
    if (budget == kLongBudget) {
      EXPECT_TRUE(r->caught_up);
    }
    return r->caught_up;
  }

  // Whether `text` is the sync's error for a reorganisation deeper than
  // the wallet follows; it is then recorded in `deep_`.
  bool deep_error(const std::string& text, bool may_fail) {
    static const std::regex deep_re(
        R"(chain reorganized deeper than 20 blocks below height (\d+); the node's chain keeps the wallet's blocks up to block (\d+): rescan from block (\d+))");
    std::smatch m;
    if (!std::regex_search(text, m, deep_re)) return false;
    const DeepSeen d{static_cast<uint32_t>(std::stoul(m[2].str())), static_cast<uint32_t>(std::stoul(m[1].str()))};
    EXPECT_EQ(std::stoul(m[3].str()), d.shared + 1) << text;
    // The model: some fork since the last round lies more than the window
    // below the highest tip, or below the top of the blocks the scans
    // passed when a reset asked for a comparison.
    // Or one stands and the scan does not cover its shared block's next one
    // (an older version's reset moved it, or its scan passed the blocks
    // blind to ids): the rescan it names is still to be run.
    const bool model = (fork_low_ != kNoFork && (uint64_t{fork_low_} + wallet::kReorgDepth < high_ ||
                                                 (compare_ && uint64_t{fork_low_} + wallet::kReorgDepth < passed_))) ||
                       (standing_ && d.shared <= standing_->shared && !covers(standing_->shared + 1));
    EXPECT_TRUE(model || may_fail) << "refused as deeper than followed: lowest fork " << fork_low_
                                   << ", highest tip " << high_ << ", passed " << passed_ << ", blind below "
                                   << blind_ << ": " << text;
    // L is a block the node shares with the wallet: not above any fork.
    if (fork_low_ != kNoFork) {
      EXPECT_LE(d.shared, fork_low_) << text;
    }
    deep_ = d;
    standing_ = d;
    compare_ = false;
    // The round read the node's chain: what reads mined rests on it.
    stale_ = false;
    return true;
  }

  // The recovery from a reorganisation deeper than followed: a rescan from
  // above the shared block's next one is refused, the server's rescan
  // without a block starts at or below it, and the scan goes on.
  bool recover(std::mt19937& rng) {
    const DeepSeen d = *deep_;
    deep_.reset();
    log_ << "\n  deeper than followed: shares block " << d.shared << ", top " << d.top << ";";
    auto pick = [&](uint32_t lo, uint32_t hi) { return std::uniform_int_distribution<uint32_t>(lo, hi)(rng); };
    if (d.shared + 2 <= chain->height() && pick(0, 1) == 0) {
      const uint32_t g = pick(d.shared + 2, chain->height());
      const uint32_t was = scan_from();
      auto r = w->rescan(g, kLongBudget);
      log_ << " a rescan from " << g << (r ? " taken" : " refused") << ";";
      EXPECT_FALSE(r) << "a rescan from block " << g << " above the shared block " << d.shared << " is taken";
      if (!r) {
        EXPECT_EQ(r.error().kind, util::ErrorKind::Refused) << r.error().message();
        EXPECT_EQ(scan_from(), was) << "a refused rescan moved the scan's start";
        const std::string text = r.error().message();
        if (text.find("parted") != std::string::npos) {
          EXPECT_NE(text.find("rescan from block " + std::to_string(d.shared + 1) + " or lower"), std::string::npos)
              << text;
        }
      } else {
        high_ = 0;
      }
    }
    log_ << " server's rescan:";
    auto r = w->reset_scan(std::nullopt, chain->height());
    EXPECT_TRUE(r) << "the server's rescan after a deeper reorganisation: " << r.error().message();
    if (!r) return false;
    high_ = 0;
    blind_ = 0;
    compare_ = true;
    log_ << " scan from " << scan_from();
    EXPECT_LE(scan_from(), d.shared + 1) << "the rescan without a block starts above the shared block's next one";
    check(false);
    const bool ok = sync();
    // The blocks the scans passed are now those of the chain just scanned.
    if (ok) passed_ = scanned();
    return ok;
  }

  void mine(uint32_t n, bool censor) {
    if (chain->height() >= kHighest) return;
    n = std::min(n, kHighest - chain->height());
    if (n == 0) return;
    chain->mine_n(n, CoinbaseSpec{.transparent_address = foreign_taddr, .include_mempool = !censor});
  }

  // Coinbase notes to the wallet, in one new block.
  void receive(const std::vector<uint64_t>& values) {
    mine_notes(values, {});
    deposits_.push_back({coinbase_txid(chain->height()), values});
  }

  // The other wallet follows the chain; a reorganisation deeper than it
  // follows has it scan again from block 1.
  bool payer_sync() {
    if (receiver().sync(kLongBudget)) return true;
    auto again = receiver().rescan(1, kLongBudget);
    EXPECT_TRUE(again) << "the paying wallet's rescan: " << again.error().message();
    return again.has_value();
  }

  // A deposit by an ordinary transaction of the other wallet, paying
  // `values` (one or two) to the wallet's first addresses; it is sent to
  // the node, not mined. The other wallet is funded by a coinbase when it
  // runs short.
  bool pay_in(const std::vector<uint64_t>& values) {
    wallet::Wallet& payer = receiver();
    if (!payer_sync()) return false;
    uint64_t total = 20'000;
    for (uint64_t v : values) total += v;
    const auto notes = payer.spendable_sapling_notes();
    if (std::none_of(notes.begin(), notes.end(), [&](const auto& n) { return n.value >= total; })) {
      CoinbaseSpec b{.transparent_address = foreign_taddr};
      const auto to = payer.keys().sapling_address_at(0)->second;
      b.sapling = {out(to, 400'000), out(to, 400'000)};
      chain->mine(b);
      log_ << " (the paying wallet is funded at block " << chain->height() << ")";
      if (!payer_sync()) return false;
    }
    std::vector<PaymentRequest> requests;
    for (uint64_t v : values) requests.push_back({own_address(!requests.empty()), v, std::nullopt});
    const std::string id = "d-" + std::to_string(++pay_ins_);
    auto r = exchange::withdraw(payer, id, requests);
    const auto& sends = payer.data().exchange.sends;
    const auto it = sends.find(id);
    EXPECT_TRUE(r) << "the paying wallet's payment: " << outcome(r);
    if (it == sends.end()) return false;
    deposits_.push_back({it->second.txid, values});
    log_ << " " << it->second.txid.substr(0, 12);
    return true;
  }

  // A withdrawal of the kind asked, built for the next block of a synced
  // wallet; false when the wallet had nothing to spend for it.
  bool make_withdrawal(int kind, uint32_t count, uint64_t small) {
    if (kind == 3) {
      // A shield of the wallet's mature transparent coins.
      const uint32_t target = chain->height() + 1;
      const std::string id = "w-" + std::to_string(made_.size() + 1);
      auto r = exchange::shield(*w, id, std::nullopt);
      const auto& sends = w->data().exchange.sends;
      const auto it = sends.find(id);
      if (!r) log_ << " (" << outcome(r) << ")";
      if (it == sends.end()) return false;
      Made m{.id = id, .txid = it->second.txid, .expiry = it->second.expiry_height, .window = below_window(target)};
      m.shield = true;
      log_ << " " << id << " " << m.txid.substr(0, 12) << " expiry " << m.expiry;
      made_.push_back(std::move(m));
      return true;
    }
    auto notes = w->spendable_sapling_notes();
    if (notes.empty()) return false;
    std::sort(notes.begin(), notes.end(), [](const auto& a, const auto& b) { return a.value > b.value; });
    uint64_t amount = 0;
    if (kind == 2) {
      // With change: a small payment from the largest note.
      if (notes[0].value < small + 20'000) return false;
      amount = small;
    } else {
      // Without change: exactly the largest `count` notes, less the fee.
      const uint32_t n = std::min<uint32_t>(count, static_cast<uint32_t>(notes.size()));
      uint64_t total = 0;
      for (uint32_t i = 0; i < n; ++i) total += notes[i].value;
      const uint64_t fee = 5'000 * std::max<uint64_t>(2, n);
      if (total < fee + 1'000) return false;
      amount = total - fee;
    }
    const uint32_t target = chain->height() + 1;
    const std::string id = "w-" + std::to_string(made_.size() + 1);
    const std::string to = address::encode_sapling(kNet, foreign_sapling);
    auto r = withdraw(id, {{to, amount, std::nullopt}});
    const auto& sends = w->data().exchange.sends;
    const auto it = sends.find(id);
    if (!r) log_ << " (" << outcome(r) << ")";
    if (it == sends.end()) return false;
    Made m{.id = id, .txid = it->second.txid, .expiry = it->second.expiry_height, .window = below_window(target)};
    for (const auto& p : w->data().pending) {
      if (p.txid != m.txid) continue;
      m.nullifiers = p.nullifiers;
      m.change = p.shielded_change + p.orchard_change != 0;
    }
    for (const auto& nf : m.nullifiers)
      for (const auto& n : w->data().sapling->tip->notes)
        if (n.nullifier == nf) m.notes.push_back({n.txid, n.height, chain->block_hash(n.height)});
    log_ << " " << id << " " << m.txid.substr(0, 12) << " amount " << amount << (m.change ? " with change" : " no change")
         << " expiry " << m.expiry << " notes at";
    for (const auto& n : m.notes) log_ << " " << n.height;
    EXPECT_EQ(m.notes.size(), m.nullifiers.size());
    made_.push_back(std::move(m));
    return true;
  }

  // Replaces the blocks above `fork` with one to three more than it drops.
  void reorganise(uint32_t fork, bool drop, std::mt19937& rng) {
    const uint32_t k = chain->height() - fork;
    const uint32_t extra = std::uniform_int_distribution<uint32_t>(0, 2)(rng);
    log_ << " from block " << fork << ", " << k << " blocks into " << k + extra
         << (drop ? ", dropping the mempool" : "");
    std::vector<CoinbaseSpec> branch(k + extra,
                                     CoinbaseSpec{.transparent_address = foreign_taddr, .include_mempool = !drop});
    // A node that does not see the reorganisation stays on the branch it
    // replaces.
    other_ = chain->copy();
    chain->reorg(k, branch);
    fork_low_ = std::min(fork_low_, fork);
    stale_ = true;
  }

  // The wallet's node is replaced by the other one: a node left on the
  // branch the last reorganisation abandoned, or the node the wallet left,
  // each as far as it mined since.
  void switch_node() {
    std::swap(chain, other_);
    node.set_backend(chain);
    uint32_t shared = std::min(chain->height(), other_->height());
    while (shared > 0 && chain->block_hash(shared) != other_->block_hash(shared)) --shared;
    log_ << " to the other node, at " << chain->height() << ", sharing the blocks up to " << shared;
    fork_low_ = std::min(fork_low_, shared);
    stale_ = true;
  }

  enum class Reset { Server, FailedSync, Full };

  struct ResetOutcome {
    bool synced = false;
    std::optional<Refusal> refused;
  };

  // Resets the scan (`from`: the block given, none for the birthday).
  ResetOutcome reset(std::optional<uint32_t> from, Reset way) {
    util::Status done;
    ResetOutcome out;
    switch (way) {
      case Reset::Server: {
        auto r = w->reset_scan(from, testsupport::kNodeFarAhead);
        if (!r) done = util::fail(r.error());
        break;
      }
      case Reset::FailedSync: {
        node.set_error("getblockchaininfo", -28, "Loading block index\u2026");
        auto r = w->rescan(from, kLongBudget);
        node.clear_scripts();
        EXPECT_FALSE(r);
        if (!r) done = util::fail(r.error());
        break;
      }
      case Reset::Full: {
        auto r = w->rescan(from, kLongBudget);
        if (!r) done = util::fail(r.error());
        else out.synced = r->caught_up;
        break;
      }
    }
    if (done || done.error().kind != util::ErrorKind::Refused) {
      // Taken: the scan starts again, and its first round compares the
      // blocks the scans passed with the node.
      high_ = 0;
      blind_ = 0;
      compare_ = true;
    }
    if (done) {
      log_ << " taken, scan from " << scan_from();
      if (way == Reset::Full) {
        fork_low_ = kNoFork;
        compare_ = false;
        stale_ = false;
      }
      return out;
    }
    const auto& e = done.error();
    if (e.kind != util::ErrorKind::Refused) {
      log_ << " taken, scan from " << scan_from() << ", its sync failed: " << e.message();
      if (way == Reset::Full && deep_error(e.message(), false)) return out;
      const bool early = !has_tip() && birthday() > chain->height() + 1;
      EXPECT_TRUE(way == Reset::FailedSync || (early && e.kind == util::ErrorKind::NotSynced)) << e.message();
      return out;
    }
    static const std::regex floor_re(R"(seen only by a scan from block (\d+))");
    static const std::regex txid_re(R"(payment ([0-9a-f]{64}))");
    std::smatch f, t;
    const std::string text = e.message();
    if (!std::regex_search(text, f, floor_re) || !std::regex_search(text, t, txid_re)) {
      ADD_FAILURE() << "refusal without a block or payment: " << text;
      return out;
    }
    out.refused = Refusal{static_cast<uint32_t>(std::stoul(f[1].str())), t[1].str()};
    log_ << " refused, names block " << out.refused->floor << " for " << out.refused->txid.substr(0, 12);
    return out;
  }

  // The records and the scan state as a version wrote them that kept no
  // bounds and did not know the wallet's payments by id: the scan started
  // at its birthday, and has run blind to ids up to its tip.
  void write_as_older() {
    take_floors_out();
    for (auto& p : w->data().pending) p.window_from = p.lowest_note = 0;
    for (auto& [id, s] : w->data().exchange.sends) s.window_from = s.lowest_note = 0;
    auto& s = *w->data().sapling;
    s.birthday = s.first_block();
    s.start = s.lookup_from = s.high_tip = 0;
    for (auto& m : made_) m.older = true;
    blind_ = has_tip() ? scanned() + 1 : 0;
  }

  // Closes the wallet and opens its file again; `older`: first as a
  // version that kept no bounds wrote it, and with `flag` it had marked a
  // final withdrawal expired.
  void reopen(bool older, bool flag, std::mt19937& rng) {
    if (older) {
      write_as_older();
      if (flag) {
        const auto chain_now = on_chain();
        std::vector<Made*> final;
        for (auto& m : made_) {
          const auto at = chain_now.find(m.txid);
          if (at != chain_now.end() && at->second + wallet::kReorgDepth <= chain->height() && !m.flagged)
            final.push_back(&m);
        }
        if (!final.empty()) {
          Made* m = final[std::uniform_int_distribution<size_t>(0, final.size() - 1)(rng)];
          w->data().exchange.sends.at(m->id).expired = true;
          m->flagged = true;
          m->read_mined = false;
          log_ << " flagging " << m->id << " expired";
        }
      }
      ASSERT_TRUE(w->save());
    }
    const bool had_tip = has_tip();
    w.reset();
    auto opened = wallet::Wallet::open(path, testsupport::kTestPassphrase);
    ASSERT_TRUE(opened) << opened.error().message();
    w.emplace(std::move(*opened));
    w->set_auto_sync(false);
    // Opened with its scan started again: nothing was scanned blind.
    if (had_tip && !has_tip()) blind_ = 0;
    log_ << ", scan from " << scan_from() << (has_tip() ? " to " + std::to_string(scanned()) : std::string());
  }

  // A reset as a version without bounds made it, from a block above the
  // notes a withdrawal spends; that version's scan runs on past the
  // withdrawal's block, not knowing it, and the file is opened again as
  // that version left it.
  bool earlier_reset(std::mt19937& rng) {
    auto pick = [&](uint32_t lo, uint32_t hi) { return std::uniform_int_distribution<uint32_t>(lo, hi)(rng); };
    auto lowest_note = [](const Made& m) {
      uint32_t low = m.notes.front().height;
      for (const auto& n : m.notes) low = std::min(low, n.height);
      return low;
    };
    // Mostly one without change (that version's scan saw one with change
    // by its change) whose notes lie below its window, reset between the
    // two.
    std::vector<const Made*> with_notes, far;
    for (const auto& m : made_) {
      if (m.notes.empty() || lowest_note(m) >= chain->height()) continue;
      with_notes.push_back(&m);
      if (lowest_note(m) < m.window && !m.change) far.push_back(&m);
    }
    if (with_notes.empty()) return false;
    const bool between = !far.empty() && pick(0, 4) != 0;
    const auto& among = between ? far : with_notes;
    const Made& m = *among[pick(0, static_cast<uint32_t>(among.size() - 1))];
    const uint32_t note = lowest_note(m);
    const uint32_t from = between ? pick(note + 1, m.window) : pick(note + 1, note + 25);
    // Its scan runs on past the window of its first block, so that this
    // version does not start it again lower when it opens the file.
    if (chain->height() < from + wallet::kReorgDepth) mine(from + wallet::kReorgDepth - chain->height(), false);
    log_ << " above " << m.id << "'s note at " << note << ", from " << from;
    auto& data = w->data();
    const auto pending = std::exchange(data.pending, {});
    const auto sends = std::exchange(data.exchange.sends, {});
    records::SaplingState fresh;
    fresh.birthday = from;
    fresh.next_diversifier = data.sapling->next_diversifier;
    fresh.current_diversifier = data.sapling->current_diversifier;
    *data.sapling = std::move(fresh);
    data.transparent = records::TransparentState{};
    const bool ran = sync();
    data.pending = pending;
    data.exchange.sends = sends;
    if (!ran) return false;
    log_ << ", scanned to " << scanned() << "; reopen";
    reopen(true, false, rng);
    return true;
  }

  // ---- What must hold after every step ----

  // The scan sees the withdrawal mined wherever a chain the node may still
  // move to mines it: it starts at or below the withdrawal's window and
  // has known ids over the window, or (records of an older version) it
  // holds every note the withdrawal spends, as they were when it was signed.
  bool covered(const Made& m, uint32_t from, uint32_t scan) const {
    if (from <= m.window && (!m.older || m.window >= blind_)) return true;
    if (!m.older) return false;
    return std::all_of(m.notes.begin(), m.notes.end(), [&](const SpentNote& n) {
      return n.height >= from && n.height <= scan && chain->block_hash(n.height) == n.block;
    });
  }

  void check(bool synced) {
    for (const auto& u : w->take_unmade_payments()) ++told_[u.txid];
    high_ = has_tip() ? std::max(high_, scanned()) : 0;
    passed_ = std::max(passed_, high_);
    const auto chain_now = on_chain();
    const uint32_t tip = chain->height();
    const uint32_t scan = scanned();
    const uint32_t from = scan_from();
    const auto spendable = w->spendable_sapling_notes();
    auto is_spendable = [&](const std::string& nf) {
      return std::any_of(spendable.begin(), spendable.end(), [&](const auto& x) { return x.nullifier == nf; });
    };
    for (auto& m : made_) {
      SCOPED_TRACE(m.id + " " + m.txid);
      const exchange::WithdrawalStatus s = exchange::withdrawal_status(*w, m.txid);
      if (s.status == "mined") m.read_mined = true;
      // Told once that it was not made, or once more after each verdict the
      // node's chain took (a node beyond the window mined it meanwhile).
      EXPECT_LE(told_[m.txid], 1 + alarms_[m.txid]) << "told more than once that it was not made";
      const auto at = chain_now.find(m.txid);
      // Mined where the scan passed (an older version's records may leave
      // its block below the scan's start).
      const bool mined_seen = at != chain_now.end() && synced && at->second >= from && at->second <= scan;
      // A verdict the node's chain took the block of reads "pending", not
      // final: the exchange pays nothing again while it does, and the notes
      // it spends stay locked (below).
      const auto rec = w->data().exchange.sends.find(m.id);
      const bool withdrawn = rec != w->data().exchange.sends.end() && rec->second.withdrawn_height != 0;
      if (!withdrawn) withdrawn_now_.erase(m.txid);
      if (withdrawn) {
        if (withdrawn_now_.insert(m.txid).second) {
          log_ << " (" << m.id << " withdrawn from block " << rec->second.withdrawn_height << ")";
          ++alarms_[m.txid];
        }
        if (at == chain_now.end()) {
          EXPECT_EQ(s.status, "pending") << "a withdrawn verdict from block " << rec->second.withdrawn_height;
        }
        EXPECT_FALSE(s.final) << "a withdrawn verdict from block " << rec->second.withdrawn_height;
      }
      // Read "mined" once a round read the node's chain since it last
      // changed: it is on that chain, at the block named.
      if (s.status == "mined" && !stale_) {
        EXPECT_TRUE(at != chain_now.end() && s.height == at->second)
            << "reads mined at block " << s.height.value_or(0) << "; on the chain "
            << (at == chain_now.end() ? std::string("nowhere") : "at block " + std::to_string(at->second));
      }
      // Until it is given up, or once the scan shows it mined, the notes
      // it spends are not spendable.
      if (told_[m.txid] == 0 || mined_seen) {
        for (const auto& nf : m.nullifiers) EXPECT_FALSE(is_spendable(nf)) << "a note it spends is spendable";
      }
      if (at != chain_now.end()) {
        if (m.flagged && !m.read_mined) continue;
        // Mined on the chain: never given up, never expired.
        EXPECT_NE(s.status, "expired") << "mined at block " << at->second << " of the chain";
        EXPECT_NE(s.status, "rejected") << "mined at block " << at->second << " of the chain";
        // Told it was not made, it was given up on a chain the node left
        // deeper than the wallet follows: the operator was told its verdict
        // was withdrawn.
        if (told_[m.txid] != 0) {
          EXPECT_NE(alarms_[m.txid], 0) << "mined at block " << at->second
                                        << " of the chain, the user was told not made and the operator not alarmed";
        }
        // Seen mined once a scan that knows it has passed its block (an
        // older version's scan ran past blocks blind to it).
        if (mined_seen && (at->second >= blind_ || s.final)) {
          EXPECT_EQ(s.status, "mined") << "mined at block " << at->second << ", scanned from " << from << " to "
                                       << scan;
          EXPECT_EQ(s.height, at->second);
        }
        continue;
      }
      // Not on the chain, and no chain the node may still move to can
      // mine it. Covered by the scan, it is given up: "expired", the user
      // told once, its notes spendable again.
      if (!synced || m.flagged || uint64_t{tip} < uint64_t{m.expiry} + wallet::kReorgDepth ||
          uint64_t{scan} < uint64_t{m.expiry} + wallet::kReorgDepth || !covered(m, from, scan))
        continue;
      EXPECT_EQ(s.status, "expired") << "unmined, expiry " << m.expiry << ", window from " << m.window
                                     << ", chain at " << tip << ", scan from " << from << " to " << scan;
      EXPECT_EQ(told_[m.txid], 1) << "unmined past its expiry: the user is told once";
      EXPECT_TRUE(std::none_of(w->data().pending.begin(), w->data().pending.end(),
                               [&](const auto& p) { return p.txid == m.txid; }))
          << "its pending record still locks its notes";
      for (const auto& nf : m.nullifiers) {
        for (const auto& n : w->data().sapling->tip->notes) {
          if (n.nullifier != nf || n.spent_in) continue;
          EXPECT_TRUE(is_spendable(nf)) << "its note of " << n.value << " at block " << n.height << " stays locked";
        }
      }
    }
    if (!synced || !has_tip()) return;
    // Every deposit at or above the scan's start is in view, once; nothing
    // the chain does not hold there is.
    const auto& notes = w->data().sapling->tip->notes;
    for (const auto& d : deposits_) {
      const auto at = chain_now.find(d.txid);
      if (at == chain_now.end() || at->second < from || at->second > scan) continue;
      std::vector<uint64_t> held, paid = d.values;
      for (const auto& n : notes)
        if (n.txid == d.txid && !n.internal) held.push_back(n.value);
      std::sort(held.begin(), held.end());
      std::sort(paid.begin(), paid.end());
      EXPECT_EQ(held, paid) << "deposit " << d.txid << " at block " << at->second << ", scan from " << from;
    }
    for (const auto& n : notes) {
      const auto at = chain_now.find(n.txid);
      EXPECT_TRUE(at != chain_now.end() && at->second == n.height)
          << "a note of " << n.value << " from " << n.txid << " at block " << n.height << " the chain does not hold";
    }
    check_listing(chain_now, from, scan);
  }

  // The deposit listing of a scan caught up with the node: every deposit
  // the chain holds from the scan's start is listed, each output once, at
  // its block of the chain; every row listed is on the chain at its block.
  void check_listing(const std::map<std::string, uint32_t>& chain_now, uint32_t from, uint32_t scan) {
    std::vector<exchange::DepositRecord> rows;
    std::optional<std::string> cursor;
    for (int page = 0; page < 50; ++page) {
      auto r = exchange::list_deposits(*w, cursor, 1, 1000);
      if (!r) {
        ADD_FAILURE() << "the deposit listing of a caught-up scan: " << r.error().message();
        return;
      }
      EXPECT_FALSE(r->reorg) << "a listing from the first row rewinds";
      rows.insert(rows.end(), r->deposits.begin(), r->deposits.end());
      if (!r->more) break;
      cursor = r->next_cursor;
    }
    std::map<std::string, std::vector<uint64_t>> listed;
    std::set<std::string> ids;
    for (const auto& row : rows) {
      EXPECT_TRUE(ids.insert(row.id).second) << "deposit " << row.id << " listed twice";
      listed[row.txid].push_back(row.value);
      const auto at = chain_now.find(row.txid);
      EXPECT_TRUE(at != chain_now.end() && at->second == row.height) << "deposit " << row.id << " listed at block "
                                                                     << row.height << " the chain does not hold it at";
      EXPECT_EQ(row.block_hash, chain->block_hash(row.height)) << "deposit " << row.id << " at block " << row.height;
    }
    for (const auto& d : deposits_) {
      const auto at = chain_now.find(d.txid);
      if (at == chain_now.end() || at->second < from || at->second > scan) continue;
      std::vector<uint64_t> got = listed[d.txid], paid = d.values;
      std::sort(got.begin(), got.end());
      std::sort(paid.begin(), paid.end());
      EXPECT_EQ(got, paid) << "deposit " << d.txid << " at block " << at->second << " in the listing, scan from " << from;
    }
  }

  // A rescan from the block a refusal named is taken (the payment it named
  // then answers as check() demands of every payment).
  void follow(const Refusal& r) {
    log_ << "\n  rescan from the block named, " << r.floor << ":";
    const ResetOutcome o = reset(r.floor, Reset::Full);
    EXPECT_FALSE(o.refused) << "a rescan from block " << r.floor << ", named by a refusal, is refused naming block "
                            << o.refused->floor;
    check(o.synced);
  }

  // An operator's answer to a failed scan: the server's rescan, then the
  // command line's rescan from the birthday and, refused, a rescan from
  // the block the refusal names.
  void operate() {
    log_ << "\n  the operator: server's rescan:";
    const ResetOutcome server = reset(std::nullopt, Reset::Server);
    EXPECT_FALSE(server.refused) << "the server's rescan is refused";
    if (server.refused) return;
    check(sync());
    if (failed()) return;
    log_ << "\n  the operator: rescan from the birthday, " << birthday() << ":";
    const ResetOutcome cli = reset(birthday(), Reset::Full);
    check(cli.synced);
    if (cli.refused && !failed()) follow(*cli.refused);
  }

  // A reorganisation deeper than the wallet follows, as its sync named it.
  struct DeepSeen {
    uint32_t shared = 0;  // the highest block the node still shares
    uint32_t top = 0;     // the top of the blocks the scans passed
  };
  static constexpr uint32_t kNoFork = UINT32_MAX;

  std::map<std::string, std::vector<std::string>> blocks_;  // txids by block hash
  std::vector<Made> made_;
  std::vector<Deposit> deposits_;
  std::map<std::string, int> told_;
  std::vector<Refusal> refusals_;
  // The highest tip the scan stored since it started (0: none yet).
  uint32_t high_ = 0;
  // Blocks below this one an older version's scan passed without knowing
  // the wallet's payments by id (0: none).
  uint32_t blind_ = 0;
  int pay_ins_ = 0;
  // The lowest block a reorganisation since the last round forked at.
  uint32_t fork_low_ = kNoFork;
  // A reset since the last round: its first round compares the blocks the
  // scans passed with the node.
  bool compare_ = false;
  // The highest block the scans passed (kept across resets).
  uint32_t passed_ = 0;
  // The chain reorganised since the last round.
  bool stale_ = false;
  std::optional<DeepSeen> deep_;
  // The last deeper reorganisation the wallet named, until a scan covering
  // it passed its top.
  std::optional<DeepSeen> standing_;
  // How often the walk saw each payment's verdict withdrawn, and those
  // withdrawn at the last check.
  std::map<std::string, int> alarms_;
  std::set<std::string> withdrawn_now_;
  // The node the wallet does not talk to: one left on the branch the last
  // reorganisation replaced, or the one the wallet left (none yet).
  std::shared_ptr<RegtestChain> other_;
  std::ostringstream log_;
  int parts_before_ = 0;
};

void RescanWalk::walk(const WalkRow& row) {
  std::mt19937 rng(row.seed);
  auto pick = [&](uint32_t lo, uint32_t hi) { return std::uniform_int_distribution<uint32_t>(lo, std::max(lo, hi))(rng); };
  auto chance = [&](uint32_t percent) { return pick(1, 100) <= percent; };
  parts_before_ = parts();
  made_.clear();
  told_.clear();
  alarms_.clear();
  withdrawn_now_.clear();
  other_.reset();
  refusals_.clear();
  high_ = scanned();
  passed_ = high_;
  fork_low_ = kNoFork;
  compare_ = false;
  stale_ = false;
  deep_.reset();
  standing_.reset();
  blind_ = 0;
  pay_ins_ = 0;
  log_.str("");
  log_ << "seed " << row.seed << ":";
  // The funding notes.
  deposits_ = {{coinbase_txid(1), {kSapling30k, kSapling20k}}, {coinbase_txid(2), {kSapling100k}}};

  if (row.late) {
    // The wallet walked is another of the same seed, created with its first
    // block near the tip: often a deposit lies just below that block, and
    // the chain reorganises before its first round.
    mine(pick(10, 60), false);
    if (chance(70)) {
      log_ << "\n  before the wallet, a deposit";
      if (pay_in({1'000 * pick(40, 120)})) mine(1, false);
      mine(pick(0, 8), false);
    }
    const uint32_t first = chain->height() + pick(0, 4) - 1;
    w.reset();
    path = dir.path() / ("late-" + std::to_string(row.seed) + ".wallet");
    auto made = wallet::Wallet::create(path, testsupport::kTestPassphrase, kNet,
                                       testsupport::test_node_settings(node.url()), testsupport::kTestPhrase, first);
    ASSERT_TRUE(made) << made.error().message();
    w.emplace(std::move(*made));
    w->set_auto_sync(false);
    high_ = passed_ = 0;
    log_ << "\n  a wallet created at block " << chain->height() << " with first block " << first;
    if (chance(60)) {
      const uint32_t tip = chain->height();
      const uint32_t lo = std::max(kLowestFork, first > 25 ? first - 25 : 1);
      if (lo < tip) {
        log_ << "\n  before its first round, a reorganisation";
        reorganise(pick(lo, tip - 1), chance(50), rng);
      }
    }
    check(false);
  }

  // A start for a reset: the stored one, block 1, anywhere, near the tip
  // (a late birthday), the block a refusal named, or just above what a
  // withdrawal spends, or up to twice the reorganisation window above the
  // block its window starts at; never above the node's next block.
  auto any_start = [&]() -> std::optional<uint32_t> {
    const uint32_t tip = chain->height();
    switch (pick(0, 6)) {
      case 0: return std::nullopt;
      case 1: return 1;
      case 2: return pick(1, tip);
      case 3: return tip - pick(0, std::min<uint32_t>(tip - 1, 30));
      case 4:
        if (!refusals_.empty()) return refusals_.back().floor;
        return pick(1, tip);
      default: {
        if (made_.empty()) return pick(1, tip);
        const Made& m = made_[pick(0, static_cast<uint32_t>(made_.size() - 1))];
        if (chance(50) && !m.notes.empty()) return m.notes.front().height + 1;
        return m.window + pick(0, 2 * wallet::kReorgDepth);
      }
    }
  };

  auto start = [&]() -> std::optional<uint32_t> {
    const std::optional<uint32_t> at = any_start();
    if (at && *at > chain->height() + 1) return chain->height() + 1;
    return at;
  };

  // The server's rescan before the first round after a reorganisation.
  auto rescan_first = [&](bool now) {
    if (!now) return;
    const std::optional<uint32_t> from = start();
    log_ << "; before the first round, the server's rescan from " << (from ? std::to_string(*from) : "the birthday")
         << ":";
    const ResetOutcome o = reset(from, Reset::Server);
    if (o.refused) refusals_.push_back(*o.refused);
  };

  // A step the last one may call for: the wallet's node replaced by the
  // other one.
  constexpr int kSwitchNode = 100;
  int forced = -1;  // the next step, when the last one calls for it
  for (int step = 0; step < kSteps && !failed(); ++step) {
    const int kind = forced >= 0 ? forced : static_cast<int>(pick(0, 99));
    forced = -1;
    log_ << "\n  step " << step << ":";
    bool synced = false;
    bool hold = false;  // a refused round waits for the next step
    if (kind == kSwitchNode) {
      if (!other_) {
        log_ << " mine 1";
        mine(1, false);
        synced = sync();
      } else {
        log_ << " the wallet's node replaced";
        // Back on a node that holds the top of the blocks the wallet
        // scanned, after a refused round that the operator let stand.
        const bool waited = deep_.has_value();
        switch_node();
        const bool home = waited && has_tip() && scanned() <= chain->height() &&
                          chain->block_hash(scanned()) == w->data().sapling->tip->block_hash;
        if (!home && chance(50)) {
          const uint32_t n = pick(1, 6);
          log_ << ", it mines " << n;
          mine(n, chance(50));
        }
        if (!home) rescan_first(chance(20));
        synced = sync();
        if (home) {
          EXPECT_FALSE(deep_) << "refused on the node holding the top of the blocks scanned";
          EXPECT_TRUE(synced);
        }
        // Often the wallet is back on the node it left soon after; the
        // operator of a refused round may wait for it instead of rescanning.
        if (deep_ && chance(50)) {
          log_ << "; the operator waits for the node";
          hold = true;
          forced = kSwitchNode;
        } else if (chance(60)) {
          forced = kSwitchNode;
        }
      }
    } else if (kind < 12) {
      const uint32_t n = chance(30) ? pick(20, 45) : pick(1, 12);
      const bool censor = chance(35);
      log_ << " mine " << n << (censor ? " leaving the mempool out" : "");
      mine(n, censor);
      if (chance(40)) {
        // Rounds cut short: the scan falls behind the node, and the next
        // steps go on from there.
        const uint32_t rounds = pick(1, 3);
        log_ << ", " << rounds << " short rounds";
        for (uint32_t i = 0; i < rounds && !synced && !failed(); ++i) {
          synced = sync(false, std::chrono::milliseconds(0));
          check(synced);
        }
        log_ << " to " << scanned();
      } else {
        synced = sync();
      }
    } else if (kind < 20) {
      const uint64_t a = 1'000 * pick(25, 150);
      const bool two = chance(50);
      const uint64_t b = 1'000 * pick(25, 150);
      log_ << " receive " << a << (two ? " and " + std::to_string(b) : std::string()) << " in a coinbase";
      receive(two ? std::vector<uint64_t>{a, b} : std::vector<uint64_t>{a});
      synced = sync();
    } else if (kind < 29) {
      if (chain->height() > kLastBuild || static_cast<size_t>(pay_ins_) >= kMaxPayIns) {
        log_ << " mine 1";
        mine(1, false);
      } else {
        const uint64_t a = 1'000 * pick(25, 150);
        const bool two = chance(30);
        log_ << " deposit " << a << (two ? " twice" : "") << " by the other wallet";
        pay_in(two ? std::vector<uint64_t>{a, a} : std::vector<uint64_t>{a});
        if (chance(60)) {
          log_ << ", mine 1";
          mine(1, false);
        }
      }
      synced = sync();
    } else if (kind < 45) {
      if (chain->height() > kLastBuild || made_.size() >= kMaxWithdrawals) {
        log_ << " mine 1";
        mine(1, false);
      } else {
        const int how = static_cast<int>(pick(0, 3));
        log_ << (how == 3 ? " shield" : how == 2 ? " withdraw with change" : " withdraw without change");
        if (sync()) make_withdrawal(how, pick(1, 2), 1'000 * pick(5, 15));
        if (chance(50)) {
          log_ << ", mine 1";
          mine(1, false);
        }
      }
      synced = sync();
    } else if (kind < 56) {
      // Anywhere the wallet follows: at most the window below the highest
      // tip it stored, anywhere before it stored one; often as deep as that.
      const uint32_t tip = chain->height();
      const uint32_t low = high_ == 0 ? (tip > 45 ? tip - 45 : 1) : below_window(high_);
      const uint32_t lo = std::max(kLowestFork, low);
      if (lo >= tip) {
        log_ << " mine 1";
        mine(1, false);
      } else {
        log_ << " reorganisation";
        reorganise(chance(40) ? pick(lo, std::min(tip - 1, lo + 3)) : pick(lo, tip - 1), chance(60), rng);
        rescan_first(chance(25));
        if (chance(30)) forced = kSwitchNode;
      }
      // After a reset, its first round compares the blocks the scans passed:
      // a fork deeper than the window below their top is not followed.
      synced = sync();
    } else if (kind < 64) {
      // At the edge: the shared block exactly the window below the highest
      // tip (followed), or deeper (not followed: the wallet names the block
      // it shares with the node and the walk recovers), over any blocks.
      const uint32_t tip = chain->height();
      const uint32_t depth = wallet::kReorgDepth + (chance(40) ? 0 : pick(1, 8));
      if (high_ < kLowestFork + depth || high_ - depth >= tip) {
        log_ << " mine 1";
        mine(1, false);
        synced = sync();
      } else {
        const uint32_t fork = high_ - depth;
        log_ << " reorganisation " << depth << " below the highest tip " << high_;
        reorganise(fork, chance(50), rng);
        rescan_first(chance(25));
        const bool reset_first = high_ == 0;
        synced = sync();
        if (depth > wallet::kReorgDepth && !reset_first && synced)
          ADD_FAILURE() << "a fork " << depth << " below the highest tip is followed";
        if (chance(30)) forced = kSwitchNode;
      }
    } else if (kind < 77) {
      const std::optional<uint32_t> from = start();
      const int way = static_cast<int>(pick(0, 2));
      const Reset r = way == 0 ? Reset::Server : way == 1 ? Reset::FailedSync : Reset::Full;
      log_ << (r == Reset::Server ? " server's rescan" : r == Reset::FailedSync ? " rescan, its sync failing" : " rescan")
           << " from " << (from ? std::to_string(*from) : "the birthday") << ":";
      const ResetOutcome o = reset(from, r);
      synced = o.synced;
      if (o.refused) refusals_.push_back(*o.refused);
      if (r == Reset::FailedSync && !o.refused && chance(50)) {
        check(false);
        operate();
        synced = has_tip() && scanned() == chain->height();
      } else if (!synced && chance(60)) {
        // A reset that has not finished: often the file is opened next.
        forced = 95;
      }
    } else if (kind < 88) {
      log_ << " an older version's reset";
      if (!earlier_reset(rng)) {
        log_ << ": none, mine 1";
        mine(1, false);
        synced = sync();
      } else if (chance(50)) {
        // This version's first round of the file fails, and the operator
        // answers.
        log_ << "; its first round fails";
        node.set_error("getblockchaininfo", -28, "Loading block index\u2026");
        EXPECT_FALSE(w->sync(kLongBudget));
        node.clear_scripts();
        check(false);
        operate();
        synced = has_tip() && scanned() == chain->height();
      }
    } else {
      const bool older = chance(65);
      const bool flag = older && chance(25);
      log_ << " reopen" << (older ? " as an older file" : "");
      reopen(older, flag, rng);
      if (!w) break;
      if (older && chance(50)) forced = 70;
    }
    if (deep_ && !failed() && !hold) synced = recover(rng);
    check(synced);
  }

  // A refused round the operator let stand is answered now.
  if (deep_ && !failed()) check(recover(rng));

  // The end: the chain passes every withdrawal's expiry and the window,
  // the wallet follows, each refusal's block is rescanned from, and the
  // operator's rescans leave every withdrawal with the chain's answer.
  if (!failed()) {
    uint32_t last = 0;
    for (const auto& m : made_) last = std::max(last, m.expiry);
    log_ << "\n  end: mine past " << last + wallet::kReorgDepth;
    if (chain->height() <= last + wallet::kReorgDepth) mine(last + wallet::kReorgDepth + 1 - chain->height(), false);
    check(sync());
  }
  if (!failed() && !refusals_.empty()) {
    std::set<uint32_t> done;
    const std::vector<Refusal> named = refusals_;
    for (const auto& r : named)
      if (done.insert(r.floor).second && !failed()) follow(r);
  }
  if (!failed()) operate();
  if (!failed()) {
    const auto chain_now = on_chain();
    for (const auto& m : made_) {
      const auto s = exchange::withdrawal_status(*w, m.txid);
      const bool mined = chain_now.contains(m.txid);
      if (m.flagged && !m.read_mined) continue;
      EXPECT_EQ(s.status, mined ? "mined" : "expired") << m.id << " " << m.txid << " at the end";
    }
  }
  if (failed() || std::getenv("VE_RESCAN_WALK_LOG")) std::cout << log_.str() << "\n";
}

// The walks to take: VE_RESCAN_WALK_SEEDS ("5,12l,..."; "l" for a late
// wallet) replaces the default ones when a developer explores more seeds.
std::vector<WalkRow> walks() {
  const char* env = std::getenv("VE_RESCAN_WALK_SEEDS");
  if (!env || !*env) return {std::begin(kWalks), std::end(kWalks)};
  std::vector<WalkRow> out;
  std::stringstream in(env);
  std::string item;
  while (std::getline(in, item, ','))
    if (!item.empty()) out.push_back({static_cast<uint32_t>(std::stoul(item)), item.back() == 'l'});
  return out;
}

TEST_F(RescanWalk, RandomSequencesKeepEveryPaymentsAnswer) {
  bool first = true;
  for (const WalkRow& row : walks()) {
    SCOPED_TRACE("seed " + std::to_string(row.seed));
    if (!first) fresh("walk-" + std::to_string(row.seed));
    first = false;
    if (HasFatalFailure()) return;
    walk(row);
  }
}

}  // namespace
