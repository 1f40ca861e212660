// Applying a round's report built by hand: used look-ahead addresses, the
// checks of unspent outputs, the merge of the transaction map, a node
// behind the wallet, the pending list and saving only what changed.
#include <gtest/gtest.h>

#include <set>

#include "exchange/withdraw.hpp"
#include "support/files.hpp"
#include "sync/sync_fixture.hpp"

namespace {

using testsupport::file_bytes;

using namespace synctest;
using chainsync::ScanReport;
using chainsync::TransparentScan;

records::TxInfo tx(std::string txid, std::optional<uint32_t> height, bool coinbase = false) {
  records::TxInfo t;
  t.txid = std::move(txid);
  t.height = height;
  t.coinbase = coinbase;
  return t;
}

records::PendingTx pending(std::string txid, uint32_t expiry) {
  records::PendingTx p;
  p.txid = std::move(txid);
  p.raw_hex = "00";
  p.expiry_height = expiry;
  return p;
}

std::string script_hex(const std::string& address) {
  auto s = RegtestChain::script_for_address(address);
  EXPECT_TRUE(s) << address;
  return s ? util::to_hex(*s) : std::string();
}

const std::string kTx1(64, '1'), kTx2(64, '2'), kTx3(64, '3'), kTx4(64, '4');

class ApplyTest : public SyncTest {
 protected:
  // A report of a node at `tip` whose shielded scan reached `scan_tip` and
  // whose transparent stage found `t`, the chain beyond the scan unchanged.
  ScanReport report(uint32_t tip, TransparentScan t, std::optional<uint32_t> scan_tip = std::nullopt) {
    ScanReport r;
    r.rpc = w->data().rpc;
    rpc::ChainInfo info;
    info.blocks = tip;
    info.chain = "regtest";
    r.chain = info;
    r.state = *w->data().sapling;
    r.state.tip = records::ScanPoint{.height = scan_tip.value_or(tip)};
    r.shielded = sapling::ShieldedScan{.scanned_height = scan_tip.value_or(tip), .caught_up = !scan_tip};
    r.transparent = std::move(t);
    // The chain beyond the scan answered: the node holds the scan's tip.
    r.watch = chainsync::ChainWatchReport{.scan_on_node = true};
    r.generation = w->scan_generation();
    return r;
  }

  static TransparentScan at(uint32_t height) {
    TransparentScan t;
    t.height = height;
    return t;
  }

