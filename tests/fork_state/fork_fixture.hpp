// Reorganisations deeper than the wallet follows, on the validating regtest
// chain, and what the wallet answers while one stands and after it: the
// funded wallet of the withdrawal tests (Sapling notes of 30,000, 20,000 and
// 100,000 zats at blocks 1 and 2, synced to 103), withdrawals to another
// wallet, branches that replace the node's blocks above a shared one, other
// nodes to switch to, and files as an older release writes them.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "exchange/book.hpp"
#include "exchange/deposits.hpp"
#include "exchange/server/server.hpp"
#include "exchange/withdraw_fixture.hpp"
#include "support/deposit_listing.hpp"
#include "support/earlier_files.hpp"
#include "support/fork_texts.hpp"

namespace forktest {

using namespace withdrawtest;

// The one reorganisation depth: 20 replaced blocks below the wallet's top
// are followed, finality comes at 21 confirmations.
inline constexpr uint32_t kDepth = 20;

using testsupport::kUnsettledNotice;
using testsupport::line;
using testsupport::rescan_refusal;
// The text that names a deeper reorganisation while no scan settles it.
inline std::string fork_text(uint32_t top, uint32_t last_shared, uint32_t rescan_from) {
  return testsupport::rescan_text(top, last_shared, rescan_from);
}
// The block L such a text names (0 when it names none).
inline uint32_t named_last_shared(const std::string& message) {
  return testsupport::named_last_shared(message).value_or(0);
}

// A withdrawal the wallet made: its request id, txid, raw transaction,
// expiry height and the nullifiers of the notes it spends.
struct Made {
  std::string id, txid, raw;
  uint32_t expiry = 0;
  std::vector<std::string> notes;
};

// A deeper reorganisation as the wallet keeps it: L and the top.
struct Fork {
  uint32_t last_shared = 0;
  uint32_t top = 0;
  bool operator==(const Fork&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const Fork& f) {
  return os << "{L " << f.last_shared << ", top " << f.top << "}";
}

// How often `txid` appears in `text`.
inline long occurrences(const std::string& text, const std::string& txid) {
  long n = 0;
  for (size_t at = text.find(txid); at != std::string::npos; at = text.find(txid, at + txid.size())) ++n;
  return n;
}

// The exchange server over a wallet, in this process.
struct Served {
  server::StateRef state;

  // One round of the server's background sync, written into its status:
  // the status's last_error after it.
  std::optional<std::string> round() {
    const server::AppliedRound applied = server::sync_round(*state);
    EXPECT_TRUE(applied.outcome) << applied.outcome.error().message();
    server::record_round(*state, applied, std::nullopt);
    std::lock_guard lock(state->status_mu);
    return state->status.last_error;
  }

  // A method's answer (null, with the test failed, when it failed).
  server::Json call(std::string_view method, server::Json params = server::Json::object()) {
    auto r = server::dispatch(*state, method, params);
    EXPECT_TRUE(r) << method;
    return r ? *r : server::Json();
  }
};

class ForkTest : public WithdrawTest {
 protected:
  // The node serves `c` from now on.
  void serve(const std::shared_ptr<RegtestChain>& c) {
    chain = c;
    node.set_backend(c);
  }

  // A withdrawal of `amount` to another wallet, made at the node's tip.
  Made pay(const std::string& id, uint64_t amount = 15'000) {
    Made m{.id = id};
    auto made = withdraw(id, {{address::encode_sapling(kNet, foreign_sapling), amount, std::nullopt}});
    EXPECT_TRUE(made) << outcome(made);
    if (!made) return m;
    m.txid = made->txid;
    m.raw = made->raw_hex;
    m.expiry = made->expiry_height;
    for (const auto& p : w->data().pending)
      if (p.txid == m.txid) m.notes = p.nullifiers;
    EXPECT_FALSE(m.notes.empty());
    return m;
  }

  // w-1 (15,000 zats, built at 103, expiring at 144) mined at 104 and
  // final at `tip`, the wallet synced there.
  Made final_at_104(uint32_t tip = 124) {
    EXPECT_EQ(chain->height(), 103u);
    Made m = pay("w-1");
    chain->mine(plain());
    EXPECT_EQ(block_of(m.txid), 104u);
    mine_to(tip);
    EXPECT_TRUE(sync_ok().caught_up);
    EXPECT_EQ(answer(m), "mined at 104, final");
    return m;
  }

  // Replaces the node's blocks above `shared` by a branch up to `tip` that
  // mines nothing of the mempool; `first` pays the branch's first block.
  // What the dropped blocks held waits in the mempool, unless `forget`.
  void reorganise(uint32_t shared, uint32_t tip, bool forget = true, std::optional<CoinbaseSpec> first = {}) {
    std::vector<CoinbaseSpec> branch(tip - shared, plain(false));
    if (first) branch.front() = *first;
    chain->reorg(chain->height() - shared, branch);
    ASSERT_EQ(chain->height(), tip);
    if (forget)
      for (const auto& t : chain->mempool()) chain->drop_from_mempool(t);
  }

  // The block of the node's chain holding `txid` (0: none).
  uint32_t block_of(const std::string& txid) const {
    for (uint32_t h = chain->height(); h > 3; --h)
      for (const auto& x : chain->block_transactions(h))
        if (x.txid.reversed_hex() == txid) return h;
    return 0;
  }

  // What the wallet answers of the payment: "refused" while it answers
  // nothing about money, else its status.
  std::string answer(const Made& m) const {
    if (refusal()) return "refused";
    return line(exchange::withdrawal_status(*w, m.txid));
  }

