// Random walks over the validating regtest chain with a real wallet making
// real withdrawals: payments with and without change, blocks, reorganisations
// that drop transactions and the notes they spend, resets of the scan from
// random starts (the server's rescan, a command-line rescan whose sync
// fails, one that finishes), and the file reopened, sometimes as an older
// version wrote it. After every step each withdrawal must answer as the
// chain says: one mined there never reads "expired" or "rejected" nor is the
// user told it was not made, a refused rescan names a block from which the
// payment is seen mined again, and one that can no longer be mined is given
// up once the scan covers what it spends, its notes free again.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "exchange/withdraw_fixture.hpp"

namespace {

using namespace withdrawtest;

// The seeds of the walks, and how many steps each takes.
constexpr uint32_t kSeeds[] = {1, 11, 23, 97};
constexpr int kSteps = 18;
// Withdrawals are made below this height and the chain stays below NU1.
constexpr uint32_t kLastBuild = 380;
constexpr uint32_t kHighest = 470;

// A withdrawal the walk made, and what it spends.
struct Made {
  std::string id;
  std::string txid;
  uint32_t expiry = 0;
  // The transaction paying each note it spends, and the note's block when
  // the withdrawal was signed.
  std::vector<std::pair<std::string, uint32_t>> notes;
  std::vector<std::string> nullifiers;
  bool change = false;
  // An older version flagged it expired in the file: its answer is the
  // wallet's own only from the first time it reads "mined".
  bool flagged = false;
  bool read_mined = false;
};

// A refused reset: the block it named and the payment.
struct Refusal {
  uint32_t floor = 0;
  std::string txid;
};

class RescanWalk : public WithdrawTest {
 protected:
  void walk(uint32_t seed);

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

  uint32_t scanned() const { return w->data().sapling && w->data().sapling->tip ? w->data().sapling->tip->height : 0; }
  uint32_t scan_from() const { return std::max<uint32_t>(w->data().sapling ? w->data().sapling->birthday : 1, 1); }

  // ---- Steps ----

  bool sync() {
    auto r = w->sync(kLongBudget);
    if (!r) {
      ADD_FAILURE() << "sync: " << r.error().message();
      return false;
    }
    EXPECT_TRUE(r->caught_up);
    return true;
  }

  void mine(uint32_t n, bool censor) {
    if (chain->height() >= kHighest) return;
    n = std::min(n, kHighest - chain->height());
    if (n == 0) return;
    chain->mine_n(n, CoinbaseSpec{.transparent_address = foreign_taddr, .include_mempool = !censor});
  }

  // A withdrawal of the kind asked; false when the wallet had nothing to
  // spend for it.
  bool make_withdrawal(int kind, uint32_t count, uint64_t small) {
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
    const std::string id = "w-" + std::to_string(made_.size() + 1);
    const std::string to = address::encode_sapling(kNet, foreign_sapling);
    auto r = withdraw(id, {{to, amount, std::nullopt}});
    const auto& sends = w->data().exchange.sends;
    const auto it = sends.find(id);
    if (!r) log_ << " (" << outcome(r) << ")";
    if (it == sends.end()) return false;
    Made m{.id = id, .txid = it->second.txid, .expiry = it->second.expiry_height};
    for (const auto& p : w->data().pending) {
      if (p.txid != m.txid) continue;
      m.nullifiers = p.nullifiers;
      m.change = p.shielded_change + p.orchard_change != 0;
    }
    for (const auto& nf : m.nullifiers)
      for (const auto& n : w->data().sapling->tip->notes)
        if (n.nullifier == nf) m.notes.emplace_back(n.txid, n.height);
    log_ << " " << id << " " << m.txid.substr(0, 12) << " amount " << amount << (m.change ? " with change" : " no change")
         << " expiry " << m.expiry << " notes at";
    for (const auto& [tx, h] : m.notes) log_ << " " << h;
    EXPECT_EQ(m.notes.size(), m.nullifiers.size());
    made_.push_back(std::move(m));
    return true;
  }