  SyncOutcome apply_ok(ScanReport r) {
    auto o = w->apply_sync(std::move(r));
    EXPECT_TRUE(o) << o.error().message();
    return o ? *o : SyncOutcome{};
  }
};

struct UsedCase {
  const char* name;
  std::vector<std::pair<uint8_t, uint32_t>> used;
  uint32_t new_addresses;
  uint32_t next_external;
  uint32_t next_internal;
};

class UsedTest : public ApplyTest, public ::testing::WithParamInterface<UsedCase> {};

TEST_P(UsedTest, UsedLookAheadAddressesRaiseTheCounters) {
  const UsedCase& c = GetParam();
  w->data().next_external = 20;
  const size_t before = w->transparent_addresses().size();
  TransparentScan t = at(50);
  t.used = c.used;
  SyncOutcome o = apply_ok(report(50, t));
  EXPECT_EQ(o.new_addresses, c.new_addresses);
  EXPECT_EQ(o.caught_up, c.used.empty());
  EXPECT_EQ(w->data().next_external, c.next_external);
  EXPECT_EQ(w->data().next_internal, c.next_internal);
  const auto& list = w->transparent_addresses();
  ASSERT_EQ(list.size(), before + c.new_addresses);
  for (auto [chain_no, index] : c.used) {
    if (index < (chain_no == 0 ? 20u : 0u)) continue;
    EXPECT_NE(std::find(list.begin(), list.end(), taddr(seed, chain_no, index)), list.end());
  }
  const auto saved = read_file(path);
  EXPECT_EQ(saved.next_external, c.next_external);
  EXPECT_EQ(saved.next_internal, c.next_internal);
}

INSTANTIATE_TEST_SUITE_P(Cases, UsedTest,
                         ::testing::Values(UsedCase{"none", {}, 0, 20, 0},
                                           UsedCase{"both_chains", {{0, 25}, {1, 3}}, 10, 26, 4},
                                           UsedCase{"below_counter", {{0, 5}}, 0, 20, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ApplyTest, OnlyTheWalletsP2pkhOutputsUpToTheScanHeightAreStored) {
  const std::string mine = w->next_transparent_address(0)->second;
  const std::string other_mine = w->next_transparent_address(0)->second;
  std::string upper = script_hex(mine);
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  ASSERT_NE(upper, script_hex(mine));
  w->data().coinbase_cache[kTx1] = true;  // the fetched record wins
  w->data().coinbase_cache[kTx2] = false;

  struct Case {
    const char* name;
    records::NodeUtxo utxo;
    std::optional<bool> coinbase;  // none: dropped
  };
  auto u = [](std::string address, std::string txid, std::string script, uint32_t height) {
    return records::NodeUtxo{std::move(address), std::move(txid), 0, std::move(script), 1000, height};
  };
  const Case cases[] = {
      {"fetched record", u(mine, kTx1, script_hex(mine), 100), false},
      {"coinbase cache", u(mine, kTx2, script_hex(mine), 50), false},
      {"unknown transaction", u(mine, kTx3, script_hex(mine), 1), true},
      {"above the scan height", u(mine, kTx4, script_hex(mine), 101), std::nullopt},
      {"foreign address", u(foreign_taddr, kTx4, script_hex(foreign_taddr), 10), std::nullopt},
      {"another key's script", u(mine, kTx4, script_hex(other_mine), 10), std::nullopt},
      {"upper-case script", u(mine, kTx4, upper, 10), std::nullopt},
  };
  TransparentScan t = at(100);
  t.txids = {kTx1};
  t.txs = {tx(kTx1, 90, false)};
  std::vector<records::StoredUtxo> want;
  for (const auto& c : cases) {
    t.utxos.push_back(c.utxo);
    if (!c.coinbase) continue;
    records::StoredUtxo s;
    static_cast<records::NodeUtxo&>(s) = c.utxo;
    s.coinbase = *c.coinbase;
    want.push_back(s);
  }
  SyncOutcome o = apply_ok(report(100, t));
  EXPECT_EQ(w->data().transparent.utxos, want);
  EXPECT_EQ(o.unspent_outputs, want.size());
  EXPECT_EQ(read_file(path).transparent.utxos, want);
}

TEST_F(ApplyTest, FetchedRecordsReplaceAndUnlistedTransactionsAreRemoved) {
  auto& ts = w->data().transparent;
  ts.height = 40;
  ts.txs = {{kTx1, tx(kTx1, 5)}, {kTx2, tx(kTx2, 6)}, {kTx3, tx(kTx3, std::nullopt)}};
  ASSERT_TRUE(w->save());
  TransparentScan t = at(40);
  t.txids = {kTx2, kTx3};
  t.txs = {tx(kTx3, 38)};  // kTx3 was mined; kTx1 is no longer listed
  apply_ok(report(40, t));
  const records::TxMap want = {{kTx2, tx(kTx2, 6)}, {kTx3, tx(kTx3, 38)}};
  EXPECT_EQ(w->data().transparent.txs, want);
  EXPECT_EQ(read_file(path).transparent.txs, want);
}

TEST_F(ApplyTest, ANodeMoreThan20BlocksBehindTheTransparentHeightIsRefused) {
  struct Case {
    uint32_t wallet_height;
    bool refused;
  };
  for (const Case c : {Case{1021, true}, Case{1020, false}}) {
    auto& ts = w->data().transparent;
    ts.height = c.wallet_height;
    ts.txs = {{kTx1, tx(kTx1, 7)}};
    TransparentScan t = at(1000);  // lists nothing
    auto r = w->apply_sync(report(1000, t));
    const std::string name = std::to_string(c.wallet_height);
    if (c.refused) {
      ASSERT_FALSE(r) << name;
      EXPECT_EQ(r.error().kind, util::ErrorKind::NotSynced);
      EXPECT_NE(r.error().message().find("the node is at block 1000, more than 20 blocks behind this wallet "
                                         "(block 1021)"),
                std::string::npos)
          << r.error().message();
      EXPECT_EQ(w->data().transparent.height, 1021u);
      EXPECT_EQ(w->data().transparent.txs.size(), 1u);
      // The shielded part is still applied.
      EXPECT_EQ(w->data().sapling->tip->height, 1000u);
    } else {
      ASSERT_TRUE(r) << name << ": " << r.error().message();
      EXPECT_EQ(w->data().transparent.height, 1000u);
      EXPECT_TRUE(w->data().transparent.txs.empty());
    }
  }
}

struct MinedCase {
  const char* name;
  bool shielded_record;  // else the transparent map holds it
  uint32_t scan_tip;
  uint32_t transparent_height;
  std::optional<uint32_t> record_height;
  bool removed;
};

class MinedTest : public ApplyTest, public ::testing::WithParamInterface<MinedCase> {};

TEST_P(MinedTest, APendingTransactionIsRemovedOnceFinalAtTheSafeHeight) {
  const MinedCase& c = GetParam();
  w->data().pending = {pending(kTx1, 5000), pending(kTx2, 5000)};
  TransparentScan t = at(c.transparent_height);
  ScanReport r = report(1000, {}, c.scan_tip);
  if (c.shielded_record) {
    r.state.txs[kTx1] = tx(kTx1, c.record_height);
  } else {
    t.txids = {kTx1};
    t.txs = {tx(kTx1, c.record_height)};
  }
  r.transparent = t;
  apply_ok(std::move(r));
  std::vector<std::string> left;
  for (const auto& p : w->data().pending) left.push_back(p.txid);
  const std::vector<std::string> want =
      c.removed ? std::vector<std::string>{kTx2} : std::vector<std::string>{kTx1, kTx2};
  EXPECT_EQ(left, want);
  EXPECT_EQ(read_file(path).pending.size(), want.size());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MinedTest,
    ::testing::Values(MinedCase{"transparent_21_confirmations", false, 900, 900, 880, true},
                      MinedCase{"transparent_20_confirmations", false, 900, 900, 881, false},
                      MinedCase{"transparent_1_confirmation", false, 900, 900, 900, false},
                      MinedCase{"transparent_scan_tip_899", false, 899, 900, 880, false},
                      MinedCase{"transparent_height_899", false, 900, 899, 880, false},
                      MinedCase{"shielded_21_confirmations", true, 900, 900, 880, true},
                      MinedCase{"shielded_20_confirmations", true, 900, 900, 881, false},
                      MinedCase{"shielded_safe_899", true, 899, 900, 880, false},
                      MinedCase{"without_height", true, 900, 900, std::nullopt, false}),
    [](const auto& info) { return std::string(info.param.name); });

// A payment is given up only when no chain the node may still move to can
// mine it: 20 blocks past its expiry height at both the node's tip and the
// safe height. At that same point the exchange status turns "expired".
TEST_F(ApplyTest, APendingTransactionExpiredUnseenIsGivenUpOnlyBeyondTheReorganisationWindow) {
  struct Case {
    const char* name;
    uint32_t node_tip;
    uint32_t safe;  // scan tip and transparent height
    std::optional<std::set<std::string>> mempool;
    bool removed;
    uint32_t expiry = 950;
  };
  const Case cases[] = {
      {"both 20 blocks past the expiry", 970, 970, std::set<std::string>{}, true},
      {"both at the expiry: a reorganisation may still mine it", 950, 950, std::set<std::string>{}, false},
      {"both 19 blocks past", 969, 969, std::set<std::string>{}, false},
      {"node 19 blocks past", 969, 970, std::set<std::string>{}, false},
      {"safe height 19 blocks past", 970, 969, std::set<std::string>{}, false},
      // No block above its expiry height can hold it, whatever the mempool
      // says or fails to say.
      {"mempool not read, 20 blocks past", 970, 970, std::nullopt, true},
      {"mempool not read, 100 blocks past", 1050, 1050, std::nullopt, true},
      {"mempool not read, 19 blocks past", 969, 969, std::nullopt, false},
      {"still in a node's mempool", 990, 990, std::set<std::string>{kTx1}, true},
      // An expiry height of 0 (a damaged record) never expires.
      {"expiry 0", 990, 990, std::set<std::string>{}, false, 0},
      {"expiry 0, mempool not read", 990, 990, std::nullopt, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    w->data().pending = {pending(kTx1, c.expiry)};
    w->data().pending[0].to = "tmPayee";
    w->data().pending[0].amount = 1234;
    records::SendRecord send;
    send.request_id = "w-1";
    send.txid = kTx1;
    send.raw_hex = "00";
    send.expiry_height = c.expiry;
    w->data().exchange.sends = {{"w-1", send}};
    w->data().transparent.height = 0;
    ScanReport r = report(c.node_tip, at(c.safe), c.safe);
    r.mempool = c.mempool;
    if (!c.mempool) r.mempool_error = util::WalletError::rpc(-32601, "Method not found");
    apply_ok(std::move(r));
    EXPECT_EQ(w->data().pending.empty(), c.removed);
    EXPECT_EQ(read_file(path).pending.empty(), c.removed);
    EXPECT_EQ(exchange::withdrawal_status(*w, kTx1).status, c.removed ? "expired" : "pending");
    // The payment was not made: the user is told which, once.
    const std::vector<wallet::UnmadePayment> told = w->take_unmade_payments();
    if (c.removed)
      EXPECT_EQ(told, (std::vector<wallet::UnmadePayment>{
                          {kTx1, "tmPayee", 1234, false,
                           "it expired at block " + std::to_string(c.expiry) + " without being mined"}}));
    else
      EXPECT_TRUE(told.empty());
  }
  // A record of the exchange with no pending record left reads the same.
  w->data().pending.clear();
  w->data().exchange.sends["w-1"].expiry_height = 0;
  EXPECT_EQ(exchange::withdrawal_status(*w, kTx1).status, "pending");
}

// Past its expiry and the window, an unmined payment is given up only where
// the scan would have seen it mined: the scan starts at or below its window
// (from the block it was built for less 20; for a record signed before the
// scan knew ids, 60 below its expiry) and has known ids over it. A record
// signed before, whose window reaches below the block from which the scan
// has known ids, is judged as before: by the notes it spends, all held by
// the scan. Any other is held, and listed with the block a rescan must
// start at.
TEST_F(ApplyTest, APaymentPastItsExpiryIsGivenUpOnlyWhereTheScanSeesItsWholeWindow) {
  const std::string nf_a(64, 'a'), nf_b(64, 'b');
  struct Row {
    const char* name;
    uint32_t window_from;  // 0: signed before the scan knew ids (window 890)
    uint32_t start;        // where the scan starts
    uint32_t lookup_from;  // since when it has known ids
    std::vector<std::string> spends;
    std::vector<std::string> held;  // the nullifiers of the notes the scan holds
    bool given_up;
  };
  const Row rows[] = {
      {"with its window, the scan from there", 900, 900, 900, {}, {}, true},
      {"with its window, the scan from below", 900, 1, 1, {}, {}, true},
      {"with its window, the scan from above", 900, 901, 901, {}, {}, false},
      {"with its window, its notes not held", 900, 880, 880, {nf_a}, {}, true},
      {"earlier version, ids known over its window", 0, 800, 890, {nf_a}, {}, true},
      {"earlier version, ids known from above its window", 0, 800, 891, {nf_a}, {}, false},
      {"earlier version, ids known from above, its notes held", 0, 800, 891, {nf_a, nf_b}, {nf_b, nf_a}, true},
      {"earlier version, ids known from above, a note not held", 0, 800, 891, {nf_a, nf_b}, {nf_a}, false},
      {"earlier version, the scan from above, its note held", 0, 891, 891, {nf_a}, {nf_a}, true},
      {"earlier version, the scan from above, its note not held", 0, 891, 891, {nf_a}, {nf_b}, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    records::PendingTx p = pending(kTx1, 950);
    p.window_from = row.window_from;
    p.nullifiers = row.spends;
    w->data().pending = {p};
    w->data().exchange.sends = {
        {"w-1", records::SendRecord{.request_id = "w-1", .txid = kTx1, .expiry_height = 950, .raw_hex = "00",
                                    .window_from = row.window_from}}};
    w->data().sapling->start = row.start;
    w->data().sapling->lookup_from = row.lookup_from;
    ASSERT_TRUE(w->save());
    (void)w->take_unmade_payments();
    ScanReport r = report(970, at(970));
    for (const auto& nf : row.held) {
      records::NoteRec note;
      note.txid = kTx2;
      note.height = 900;
      note.nullifier = nf;
      r.state.tip->notes.push_back(note);
    }
    apply_ok(std::move(r));
    EXPECT_EQ(w->data().pending.empty(), row.given_up);
    EXPECT_EQ(w->take_unmade_payments().size(), row.given_up ? 1u : 0u);
    EXPECT_EQ(read_file(path).exchange.sends.at("w-1").expired, row.given_up);
    EXPECT_EQ(exchange::withdrawal_status(*w, kTx1).status, row.given_up ? "expired" : "pending");
    std::vector<wallet::HeldPayment> held;
    if (!row.given_up) held.push_back({kTx1, row.window_from ? row.window_from : 890});
    EXPECT_EQ(wallet::held_payments(w->data()), held);
  }
}

// A withdrawal as an older release saves it: that release keeps only
// the members it knows (not the window, lowest note, final block and the
// later ones).
records::SendRecord saved_by_older_release(const records::SendRecord& send) {
  static const std::set<std::string> known = {"request_id", "txid",       "payments",
                                              "shield",     "fee",        "expiry_height",
                                              "created",    "raw_hex",    "rejected",
                                              "scan_floor", "expired",    "scan_floor_provisional"};
  records::WalletData d = testsupport::seeded_data(kNet);
  d.exchange.sends[send.request_id] = send;
  util::SecretText text;
  EXPECT_TRUE(d.write_json(text));
  Json j = Json::parse(std::string(text.begin(), text.end()));
  for (auto& s : j.at("exchange").at("sends")) {
    Json kept = Json::object();
    for (const auto& [member, value] : s.items())
      if (known.contains(member)) kept[member] = value;
    s = std::move(kept);
  }
  auto back = records::WalletData::from_json_text(j.dump());
  EXPECT_TRUE(back) << back.error();
  return back ? back->exchange.sends.at(send.request_id) : records::SendRecord{};
}

// A withdrawal without a pending record that still reads "pending" past its
// expiry and the window (at the safe height), and that the scan cannot
// judge, is held like a pending payment: listed once, with its window as
// the block to rescan from. Among them the record of a final withdrawal
// that an older release saved without its final block and window.
TEST_F(ApplyTest, AWithdrawalWithoutAPendingRecordThatStaysPendingIsHeld) {
  enum class Saved { Now, ByOlderRelease };
  struct Row {
    const char* name;
    uint32_t expiry;
    uint32_t window_from;
    std::string raw_hex;
    uint32_t final_height = 0;
    bool expired = false;
    bool rejected = false;
    Saved saved = Saved::Now;
    std::optional<uint32_t> mined = std::nullopt;  // in the scan's records
    bool pending_record = false;                   // with its pending record, signed alike
    uint32_t transparent = 1000;                   // the transparent side's height
    uint32_t start = 900;                          // where the scan starts and has known ids from
    const char* status = "pending";
    bool told = false;  // the round tells the user it was not made
    std::optional<uint32_t> held = std::nullopt;
  };
  const Row rows[] = {
      {.name = "final, its record whole", .expiry = 950, .window_from = 880, .final_height = 930, .mined = 930,
       .status = "mined"},
      {.name = "final, saved by an older release", .expiry = 950, .window_from = 880, .final_height = 930,
       .saved = Saved::ByOlderRelease, .held = 890},
      {.name = "final, saved by an older release, its block replaced and its window scanned: given up, told",
       .expiry = 950, .window_from = 880, .final_height = 930, .saved = Saved::ByOlderRelease, .start = 890,
       .status = "expired", .told = true},
      {.name = "given up, saved by an older release: pending until a scan from its window judges it",
       .expiry = 950, .window_from = 880, .raw_hex = "00", .expired = true, .saved = Saved::ByOlderRelease,
       .status = "pending", .held = 890},
      {.name = "an earlier version's record, sent and unmined", .expiry = 950, .window_from = 0, .raw_hex = "00",
       .status = "expired"},
      {.name = "its window below the scan's start", .expiry = 950, .window_from = 895, .raw_hex = "00", .held = 895},
      {.name = "its window scanned: the round gives it up", .expiry = 950, .window_from = 905, .raw_hex = "00",
       .status = "expired"},
      {.name = "mined", .expiry = 950, .window_from = 895, .raw_hex = "00", .mined = 990, .status = "mined"},
      {.name = "refused by the node", .expiry = 950, .window_from = 895, .raw_hex = "00", .rejected = true,
       .status = "rejected"},
      {.name = "its expiry within the window of the tip", .expiry = 990, .window_from = 0},
      {.name = "its expiry within the window of the transparent side", .expiry = 965, .window_from = 895,
       .raw_hex = "00", .transparent = 980},
      {.name = "its expiry past at the transparent side too", .expiry = 960, .window_from = 895, .raw_hex = "00",
       .transparent = 980, .held = 895},
      {.name = "no expiry", .expiry = 0, .window_from = 0},
      {.name = "with its pending record, held", .expiry = 950, .window_from = 895, .raw_hex = "00",
       .pending_record = true, .held = 895},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    records::SendRecord send{.request_id = "w-1", .txid = kTx1, .expiry_height = row.expiry, .raw_hex = row.raw_hex,
                             .expired = row.expired, .window_from = row.window_from,
                             .final_height = row.final_height};
    if (row.rejected) send.rejected = "tx expiring soon";
    if (row.saved == Saved::ByOlderRelease) send = saved_by_older_release(send);
    w->data().exchange.sends = {{"w-1", send}};
    w->data().pending.clear();
    if (row.pending_record) {
      records::PendingTx p = pending(kTx1, row.expiry);
      p.window_from = row.window_from;
      w->data().pending = {p};
    }
    w->data().sapling->start = w->data().sapling->lookup_from = row.start;
    w->data().sapling->txs.clear();
    ScanReport r = report(1000, at(row.transparent));
    if (row.mined) r.state.txs[kTx1] = tx(kTx1, *row.mined);
    (void)w->take_unmade_payments();
    apply_ok(std::move(r));
    EXPECT_EQ(exchange::withdrawal_status(*w, kTx1).status, row.status);
    if (row.told) EXPECT_EQ(w->take_unmade_payments().size(), 1u);
    std::vector<wallet::HeldPayment> held;
    if (row.held) held.push_back({kTx1, *row.held});
    EXPECT_EQ(wallet::held_payments(w->data()), held);
  }
}

// Only a round whose shielded scan ran without an error, with no other
// error, gives a payment up; the node's mempool left unread changes nothing.
TEST_F(ApplyTest, ARoundWithAnErrorGivesNothingUp) {
  enum class Fault { None, ShieldedScan, Transparent, Mempool };
  struct Row {
    const char* name;
    Fault fault;
    bool given_up;
  };
  const Row rows[] = {
      {"no error", Fault::None, true},
      {"the shielded scan failed after reaching the tip", Fault::ShieldedScan, false},
      {"the transparent part failed", Fault::Transparent, false},
      {"the mempool was not read", Fault::Mempool, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    records::PendingTx p = pending(kTx1, 950);
    p.window_from = 900;
    w->data().pending = {p};
    // The safe height stands past the window whatever the round brings.
    w->data().transparent.height = 970;
    ASSERT_TRUE(w->save());
    (void)w->take_unmade_payments();
    ScanReport r = report(970, at(970));
    switch (row.fault) {
      case Fault::None:
        break;
      case Fault::ShieldedScan:
        r.shielded = util::WalletError::rpc(-8, "Block not available");
        break;
      case Fault::Transparent:
        r.transparent = util::WalletError::rpc(-5, "No information available");
        break;
      case Fault::Mempool:
        r.mempool_error = util::WalletError::rpc(-32601, "Method not found");
        break;
    }
    auto applied = w->apply_sync(std::move(r));
    EXPECT_EQ(applied.has_value(), row.fault == Fault::None || row.fault == Fault::Mempool);
    EXPECT_EQ(w->data().sapling->tip->height, 970u);
    EXPECT_EQ(w->data().pending.empty(), row.given_up);
    EXPECT_EQ(w->take_unmade_payments().size(), row.given_up ? 1u : 0u);
    EXPECT_EQ(read_file(path).pending.empty(), row.given_up);
  }
}

// A payment given up is reported with why; when the notes it spent lie below
// where the scan starts, the reason says so and which rescan shows them.
TEST_F(ApplyTest, TheReasonOfAPaymentGivenUpNamesNotesBelowTheScansStart) {
  struct Row {
    const char* name;
    uint32_t lowest_note;
    std::string tail;
  };
  const Row rows[] = {
      {"spends no note", 0, ""},
      {"its notes at the start", 880, ""},
      {"its notes below the start", 850,
       "; the notes it spent lie below block 880, where the scan starts: a rescan from block 850 shows them"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    records::PendingTx p = pending(kTx1, 950);
    p.to = "tmPayee";
    p.amount = 1234;
    p.window_from = 900;
    p.lowest_note = row.lowest_note;
    w->data().pending = {p};
    w->data().sapling->start = w->data().sapling->lookup_from = 880;
    (void)w->take_unmade_payments();
    apply_ok(report(970, at(970)));
    EXPECT_EQ(w->take_unmade_payments(),
              (std::vector<wallet::UnmadePayment>{
                  {kTx1, "tmPayee", 1234, false, "it expired at block 950 without being mined" + row.tail}}));
  }
}

// The round's outcome names a failed mempool question; a round that read
// the mempool names nothing.
TEST_F(ApplyTest, AFailedMempoolQuestionIsNamedInTheOutcome) {
  w->data().pending = {pending(kTx1, 950)};
  ScanReport r = report(960, at(960));
  r.mempool_error = util::WalletError::rpc(-32601, "Method not found");
  const SyncOutcome failed = apply_ok(std::move(r));
  ASSERT_TRUE(failed.mempool_error);
  EXPECT_NE(failed.mempool_error->find("Method not found"), std::string::npos) << *failed.mempool_error;
  EXPECT_TRUE(failed.caught_up);

  ScanReport read = report(960, at(960));
  read.mempool = std::set<std::string>{};
  EXPECT_FALSE(apply_ok(std::move(read)).mempool_error);
}

TEST_F(ApplyTest, AMinedTransactionShallowerThanFinalIsKeptPastItsExpiry) {
  // Mined at 945 with expiry 950, the node and the scan at 960: not in the
  // mempool because it is in a block, and a reorganisation may still undo
  // it.
  w->data().pending = {pending(kTx1, 950)};
  ScanReport r = report(960, at(960));
  r.state.txs[kTx1] = tx(kTx1, 945);
  r.mempool = std::set<std::string>{};
  apply_ok(std::move(r));
  ASSERT_EQ(w->data().pending.size(), 1u);
  EXPECT_TRUE(w->take_unmade_payments().empty());
}

TEST_F(ApplyTest, OnlyAFinalExchangeRecordShedsItsRawTransaction) {
  struct Case {
    const char* name;
    std::optional<uint32_t> mined_at;
    bool shed;
  };
  const Case cases[] = {
      {"21 confirmations", 980, true},
      {"20 confirmations", 981, false},
      {"not mined", std::nullopt, false},
  };
  for (const auto& c : cases) {
    w->data().pending.clear();
    records::SendRecord send;
    send.request_id = "w-1";
    send.txid = kTx3;
    send.fee = 10'000;
    send.expiry_height = 2000;
    send.created = 77;
    send.payments = {{"utest1payee", 15'000, "memo"}};
    send.raw_hex = "05000080aa";
    w->data().exchange.sends = {{"w-1", send}};
    ASSERT_TRUE(w->save());
    ScanReport r = report(1000, at(1000));
    if (c.mined_at) r.state.txs[kTx3] = tx(kTx3, *c.mined_at);
    apply_ok(std::move(r));
    records::SendRecord want = send;
    if (c.shed) {
      // Final: it keeps its block instead of its raw transaction.
      want.raw_hex.clear();
      want.final_height = *c.mined_at;
    }
    EXPECT_EQ(w->data().exchange.sends.at("w-1"), want) << c.name;
    EXPECT_EQ(read_file(path).exchange.sends.at("w-1"), want) << c.name;
  }
}

TEST_F(ApplyTest, ASecondIdenticalReportWritesNoFile) {
  const std::string mine = w->next_transparent_address(0)->second;
  ASSERT_TRUE(w->save());
  w->data().pending = {pending(kTx4, 5000)};
  auto make = [&] {
    TransparentScan t = at(70);
    t.txids = {kTx1};
    t.txs = {tx(kTx1, 60, true)};
    t.utxos = {records::NodeUtxo{mine, kTx1, 0, script_hex(mine), 625000000, 60}};
    ScanReport r = report(70, t);
    r.state.txs[kTx2] = tx(kTx2, 65);
    r.mempool = std::set<std::string>{kTx4};
    return r;
  };
  const std::string before = file_bytes(path);
  SyncOutcome first = apply_ok(make());
  EXPECT_TRUE(first.caught_up);
  const std::string after_first = file_bytes(path);
  ASSERT_NE(after_first, before);  // each save seals afresh
  const auto state = w->data();

  SyncOutcome second = apply_ok(make());
  EXPECT_EQ(second, first);
  EXPECT_EQ(file_bytes(path), after_first);
  EXPECT_EQ(w->data(), state);
}

}  // namespace
