// Broadcasting a signed transaction and settling its pending record by the
// node's answer, against a loopback node scripted for each answer.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>

#include "payments/fixture.hpp"
#include "storage/atomic_write.hpp"
#include "support/wallet_support.hpp"
#include "testnode/test_node.hpp"
#include "tx/transaction.hpp"
#include "tx/transparent_plan.hpp"
#include "util/hex.hpp"

namespace {

using namespace paytest;
using testnode::HttpAnswer;
using testnode::Json;

// Each test starts from a Testnet wallet at tip 100 that talks to a loopback test node in own-node
// mode. The wallet holds two 100,000-zat outputs at its first external address. One 50,000-zat
// payment is already signed, so a saved pending record with empty raw hex exists and one of the
// two coins is held by it.
class Broadcast : public ::testing::Test {
 protected:
  void SetUp() override {
    // The node must be started before its URL is copied into the wallet's RPC settings below.
    node.start();
    o = fresh(Network::Testnet, 100);
    (*o)->data().rpc.url = node.url();
    (*o)->data().rpc.mode = records::NodeMode::OwnNode;
    // The wallet's first external address owns both stored outputs. The coins sit at height 95,
    // below the tip of 100.
    const std::string own = (*o)->transparent_addresses().at(0);
    (*o)->data().transparent.utxos = {stored(tid('1'), 0, 100'000, own, 95),
                                      stored(tid('2'), 1, 100'000, own, 95)};
    // This signing produces the pending record that most tests below inspect or replace. It also
    // holds one coin, which the Unsent tests check by counting spendable outputs.
    signed_tx = sign(50'000);
  }

  // Previews and signs a payment to a foreign address (a pending record with
  // empty raw hex, saved).
  wallet::SignedTx sign(uint64_t amount) {
    // Pays the foreign transparent payee. Sapling and Orchard play no part in these tests.
    const Payees p = payees_of(**o);
    // The plan draws on whatever is spendable now. In the row test, clearing the pending records
    // before each call lets a new signing plan from the outputs again.
    auto plan = tx::plan_transparent_payment((*o)->spendable_utxos(), amount);
    EXPECT_TRUE(plan) << outcome(plan);
    auto preview = (*o)->preview_transparent_plan(p.transparent, *address::decode_transparent(Network::Testnet,
                                                                                              p.transparent),
                                                  std::move(*plan), false);
    // EXPECT rather than ASSERT, since gtest's fatal assertions cannot be used in a function that
    // returns a value.
    EXPECT_TRUE(preview) << outcome(preview);
    // Signing takes the stored preview entry and records the payment as pending before the signed
    // transaction is returned.
    auto s = (*o)->sign_preview(*preview);
    EXPECT_TRUE(s) << outcome(s);
    return *s;
  }

  std::vector<records::PendingTx> stored_pending() const {
    // Reads the saved file rather than memory. An unreadable file reads as no records, so a test
    // that compares this with memory also checks that the file exists.
    auto d = testsupport::read_wallet_data((*o)->path());
    return d ? d->pending : std::vector<records::PendingTx>{};
  }

  // Scripted per test through `on`, `set_result`, `set_error` and `set_http_always`; it also keeps
  // the requests it received.
  testnode::TestNode node;
  std::unique_ptr<Opened> o;
  // The payment signed in SetUp, whose pending record still lacks raw hex.
  wallet::SignedTx signed_tx;
};

// broadcast_signed must write the raw hex into the pending record and save it before the node is
// asked. The scripted handler reads the file during the call to prove this order.
TEST_F(Broadcast, TheRawTransactionIsSavedBeforeTheNodeSeesIt) {
  ASSERT_EQ(stored_pending().at(0).raw_hex, "");
  // Set inside the handler, during the broadcast call, and read once that call has returned.
  std::atomic<bool> saved_first{false};
  const auto path = (*o)->path();
  // Copied out so the handler compares against fixed values rather than the fixture's object.
  const std::string raw = signed_tx.raw_hex, txid = signed_tx.txid;
  node.on("sendrawtransaction", [&, path](const Json& params) -> testnode::CallResult {
    // The node must receive exactly one parameter, the raw transaction hex.
    EXPECT_EQ(params, Json::array({raw}));
    auto d = testsupport::read_wallet_data(path);
    saved_first = d && d->pending.size() == 1 && d->pending[0].raw_hex == raw;
    // Answering with the expected txid makes the broadcast a success.
    return Json(txid);
  });
  auto got = (*o)->broadcast_signed(signed_tx);
  ASSERT_TRUE(got) << outcome(got);
  EXPECT_TRUE(saved_first);
  EXPECT_EQ(got->txid, signed_tx.txid);
  EXPECT_EQ(got->preview, signed_tx.preview);
  ASSERT_EQ((*o)->data().pending.size(), 1u);
  EXPECT_EQ((*o)->data().pending[0].raw_hex, signed_tx.raw_hex);
  // After the broadcast, memory and the saved file hold the same record.
  EXPECT_EQ(stored_pending(), (*o)->data().pending);
}

// Table-driven test. For each scripted answer it gives the expected outcome prefix and whether the
// pending record survives. Only an outright rejection drops the record. Other failures leave it
// for a later attempt.
TEST_F(Broadcast, TheNodesAnswerDecidesWhetherThePendingRecordStays) {
  // A well-formed txid that is not the one signed, so the node's answer contradicts the
  // transaction.
  const std::string other_txid(64, 'f');
  struct Row {
    const char* name;
    std::function<void(testnode::TestNode&, const std::string& txid)> script;
    std::string want;  // the outcome starts with this; "ok" for success
    bool kept;
  };
  const Row rows[] = {
      {"accepted", [](testnode::TestNode& n, const std::string& txid) { n.set_result("sendrawtransaction", txid); },
       "ok", true},
      {"already in the mempool",
       [](testnode::TestNode& n, const std::string&) {
         // Code -27, already in the mempool, counts as success: the transaction is out there.
         n.set_error("sendrawtransaction", -27, "transaction already exists in mempool");
       },
       "ok", true},
      {"rejected",
       [](testnode::TestNode& n, const std::string&) {
         // Code -26 is the only answer here that removes the record, which frees its inputs.
         n.set_error("sendrawtransaction", -26, "bad-txns-inputs-spent");
       },
       "Rpc: node RPC error -26: bad-txns-inputs-spent", false},
      {"another txid",
       [&](testnode::TestNode& n, const std::string&) { n.set_result("sendrawtransaction", other_txid); },
       "Internal: internal error: node returned txid " + other_txid + ", expected ", true},
      {"not a txid", [](testnode::TestNode& n, const std::string&) { n.set_result("sendrawtransaction", 7); },
       "Internal: internal error: bad sendrawtransaction", true},
      {"connection closed",
       [](testnode::TestNode& n, const std::string&) { n.set_http_always(HttpAnswer{.close = true}); },
       "NodeUnreachable: ", true},
  };
  for (const auto& row : rows) {
    // Resets the scripts and the connection-closing override, so one row's answer cannot leak into
    // the next.
    node.clear_scripts();
    node.set_http_always(std::nullopt);
    (*o)->data().pending.clear();
    // A new signing for every row, since each preview entry can be confirmed only once.
    const wallet::SignedTx s = sign(50'000);
    row.script(node, s.txid);
    const auto got = (*o)->broadcast_signed(s);
    const std::string text = outcome(got);
    EXPECT_TRUE(text.starts_with(row.want)) << row.name << ": " << text;
    if (got) {
      EXPECT_EQ(got->txid, s.txid) << row.name;
    }
    // In memory and in the file alike.
    for (const auto& pending : {(*o)->data().pending, stored_pending()}) {
      if (row.kept) {
        ASSERT_EQ(pending.size(), 1u) << row.name;
        EXPECT_EQ(pending[0].txid, s.txid) << row.name;
        EXPECT_EQ(pending[0].raw_hex, s.raw_hex) << row.name;
      } else {
        EXPECT_TRUE(pending.empty()) << row.name;
      }
    }
  }
}

// Calls record_broadcast directly with a rejection. Every record carrying the signed txid goes,
// here two copies. Unrelated records keep their relative order.
TEST_F(Broadcast, ARejectionRemovesEveryRecordOfThatTransactionAndKeepsTheOthersInOrder) {
  records::PendingTx a, b;
  a.txid = tid('a');
  b.txid = tid('b');
  auto& pending = (*o)->data().pending;
  // The record from SetUp, whose txid is the one being rejected.
  const records::PendingTx mine = pending.at(0);
  pending = {a, mine, b, mine};
  ASSERT_TRUE((*o)->record_broadcast(signed_tx, util::fail(util::WalletError::rpc(-26, "bad"))));
  EXPECT_EQ((*o)->data().pending, (std::vector<records::PendingTx>{a, b}));
  EXPECT_EQ(stored_pending(), (std::vector<records::PendingTx>{a, b}));
}

// For success, an unreachable node and an internal error alike, only the first matching record
// whose raw hex is still empty gets the signed raw hex. A record already holding "00" keeps it,
// and the later empty duplicate stays empty.
TEST_F(Broadcast, AnyOtherOutcomeFillsTheFirstRecordStillWithoutRawHex) {
  auto& pending = (*o)->data().pending;
  records::PendingTx filled = pending.at(0);
  filled.raw_hex = "00";
  records::PendingTx empty = pending.at(0);
  pending = {filled, empty, empty};
  const util::Result<std::string> outcomes[] = {
      util::Result<std::string>(signed_tx.txid),
      util::fail(util::WalletError::node_unreachable("gone")),
      util::fail(util::WalletError::internal("node returned txid x, expected y")),
  };
  for (const auto& outcome_row : outcomes) {
    // The list is rebuilt for each outcome, so every case starts from the same three records.
    pending = {filled, empty, empty};
    ASSERT_TRUE((*o)->record_broadcast(signed_tx, outcome_row));
    records::PendingTx now_filled = empty;
    now_filled.raw_hex = signed_tx.raw_hex;
    EXPECT_EQ((*o)->data().pending, (std::vector<records::PendingTx>{filled, now_filled, empty}));
    EXPECT_EQ(stored_pending(), (*o)->data().pending);
  }
}

// confirm_preview both signs and broadcasts. The resulting pending record carries the raw hex the
// node received.
TEST_F(Broadcast, ConfirmPreviewSignsAndSendsInOneCall) {
  const Payees p = payees_of(**o);
  (*o)->data().pending.clear();
  auto plan = tx::plan_transparent_payment((*o)->spendable_utxos(), 20'000);
  ASSERT_TRUE(plan);
  auto preview = (*o)->preview_transparent_plan(
      p.transparent, *address::decode_transparent(Network::Testnet, p.transparent), std::move(*plan), false);
  ASSERT_TRUE(preview);
  std::string sent;
  node.on("sendrawtransaction", [&](const Json& params) -> testnode::CallResult {
    sent = params[0].get<std::string>();
    // The handler computes the txid from the raw bytes it was sent, so its answer always matches
    // what the wallet expects.
    auto t = tx::parse_transaction(*util::from_hex(sent));
    // Txids are shown byte-reversed, which is the form the wallet compares against.
    return Json(t->txid.reversed_hex());
  });
  auto got = (*o)->confirm_preview(*preview);
  ASSERT_TRUE(got) << outcome(got);
  EXPECT_EQ(got->preview, *preview);
  ASSERT_EQ((*o)->data().pending.size(), 1u);
  EXPECT_EQ((*o)->data().pending[0].txid, got->txid);
  EXPECT_EQ((*o)->data().pending[0].raw_hex, sent);

  // The same preview again: its entry is gone.
  EXPECT_EQ(outcome((*o)->confirm_preview(*preview)),
            "PreviewStale: preview is stale: unknown preview id; preview again");
}

// ---- Payments whose raw transaction never reached the file ----------------

namespace fs = std::filesystem;

// Makes the wallet's saves fail in order to test what happens to a payment whose raw transaction
// was never written to the file.
class Unsent : public Broadcast {
 protected:
  // Removes the blocking folder even when a test stops early on a failed ASSERT.
  void TearDown() override { allow_saves(); }

  // A folder where the atomic writer puts its temporary file: every save
  // fails until allow_saves, and the file keeps what it had.
  void block_saves() const { fs::create_directories(blocker()); }
  // The error code form is used, so removing a folder that is absent does not throw.
  void allow_saves() const {
    std::error_code ec;
    fs::remove_all(blocker(), ec);
  }
  fs::path blocker() const { return storage::temp_path_for((*o)->path()); }

  // Counts requests to the node that name sendrawtransaction. Zero proves the transaction never
  // left the wallet.
  size_t broadcasts() const {
    size_t n = 0;
    for (const auto& r : node.requests())
      if (r.body.find("\"sendrawtransaction\"") != std::string::npos) ++n;
    return n;
  }

  wallet::UnmadePayment never_sent(const wallet::SignedTx& s) const {
    // The notice expected for a signed payment that was never sent. It carries the txid, payee and
    // amount from the signed preview, and its never_sent flag is set.
    return {s.txid, s.preview.to, s.preview.amount, true, ""};
  }

  // Drops the wallet (its process has ended) and opens its file again.
  void reopen() {
    // The path must be taken before the wallet is dropped, because it is read through the wallet.
    const fs::path path = (*o)->path();
    // The old wallet is released before the same file is opened again.
    o->w.reset();
    auto w = wallet::Wallet::open(path, testsupport::kTestPassphrase);
    ASSERT_TRUE(w) << outcome(w);
    o->w.emplace(std::move(*w));
  }
};

// When the raw hex cannot be saved, the broadcast fails with Io before any request reaches the
// node. The pending record is dropped from memory so its coin can be spent again, and the user is
// told exactly once.
TEST_F(Unsent, ARawHexSaveThatFailsReleasesThePaymentAtOnce) {
  ASSERT_EQ((*o)->spendable_utxos().size(), 1u) << "the signed payment holds one coin";
  (void)(*o)->take_unmade_payments();
  block_saves();
  const auto got = (*o)->broadcast_signed(signed_tx);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, util::ErrorKind::Io) << outcome(got);
  EXPECT_EQ(broadcasts(), 0u);
  // Nothing can send it: its coin is spendable again, and the user is told.
  EXPECT_TRUE((*o)->data().pending.empty());
  EXPECT_EQ((*o)->spendable_utxos().size(), 2u);
  EXPECT_EQ((*o)->take_unmade_payments(), std::vector<wallet::UnmadePayment>{never_sent(signed_tx)});
  EXPECT_TRUE((*o)->take_unmade_payments().empty()) << "told once";

  // The file still names the coin; the next open lets it go for good.
  allow_saves();
  // The save failed, so the file still holds the record from SetUp with empty raw hex.
  ASSERT_EQ(stored_pending().size(), 1u);
  EXPECT_EQ(stored_pending()[0].raw_hex, "");
  // On opening, a record that has no raw hex cannot be sent any more, so it is removed from the
  // file as well.
  reopen();
  EXPECT_TRUE((*o)->data().pending.empty());
  EXPECT_TRUE(stored_pending().empty());
}

TEST_F(Unsent, ASigningWhoseSaveFailsLeavesNoRecordBehind) {
  (*o)->data().pending.clear();
  // The file now has no pending record, so a signing whose save fails must leave none behind.
  ASSERT_TRUE((*o)->save());
  // One whole coin less the fee: no change, so the record's is the only
  // save of the signing.
  const Payees p = payees_of(**o);
  // 90,000 plus the 10,000 fee uses up one whole 100,000 coin. There is no change, so no change
  // address is derived and saved.
  auto plan = tx::plan_transparent_payment((*o)->spendable_utxos(), 90'000);
  ASSERT_TRUE(plan) << outcome(plan);
  auto preview = (*o)->preview_transparent_plan(
      p.transparent, *address::decode_transparent(Network::Testnet, p.transparent), std::move(*plan), false);
  ASSERT_TRUE(preview) << outcome(preview);
  ASSERT_FALSE(preview->change_to);
  block_saves();
  const auto s = (*o)->sign_preview(*preview);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().kind, util::ErrorKind::Io) << outcome(s);
  EXPECT_TRUE((*o)->data().pending.empty());
  EXPECT_EQ((*o)->spendable_utxos().size(), 2u);
  // A failed signing is reported as a never-sent payment with its amount and payee.
  const auto told = (*o)->take_unmade_payments();
  ASSERT_EQ(told.size(), 1u);
  EXPECT_TRUE(told[0].never_sent);
  EXPECT_EQ(told[0].amount, 90'000u);
  EXPECT_EQ(told[0].to, p.transparent);
}

TEST_F(Unsent, OpeningReleasesOnlyWhatNothingCanSendAnyMore) {
  // The record from SetUp. Nothing can send it: it has no raw hex, no mined transaction and no
  // exchange send record.
  const records::PendingTx signed_record = (*o)->data().pending.at(0);  // raw hex still empty
  records::PendingTx with_raw = signed_record;
  // Each record gets its own txid and input, so releasing one cannot free another's coin.
  with_raw.txid = tid('b');
  with_raw.inputs = {tid('b') + ":0"};
  // Holds raw hex, so it can still be sent and is kept.
  with_raw.raw_hex = "0badc0de";
  records::PendingTx mined = signed_record;
  mined.txid = tid('c');
  mined.inputs = {tid('c') + ":0"};
  // Empty raw hex, but an exchange send record with the same txid holds raw hex. On opening, that
  // hex is copied into the pending record, which is kept.
  records::PendingTx exchange_held = signed_record;
  exchange_held.txid = tid('d');
  exchange_held.inputs = {tid('d') + ":0"};
  records::SendRecord send;
  send.request_id = "w-1";
  send.txid = exchange_held.txid;
  send.raw_hex = "0decaf";
  // A final withdrawal has shed its raw transaction: that says nothing of
  // any pending record.
  records::SendRecord final_send = send;
  final_send.request_id = "w-0";
  final_send.txid = tid('e');
  final_send.raw_hex = "";

  auto& d = (*o)->data();
  d.pending = {signed_record, with_raw, mined, exchange_held};
  d.exchange.sends = {{"w-0", final_send}, {"w-1", send}};
  // The wallet has this txid at height 99, so the record is kept although it has no raw hex.
  d.sapling->txs[mined.txid] = records::TxInfo{.txid = mined.txid, .height = 99};
  ASSERT_TRUE((*o)->save());
  reopen();

  records::PendingTx filled = exchange_held;
  filled.raw_hex = send.raw_hex;
  // Of the four records, only the one from SetUp is released, and the other three keep their
  // order.
  const std::vector<records::PendingTx> want{with_raw, mined, filled};
  EXPECT_EQ((*o)->data().pending, want);
  EXPECT_EQ(stored_pending(), want);
  EXPECT_EQ((*o)->take_unmade_payments(), std::vector<wallet::UnmadePayment>{never_sent(signed_tx)});
  EXPECT_EQ((*o)->spendable_utxos().size(), 2u) << "the released coin is spendable again";

  // Nothing left to release: the next open tells nothing.
  reopen();
  EXPECT_EQ((*o)->data().pending, want);
  EXPECT_TRUE((*o)->take_unmade_payments().empty());
}

}  // namespace