  // The wallet's refusal of money answers, if any.
  std::optional<util::WalletError> refusal() const { return w->fork_refusal(); }
  // Its kind and text: "NotSynced: {text}", or "none".
  std::string refusal_text() const {
    const auto r = refusal();
    return r ? std::string(r->name()) + ": " + r->text : "none";
  }

  // The standing deeper reorganisation, if any.
  std::optional<Fork> fork() const {
    const auto& f = w->data().chain.fork;
    if (!f) return std::nullopt;
    return Fork{f->last_shared, f->top_height};
  }

  // The notes of `m` among those the wallet may spend.
  size_t spendable(const Made& m) const {
    size_t n = 0;
    for (const auto& note : w->spendable_sapling_notes())
      if (std::find(m.notes.begin(), m.notes.end(), note.nullifier) != m.notes.end()) ++n;
    return n;
  }

  // One round of the sync whose scan stops at `stop` (below the node's
  // tip): the node serves block stop + 1 as the block below it.
  util::Result<SyncOutcome> round_to(uint32_t stop) {
    node.on("getblock", [c = chain, stop](const Json& params) -> testnode::CallResult {
      if (static_cast<uint32_t>(std::stoul(params[0].get<std::string>())) != stop + 1)
        return c->call("getblock", params);
      return Json(util::to_hex(c->raw_block(stop)));
    });
    auto snap = w->sync_snapshot();
    if (!snap) {
      node.clear_scripts();
      return util::fail(std::move(snap).error());
    }
    auto r = w->apply_sync(chainsync::run_round(std::move(*snap), kLongBudget));
    node.clear_scripts();
    return r;
  }

  // The server takes the wallet over.
  Served serve_wallet() {
    Served served{std::make_shared<server::ServerState>(std::move(*w), util::secret_text("x"), 10,
                                                        std::make_shared<chainsync::StopSignal>())};
    w.reset();
    return served;
  }

  // The wallet's file written as an older release writes it, and
  // opened again.
  void reopen_as_older_release() {
    w->data() = testsupport::as_older_release(w->data());
    reopen();
  }

  // The wallet saved, closed and opened again, as a new process would.
  void reopen() {
    ASSERT_TRUE(w->save());
    testsupport::reopen_wallet(w, path);
    ASSERT_TRUE(w.has_value());
    w->set_auto_sync(false);
  }

  // The rescan `taken` settled the fork and unsettled `m`, final at
  // `block` before: it reads "pending", the operator told, its notes locked.
  void expect_unsettled(const util::Result<SyncOutcome>& taken, const Made& m, uint32_t block) {
    ASSERT_TRUE(taken) << taken.error().message();
    EXPECT_TRUE(taken->caught_up);
    EXPECT_EQ(fork(), std::nullopt);
    EXPECT_NE(taken->verdicts_withdrawn.value_or("none")
                  .find(std::string(kUnsettledNotice) + m.txid + " (block " + std::to_string(block) + ")"),
              std::string::npos)
        << taken->verdicts_withdrawn.value_or("none");
    EXPECT_EQ(answer(m), "pending");
    EXPECT_EQ(spendable(m), 0u);
  }

  // `m`, unsettled and never mined again, is given up by the ordinary rule
  // only: once the scan has passed its expiry and the window, its notes
  // free again.
  void expect_given_up_at_window(const Made& m) {
    mine_to(m.expiry + kDepth - 1);
    ASSERT_TRUE(sync_ok().caught_up);
    EXPECT_EQ(answer(m), "pending");
    EXPECT_EQ(spendable(m), 0u);
    mine_to(m.expiry + kDepth);
    ASSERT_TRUE(sync_ok().caught_up);
    EXPECT_EQ(answer(m), "expired");
    EXPECT_EQ(spendable(m), m.notes.size());
  }

  // The deposit listing from `cursor` to its end, ten rows a page.
  using Listed = testsupport::Listed;
  Listed list_from(std::optional<std::string> cursor) { return testsupport::list_from(*w, std::move(cursor), 10); }

  // A block of the node's own that also pays `amount` to a new deposit
  // address of the wallet.
  CoinbaseSpec deposit_block(uint64_t amount) {
    CoinbaseSpec spec = plain(false);
    auto entry = exchange::new_deposit_address(*w, records::AddressKind::Unified, "customer");
    EXPECT_TRUE(entry) << entry.error().message();
    if (entry) spec.sapling = {out(w->keys().sapling_address_at(entry->index)->second, amount)};
    return spec;
  }

  // A listing from `cursor`, whose block the node's chain replaced: the
  // height it rewinds to (0: none) and the listing from there.
  struct Rewound {
    uint32_t height = 0;
    Listed again;
  };
  Rewound rewound_from(const std::optional<std::string>& cursor) {
    Rewound out;
    const Listed noticed = list_from(cursor);
    EXPECT_TRUE(noticed.reorg) << "no rewind for the cursor " << cursor.value_or("none");
    if (!noticed.reorg) return out;
    const auto rewind = exchange::DepositCursor::parse(noticed.reorg->rewind_cursor);
    EXPECT_TRUE(rewind) << noticed.reorg->rewind_cursor;
    if (!rewind) return out;
    out.height = rewind->height;
    out.again = list_from(noticed.reorg->rewind_cursor);
    EXPECT_FALSE(out.again.reorg);
    return out;
  }

  // How many rows of `l` pay `amount` at `height`.
  static long rows_at(const Listed& l, uint32_t height, uint64_t amount) {
    return std::count(l.rows.begin(), l.rows.end(), std::pair<uint32_t, uint64_t>(height, amount));
  }
};

}  // namespace forktest
