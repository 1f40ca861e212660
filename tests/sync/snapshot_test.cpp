// The snapshot a round starts from (the look-ahead of both chains, a
// watch-only wallet, a wallet without a scan state) and the reset of the
// shielded scan state.
#include <gtest/gtest.h>

#include "sync/sync_fixture.hpp"
#include "support/node_tip.hpp"

namespace {

using namespace synctest;

TEST_F(SyncTest, SnapshotLookAheadOfBothChains) {
  struct Case {
    uint32_t next_external, next_internal;
    size_t external, internal;
  };
  const Case cases[] = {
      {0, 0, 20, 20},
      {2147483628u, 3, 20, 20},
      {4294967276u, 0, 0, 20},
      {5, 4294967276u, 20, 0},
  };
  for (const auto& c : cases) {
    const std::string name = std::to_string(c.next_external) + "/" + std::to_string(c.next_internal);
    w->data().next_external = c.next_external;
    w->data().next_internal = c.next_internal;
    auto snap = w->sync_snapshot();
    ASSERT_TRUE(snap) << name << ": " << snap.error().message();
    ASSERT_EQ(snap->lookahead.size(), c.external + c.internal) << name;
    for (size_t i = 0; i < snap->lookahead.size(); ++i) {
      const auto& e = snap->lookahead[i];
      const bool external = i < c.external;
      EXPECT_EQ(e.chain, external ? 0u : 1u) << name << " " << i;
      const uint32_t first = external ? c.next_external : c.next_internal;
      EXPECT_EQ(e.index, first + static_cast<uint32_t>(external ? i : i - c.external)) << name << " " << i;
    }
  }
  // The highest counter that still has a look-ahead: its derivation fails
  // and the failure is returned.
  w->data().next_external = 4294967275u;
  auto refused = w->sync_snapshot();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "internal error: address index out of range");

  w->data().next_external = 0;
  w->data().next_internal = 0;
  auto snap = w->sync_snapshot();
  ASSERT_TRUE(snap);
  EXPECT_EQ(snap->lookahead[0].address, taddr(seed, 0, 0));
  EXPECT_EQ(snap->lookahead[19].address, taddr(seed, 0, 19));
  EXPECT_EQ(snap->lookahead[20].address, taddr(seed, 1, 0));
  EXPECT_EQ(snap->lookahead[39].address, taddr(seed, 1, 19));
  EXPECT_EQ(snap->progress, w->scan_progress());
}

TEST_F(SyncTest, WatchOnlySnapshotNeedsNoSeedAndHasNoLookAhead) {
  w->data().watch_only = records::WatchOnlyData{.viewing_key = util::secret_text("unused"), .encoding = "ufvk"};
  w->data().seed_phrase = util::secret_text("");
  w->data().sapling.reset();
  auto snap = w->sync_snapshot();
  ASSERT_TRUE(snap) << snap.error().message();
  EXPECT_TRUE(snap->lookahead.empty());
  EXPECT_EQ(snap->state, records::SaplingState{});
  EXPECT_EQ(snap->state.birthday, 1u);
  EXPECT_FALSE(snap->state.tip);
}

// The round knows the wallet's payments by id: every pending payment and
// every withdrawal and shield, given up, refused and final ones included,
// in stored byte order (the text's reversed). A damaged id is left out.
TEST_F(SyncTest, TheSnapshotKnowsEveryPaymentOfTheWalletByItsId) {
  auto id = [](char first) { return std::string(1, first) + "1" + std::string(61, 'c') + "d"; };
  const std::string pending_id = id('0'), live = id('2'), expired = id('3'), refused = id('4'), final_id = id('5');
  w->data().pending = {records::PendingTx{.txid = pending_id, .raw_hex = "05"},
                       records::PendingTx{.txid = "not an id"}};
  auto send = [](std::string txid) { return records::SendRecord{.request_id = txid, .txid = txid}; };
  w->data().exchange.sends = {{"a", send(live)}, {"b", send(expired)}, {"c", send(refused)}, {"d", send(final_id)},
                              {"e", send(pending_id)}};
  w->data().exchange.sends["b"].expired = true;
  w->data().exchange.sends["c"].rejected = "node RPC error -26: bad-txns";
  w->data().exchange.sends["d"].final_height = 7;
  auto snap = w->sync_snapshot();
  ASSERT_TRUE(snap) << snap.error().message();
  sapling::OwnTxids want;
  for (const auto& text : {pending_id, live, expired, refused, final_id}) {
    auto bytes = *util::from_hex_array<32>(text);
    std::reverse(bytes.begin(), bytes.end());
    want.insert(bytes);
  }
  EXPECT_EQ(snap->own_txids, want);
}

// A reset starts the scan the reorganisation window below the block it is
// given (never below block 1), which becomes the birthday; without one the
// birthday stays. The scan knows the wallet's payments by id from its start.
TEST_F(SyncTest, ResetOfTheScanState) {
  chain->mine_n(12);
  ASSERT_TRUE(sync_ok().caught_up);
  ASSERT_EQ(w->data().sapling->high_tip, 12u);
  w->data().sapling->birthday = 7;
  w->data().sapling->next_diversifier = 9;
  w->data().sapling->current_diversifier = 8;
  struct Case {
    std::optional<uint32_t> given;
    uint32_t birthday;
    uint32_t start;
  };
  const Case cases[] = {{1000, 1000, 980}, {std::nullopt, 1000, 980}, {22, 22, 2},     {21, 21, 1},
                        {std::nullopt, 21, 1},  {0, 1, 1},                {std::nullopt, 1, 1}};
  for (const auto& c : cases) {
    const std::string name = c.given ? std::to_string(*c.given) : "none";
    SCOPED_TRACE(name);
    const uint64_t generation = w->scan_generation();
    auto r = w->reset_scan(c.given, testsupport::kNodeFarAhead);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, c.start);
    EXPECT_EQ(w->scan_generation(), generation + 1);
    EXPECT_EQ(w->scan_progress()->scanned_height.load(), c.start - 1);
    const auto& s = *w->data().sapling;
    EXPECT_EQ(s.birthday, c.birthday);
    EXPECT_EQ(s.start, c.start);
    EXPECT_EQ(s.lookup_from, c.start);
    EXPECT_EQ(s.high_tip, 0u);
    EXPECT_EQ(wallet::scan_start(w->data()), c.start);
    EXPECT_FALSE(s.tip);
    EXPECT_TRUE(s.history.empty() && s.txs.empty() && s.note_blocks.empty());
    EXPECT_EQ(s.next_diversifier, records::u128{9});
    EXPECT_EQ(s.current_diversifier, records::u128{8});
    EXPECT_EQ(read_file(path).sapling, s);
    // The transparent state goes too: the next round fetches it again.
    EXPECT_EQ(w->data().transparent, records::TransparentState{});
    EXPECT_EQ(read_file(path).transparent, records::TransparentState{});
  }
}

}  // namespace