  enum class Reset { Server, FailedSync, Full };

  // Resets the scan; a refusal is remembered. True when the scan was
  // synced to the tip afterwards.
  bool reset(std::optional<uint32_t> from, Reset way) {
    util::Status done;
    bool synced = false;
    switch (way) {
      case Reset::Server: {
        auto r = w->reset_scan(from);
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
        else synced = r->caught_up;
        break;
      }
    }
    if (done) {
      log_ << " taken, scan from " << scan_from();
      return synced;
    }
    const auto& e = done.error();
    if (e.kind != util::ErrorKind::Refused) {
      log_ << " failed: " << e.message();
      EXPECT_TRUE(way == Reset::FailedSync) << e.message();
      return false;
    }
    static const std::regex floor_re(R"(seen only by a scan from block (\d+))");
    static const std::regex txid_re(R"(payment ([0-9a-f]{64}))");
    std::smatch f, t;
    const std::string text = e.message();
    if (!std::regex_search(text, f, floor_re) || !std::regex_search(text, t, txid_re)) {
      ADD_FAILURE() << "refusal without a block or payment: " << text;
      return false;
    }
    Refusal r{static_cast<uint32_t>(std::stoul(f[1].str())), t[1].str()};
    EXPECT_LT(r.floor, from.value_or(scan_from())) << text;
    log_ << " refused, names block " << r.floor << " for " << r.txid.substr(0, 12);
    refusals_.push_back(r);
    return false;
  }

  // Closes the wallet and opens its file again; `older`: first as a
  // version that kept no floors wrote it, and with `flag` it had marked
  // a final withdrawal expired.
  void reopen(bool older, bool flag, std::mt19937& rng) {
    if (older) {
      take_floors_out();
      if (flag) {
        const auto chain_now = on_chain();
        std::vector<Made*> final;
        for (auto& m : made_) {
          const auto at = chain_now.find(m.txid);
          if (at != chain_now.end() && at->second + wallet::kReorgWindow <= chain->height() && !m.flagged)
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
    w.reset();
    auto opened = wallet::Wallet::open(path, testsupport::kTestPassphrase);
    ASSERT_TRUE(opened) << opened.error().message();
    w.emplace(std::move(*opened));
    w->set_auto_sync(false);
  }

  // ---- What must hold after every step ----

  void check(bool synced) {
    for (const auto& u : w->take_unmade_payments()) ++told_[u.txid];
    const auto chain_now = on_chain();
    const uint32_t tip = chain->height();
    const uint32_t scan = scanned();
    const uint32_t from = scan_from();
    const auto spendable = w->spendable_sapling_notes();
    for (auto& m : made_) {
      SCOPED_TRACE(m.id + " " + m.txid);
      const exchange::WithdrawalStatus s = exchange::withdrawal_status(*w, m.txid);
      if (s.status == "mined") m.read_mined = true;
      EXPECT_LE(told_[m.txid], 1) << "told more than once that it was not made";
      const auto at = chain_now.find(m.txid);
      if (at != chain_now.end()) {
        if (m.flagged && !m.read_mined) continue;
        // Mined on the chain: never given up, never expired.
        EXPECT_NE(s.status, "expired") << "mined at block " << at->second << " of the chain";
        EXPECT_NE(s.status, "rejected") << "mined at block " << at->second << " of the chain";
        EXPECT_EQ(told_[m.txid], 0) << "mined at block " << at->second << " of the chain, the user was told not made";
        if (synced && at->second <= scan) {
          EXPECT_EQ(s.status, "mined") << "mined at block " << at->second << ", scanned to " << scan;
          EXPECT_EQ(s.height, at->second);
        }
        continue;
      }
      // Not on the chain, and no chain the node may still move to can
      // mine it. Seen by the scan (every note it spends at or above the
      // scan's start), it is given up: "expired", the user told once, its
      // notes spendable again.
      if (!synced || m.flagged || uint64_t{tip} < uint64_t{m.expiry} + wallet::kReorgWindow ||
          uint64_t{scan} < uint64_t{m.expiry} + wallet::kReorgWindow)
        continue;
      const bool seen = std::all_of(m.notes.begin(), m.notes.end(), [&](const auto& n) {
        const auto paid = chain_now.find(n.first);
        return n.second >= from && (paid == chain_now.end() || paid->second >= from);
      });
      if (!seen) continue;
      EXPECT_EQ(s.status, "expired") << "unmined, expiry " << m.expiry << ", chain at " << tip << ", scan from "
                                     << from << " to " << scan;
      EXPECT_EQ(told_[m.txid], 1) << "unmined past its expiry: the user is told once";
      EXPECT_TRUE(std::none_of(w->data().pending.begin(), w->data().pending.end(),
                               [&](const auto& p) { return p.txid == m.txid; }))
          << "its pending record still locks its notes";
      for (const auto& nf : m.nullifiers) {
        for (const auto& n : w->data().sapling->tip->notes) {
          if (n.nullifier != nf || n.spent_in) continue;
          EXPECT_TRUE(std::any_of(spendable.begin(), spendable.end(), [&](const auto& x) { return x.nullifier == nf; }))
              << "its note of " << n.value << " at block " << n.height << " stays locked";
        }
      }
    }
  }

  // A rescan from the block a refusal named (lower when it is refused
  // again) is taken, and the payment named, mined on the chain, reads
  // "mined" once the scan has passed it.
  void follow(Refusal r) {
    for (int i = 0; i < 8; ++i) {
      log_ << "\n  rescan from the block named, " << r.floor << ":";
      const size_t before = refusals_.size();
      const bool synced = reset(r.floor, Reset::Full);
      check(synced);
      if (refusals_.size() == before) break;
      const Refusal again = refusals_.back();
      refusals_.pop_back();
      if (again.floor >= r.floor) {
        ADD_FAILURE() << "a rescan from block " << r.floor << ", named by a refusal, is refused naming block "
                      << again.floor;
        return;
      }
      r = again;
    }
    const auto chain_now = on_chain();
    const auto at = chain_now.find(r.txid);
    if (at == chain_now.end() || at->second > scanned()) return;
    const auto s = exchange::withdrawal_status(*w, r.txid);
    EXPECT_EQ(s.status, "mined") << r.txid << " named by a refusal, mined at block " << at->second
                                 << ", after a rescan from block " << r.floor;
  }

  std::map<std::string, std::vector<std::string>> blocks_;  // txids by block hash
  std::vector<Made> made_;
  std::map<std::string, int> told_;
  std::vector<Refusal> refusals_;
  std::ostringstream log_;
  int parts_before_ = 0;
};

void RescanWalk::walk(uint32_t seed) {
  std::mt19937 rng(seed);
  auto pick = [&](uint32_t lo, uint32_t hi) { return std::uniform_int_distribution<uint32_t>(lo, std::max(lo, hi))(rng); };
  auto chance = [&](uint32_t percent) { return pick(1, 100) <= percent; };
  parts_before_ = parts();
  made_.clear();
  told_.clear();
  refusals_.clear();
  log_.str("");
  log_ << "seed " << seed << ":";

  // A start for a reset: the stored one, block 1, anywhere, near the tip
  // (a late birthday), the block a refusal named, or just above what a
  // withdrawal spends, or where its expiry alone would put it.
  auto start = [&]() -> std::optional<uint32_t> {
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
        if (chance(50) && !m.notes.empty()) return m.notes.front().second + 1;
        return m.expiry > 60 ? m.expiry - 60 : 1;
      }
    }
  };

  int forced = -1;  // the next step, when the last one calls for it
  for (int step = 0; step < kSteps && !failed(); ++step) {
    const int kind = forced >= 0 ? forced : static_cast<int>(pick(0, 99));
    forced = -1;
    log_ << "\n  step " << step << ":";
    bool synced = false;
    if (kind < 18) {
      const uint32_t n = chance(30) ? pick(20, 45) : pick(1, 12);
      const bool censor = chance(35);
      log_ << " mine " << n << (censor ? " leaving the mempool out" : "");
      mine(n, censor);
      synced = sync();
    } else if (kind < 30) {
      const uint64_t a = 1'000 * pick(25, 150);
      const bool two = chance(50);
      const uint64_t b = 1'000 * pick(25, 150);
      log_ << " receive " << a << (two ? " and " + std::to_string(b) : std::string());
      mine_notes(two ? std::vector<uint64_t>{a, b} : std::vector<uint64_t>{a}, {});
      synced = sync();
    } else if (kind < 52) {
      if (chain->height() > kLastBuild) {
        log_ << " mine 1";
        mine(1, false);
      } else {
        const int how = static_cast<int>(pick(0, 2));
        log_ << " withdraw " << (how == 2 ? "with change" : "without change");
        if (!sync()) break;
        make_withdrawal(how, pick(1, 3), 1'000 * pick(5, 15));
        if (chance(50)) {
          log_ << ", mine 1";
          mine(1, false);
        }
      }
      synced = sync();
    } else if (kind < 66) {
      const uint32_t k = pick(1, std::min<uint32_t>(20, chain->height() - 110));
      const uint32_t extra = pick(0, 2);
      const bool drop = chance(60);
      log_ << " reorganisation of " << k << " blocks into " << k + extra << (drop ? ", dropping the mempool" : "");
      std::vector<CoinbaseSpec> branch(k + extra,
                                       CoinbaseSpec{.transparent_address = foreign_taddr, .include_mempool = !drop});
      chain->reorg(k, branch);
      synced = sync();
    } else if (kind < 86) {
      const std::optional<uint32_t> from = start();
      const int way = static_cast<int>(pick(0, 2));
      const Reset r = way == 0 ? Reset::Server : way == 1 ? Reset::FailedSync : Reset::Full;
      log_ << (r == Reset::Server ? " server's rescan" : r == Reset::FailedSync ? " rescan, its sync failing" : " rescan")
           << " from " << (from ? std::to_string(*from) : "the birthday") << ":";
      synced = reset(from, r);
      // A reset that has not finished: often the file is opened next.
      if (!synced && chance(60)) forced = 90;
    } else {
      const bool older = chance(65);
      const bool flag = older && chance(25);
      log_ << " reopen" << (older ? " as an older file" : "");
      reopen(older, flag, rng);
      if (!w) break;
      if (older && chance(50)) forced = 70;
    }
    check(synced);
  }

  // The end: the chain passes every withdrawal's expiry and the window,
  // the wallet follows, and each refusal's block is rescanned from.
  if (!failed()) {
    uint32_t last = 0;
    for (const auto& m : made_) last = std::max(last, m.expiry);
    log_ << "\n  end: mine past " << last + wallet::kReorgWindow;
    if (chain->height() <= last + wallet::kReorgWindow) mine(last + wallet::kReorgWindow + 1 - chain->height(), false);
    check(sync());
  }
  if (!failed() && !refusals_.empty()) {
    std::set<uint32_t> done;
    const std::vector<Refusal> named = refusals_;
    for (const auto& r : named)
      if (done.insert(r.floor).second && !failed()) follow(r);
  }
  if (failed()) std::cout << log_.str() << "\n";
}

TEST_F(RescanWalk, RandomSequencesKeepEveryPaymentsAnswer) {
  bool first = true;
  for (const uint32_t seed : kSeeds) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    if (!first) fresh("walk-" + std::to_string(seed));
    first = false;
    if (HasFatalFailure()) return;
    walk(seed);
  }
}

}  // namespace
