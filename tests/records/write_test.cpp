// The exact texts the writer produces: member order, leave-out rules,
// escapes and number forms.
#include <gtest/gtest.h>

#include "support.hpp"

using namespace records;

namespace {

// A note with every member set except the spent ones, which the expected text shows as null; an
// empty nullifier is still written as "".
NoteRec sample_note() {
  NoteRec n;
  n.txid = "aa";
  n.output_index = 1;
  n.height = 7;
  n.value = 5000;
  n.internal = true;
  n.recipient = "r";
  n.rseed = "s";
  n.nullifier = "";
  n.memo = "f6";
  n.witness = "w";
  return n;
}

// One exact text per record type. The optional members split two ways: some are always written, as
// null when unset (cookie_path, an imported key's label, a payment's memo, a transaction's height
// and time), and others are left out entirely (a book entry's label, a send's shield, rejected,
// scan_floor, expired and window members, a pending send's window).
TEST(RecordWrite, ExactTextsOfEachRecord) {
  RpcConfig rpc{.url = "http://127.0.0.1:18732", .cookie_path = std::nullopt, .timeout_secs = 30,
                .mode = NodeMode::Custom};

  ImportedKey key;
  key.secret_hex = util::secret_text("ab");
  key.address = "qm1";

  PendingTx p;
  p.txid = "t";
  p.inputs = {"x:0", "y:3"};
  p.to = "qs1";
  p.amount = 1;
  p.fee = 2;
  p.change = 3;
  p.change_address = "qm2";
  p.expiry_height = 4;
  p.created = 5;
  p.spent_note_txids = {"u", "v"};

  WatchOnlyData wo;
  wo.viewing_key = util::secret_text("quview1x");
  wo.encoding = "ufvk";
  wo.imported = 9;

  StoredUtxo u;
  u.address = "qm1";
  u.txid = "t";
  u.outputIndex = 2;
  u.script = "76a9";
  u.satoshis = 100;
  u.height = 11;
  u.coinbase = true;

  TxInfo tx;
  tx.txid = "t";
  tx.coinbase = false;
  // UINT32_MAX as an input index, written as its full decimal value.
  tx.inputs = {{"p", 4294967295u}};
  // An output pairs a value with an optional address, which is written as null when absent.
  tx.outputs = {{10, "qm1"}, {20, std::nullopt}};
  tx.sapling_spends = 1;
  // A negative balance is written with its sign.
  tx.sapling_value_balance = -5;
  tx.sent_to = {{"qs1", 7}};

  ScanPoint sp;
  sp.height = 3;
  sp.block_hash = "h";
  sp.tree = "00";
  sp.notes = {sample_note()};

  OrchardNoteRec on;
  on.txid = "o";
  on.spent_in = "s";
  on.spent_height = 8;

  // No label, so the written text has no "label" member at all, unlike an ImportedKey, whose label
  // is written as null.
  BookEntry be{.index = 2, .kind = AddressKind::Unified, .address = "qu1", .label = std::nullopt,
               .created = 100, .created_height = 50};
  BookEntry labelled = be;
  labelled.kind = AddressKind::Sapling;
  labelled.label = "hot";

  SendRecord sr;
  sr.request_id = "r1";
  sr.txid = "t";
  sr.payments = {Payment{.to = "qu1", .amount = 5, .memo = std::nullopt}};
  sr.fee = 10;
  sr.expiry_height = 60;
  sr.created = 70;
  sr.raw_hex = "05";
  // "shield" goes right after "payments" and "rejected" after "raw_hex"; the emptied payments list
  // is still written as [].
  SendRecord shield = sr;
  shield.shield = true;
  shield.rejected = "bad-txns";
  shield.payments.clear();
  // "scan_floor" and "expired" come after "raw_hex", and only when set.
  SendRecord given_up = sr;
  given_up.scan_floor = 41;
  given_up.expired = true;
  // Signed with its window kept, final, and found mined after it had read
  // "expired".
  SendRecord final_send = sr;
  // An emptied raw_hex is still written, as "".
  final_send.raw_hex.clear();
  final_send.window_from = 40;
  final_send.lowest_note = 35;
  final_send.final_height = 61;
  final_send.mined_after_expired = true;
  // The window members follow scan_floor and appear only when set.
  PendingTx windowed = p;
  windowed.window_from = 80;
  windowed.lowest_note = 12;

  struct Case {
    std::string got;
    std::string want;
  };
  // RpcConfig is written through a JsonWriter into a SecretText buffer rather than with
  // to_json_text, the same path reread uses for this type.
  util::SecretText rpc_buf;
  JsonWriter rpc_w(rpc_buf);
  ASSERT_TRUE(rpc.write_json(rpc_w));
  const Case cases[] = {
      {std::string(rpc_buf.begin(), rpc_buf.end()),
       R"({"url":"http://127.0.0.1:18732","cookie_path":null,"timeout_secs":30,"mode":"Custom"})"},
      {to_json_text(key), R"({"secret_hex":"ab","address":"qm1","label":null})"},
      {to_json_text(p),
       R"({"txid":"t","inputs":["x:0","y:3"],"to":"qs1","amount":1,"fee":2,"change":3,"change_address":"qm2","expiry_height":4,"created":5,"nullifiers":[],"shielded_change":0,"orchard_change":0,"raw_hex":"","spent_note_txids":["u","v"],"scan_floor":0})"},
      {to_json_text(wo), R"({"viewing_key":"quview1x","encoding":"ufvk","imported":9})"},
      {to_json_text(u),
       R"({"address":"qm1","txid":"t","outputIndex":2,"script":"76a9","satoshis":100,"height":11,"coinbase":true})"},
      {to_json_text(tx),
       R"({"txid":"t","height":null,"time":null,"coinbase":false,"inputs":[["p",4294967295]],"outputs":[[10,"qm1"],[20,null]],"sapling_spends":1,"sapling_value_balance":-5,"sent_to":[["qs1",7]],"orchard_actions":0,"orchard_value_balance":0})"},
      {to_json_text(sp),
       R"({"height":3,"block_hash":"h","tree":"00","notes":[{"txid":"aa","output_index":1,"height":7,"value":5000,"internal":true,"recipient":"r","rseed":"s","nullifier":"","memo":"f6","witness":"w","spent_in":null,"spent_height":null}],"orchard_tree":"","orchard_notes":[]})"},
      {to_json_text(on),
       R"({"txid":"o","action_index":0,"height":0,"value":0,"internal":false,"recipient":"","rho":"","rseed":"","nullifier":"","memo":"","witness":"","spent_in":"s","spent_height":8})"},
      {to_json_text(be),
       R"({"index":2,"kind":"unified","address":"qu1","created":100,"created_height":50})"},
      {to_json_text(labelled),
       R"({"index":2,"kind":"sapling","address":"qu1","label":"hot","created":100,"created_height":50})"},
      {to_json_text(sr),
       R"({"request_id":"r1","txid":"t","payments":[{"to":"qu1","amount":5,"memo":null}],"fee":10,"expiry_height":60,"created":70,"raw_hex":"05"})"},
      {to_json_text(shield),
       R"({"request_id":"r1","txid":"t","payments":[],"shield":true,"fee":10,"expiry_height":60,"created":70,"raw_hex":"05","rejected":"bad-txns"})"},
      {to_json_text(given_up),
       R"({"request_id":"r1","txid":"t","payments":[{"to":"qu1","amount":5,"memo":null}],"fee":10,"expiry_height":60,"created":70,"raw_hex":"05","scan_floor":41,"expired":true})"},
      {to_json_text(final_send),
       R"({"request_id":"r1","txid":"t","payments":[{"to":"qu1","amount":5,"memo":null}],"fee":10,"expiry_height":60,"created":70,"raw_hex":"","window_from":40,"lowest_note":35,"final_height":61,"mined_after_expired":true})"},
      {to_json_text(windowed),
       R"({"txid":"t","inputs":["x:0","y:3"],"to":"qs1","amount":1,"fee":2,"change":3,"change_address":"qm2","expiry_height":4,"created":5,"nullifiers":[],"shielded_change":0,"orchard_change":0,"raw_hex":"","spent_note_txids":["u","v"],"scan_floor":0,"window_from":80,"lowest_note":12})"},
  };
  // Each text must match byte for byte, so any change to member order, spacing or a leave-out rule
  // fails here.
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

// Unset optionals in SaplingState are written as null, while txs and note_blocks are written in
// key order.
TEST(RecordWrite, SaplingStateOrdersMapsAndWritesNulls) {
  SaplingState s;
  s.birthday = 5;
  s.next_diversifier = 0;
  s.note_blocks[10] = "b10";
  s.note_blocks[9] = "b9";
  s.txs["bb"].txid = "bb";
  s.txs["aa"].txid = "aa";
  std::string out = to_json_text(s);
  EXPECT_TRUE(out.starts_with(
      R"({"birthday":5,"next_diversifier":0,"current_diversifier":null,"tip":null,"history":[],"txs":{)"))
      << out;
  // Integer keys are sorted by number: 9 comes before 10, although the text "10" sorts before "9".
  EXPECT_NE(out.find(R"("note_blocks":{"9":"b9","10":"b10"}})"), std::string::npos) << out;
  // Inserted "bb" first, yet "aa" is written first.
  EXPECT_LT(out.find(R"("aa":{"txid":"aa")"), out.find(R"("bb":{"txid":"bb")"));

  // Where the scan starts, since when it knows the wallet's payments by id
  // and its highest tip: after the maps, each only when set.
  s.txs.clear();
  // With the maps empty, start, lookup_from and high_tip follow them, and only the ones that are
  // set are written.
  s.note_blocks.clear();
  s.start = 30;
  s.high_tip = 61;
  EXPECT_EQ(to_json_text(s),
            R"({"birthday":5,"next_diversifier":0,"current_diversifier":null,"tip":null,"history":[],"txs":{},"note_blocks":{},"start":30,"high_tip":61})");
  s.lookup_from = 45;
  // lookup_from lands between start and high_tip, although it was set last: the written order does
  // not depend on the order of setting.
  EXPECT_EQ(to_json_text(s),
            R"({"birthday":5,"next_diversifier":0,"current_diversifier":null,"tip":null,"history":[],"txs":{},"note_blocks":{},"start":30,"lookup_from":45,"high_tip":61})");
}

TEST(RecordWrite, TextEscapes) {
  Payment p;
  p.to = std::string("q\"b\\t\tn\nr\rf\fb\b\x01\x1f/\x7f") + "\xc3\xa9";
  std::string out = to_json_text(p);
  EXPECT_EQ(out, "{\"to\":\"q\\\"b\\\\t\\tn\\nr\\rf\\fb\\b\\u0001\\u001f/\x7f\xc3\xa9\",\"amount\":0,\"memo\":null}");
  // And back.
  auto back = parse_text<Payment>(out);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->to, p.to);
}

// u128 values are written in decimal and read back exactly, up to 2^128 - 1 =
// 340282366920938463463374607431768211455.
TEST(RecordWrite, U128Extremes) {
  const u128 max = ~static_cast<u128>(0);
  const u128 div_max = (static_cast<u128>(1) << 88) - 1;
  struct Case {
    u128 v;
    const char* digits;
  } cases[] = {{0, "0"},
               {div_max, "309485009821345068724781055"},
               {max, "340282366920938463463374607431768211455"}};
  for (const auto& c : cases) {
    SaplingState s;
    s.next_diversifier = c.v;
    s.current_diversifier = c.v;
    std::string out = to_json_text(s);
    // The trailing comma checks that current_diversifier comes right after next_diversifier and
    // that another member follows it.
    std::string want = std::string("\"next_diversifier\":") + c.digits + ",\"current_diversifier\":" + c.digits + ",";
    EXPECT_NE(out.find(want), std::string::npos) << out;
    auto back = parse_text<SaplingState>(out);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(back->next_diversifier, c.v);
    EXPECT_EQ(back->current_diversifier, c.v);
    // Writing the value that was read back gives the same text again.
    EXPECT_EQ(to_json_text(*back), out);
  }
}

// The limits of each integer width are written in full decimal and read back equal; INT64_MIN
// needs its own case, since it has no positive counterpart.
TEST(RecordWrite, SignedAndUnsignedExtremes) {
  TxInfo t;
  t.txid = "x";
  t.time = INT64_MIN;
  t.height = UINT32_MAX;
  t.sapling_value_balance = INT64_MIN;
  t.orchard_value_balance = INT64_MAX;
  t.outputs = {{UINT64_MAX, std::nullopt}};
  std::string out = to_json_text(t);
  EXPECT_NE(out.find(R"("height":4294967295,"time":-9223372036854775808)"), std::string::npos);
  EXPECT_NE(out.find(R"("sapling_value_balance":-9223372036854775808)"), std::string::npos);
  EXPECT_NE(out.find(R"("orchard_value_balance":9223372036854775807)"), std::string::npos);
  // An output value of UINT64_MAX with a null address.
  EXPECT_NE(out.find(R"([[18446744073709551615,null]])"), std::string::npos);
  auto back = parse_text<TxInfo>(out);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, t);
}

}  // namespace

// The verdict blocks, withdrawals and locked coins of a send, the recent
// block hashes of a scan, a transparent record's deep mark and the chain
// watch: each written only when set, and read back as written.
TEST(RecordWrite, ReorganisationMembersOnlyWhenSet) {
  // A send carrying only its ids writes none of the reorganisation members.
  SendRecord send;
  send.request_id = "r";
  send.txid = "t";
  const std::string bare = to_json_text(send);
  // The "withdrawn_" prefix catches every withdrawn member at once.
  for (const char* name : {"verdict_hash", "verdict_checked", "withdrawn_", "spent_inputs", "spent_nullifiers"})
    EXPECT_EQ(bare.find(name), std::string::npos) << name;
  send.verdict_hash = "h1";
  send.verdict_checked = true;
  send.withdrawn_height = 104;
  send.withdrawn_hash = "h0";
  send.withdrawn_expired = true;
  send.withdrawn_rejected = "refused";
  send.spent_inputs = {"aa:1"};
  send.spent_nullifiers = {"n1", "n2"};
  const std::string full = to_json_text(send);
  // Once set, these members are written last, in this order, and the record then closes.
  EXPECT_NE(full.find(R"("verdict_hash":"h1","verdict_checked":true,"withdrawn_height":104,"withdrawn_hash":"h0",)"
                      R"("withdrawn_expired":true,"withdrawn_rejected":"refused","spent_inputs":["aa:1"],)"
                      R"("spent_nullifiers":["n1","n2"]})"),
            std::string::npos)
      << full;
  auto back = parse_text<SendRecord>(full);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, send);

  SaplingState s;
  // Absent while empty; once filled, its integer keys are written in numeric order.
  EXPECT_EQ(to_json_text(s).find("recent_hashes"), std::string::npos);
  s.recent_hashes = {{9, "b9"}, {10, "b10"}};
  EXPECT_NE(to_json_text(s).find(R"("recent_hashes":{"9":"b9","10":"b10"})"), std::string::npos);
  auto state = parse_text<SaplingState>(to_json_text(s));
  ASSERT_TRUE(state) << state.error();
  EXPECT_EQ(*state, s);

  TxInfo t;
  t.txid = "t";
  // Not written by default; written as true once set.
  EXPECT_EQ(to_json_text(t).find("deep"), std::string::npos);
  t.deep = true;
  EXPECT_NE(to_json_text(t).find(R"("deep":true)"), std::string::npos);

  ChainWatch c;
  // A default ChainWatch writes no members at all.
  EXPECT_EQ(to_json_text(c), "{}");
  c.locator = {{3, "b3"}, {40, "b40"}};
  c.compare = true;
  // Positional initialisation: last_shared 39, top_height 60, top_hash "b60", as the written text
  // shows.
  c.fork = DeepFork{39, 60, "b60"};
  c.last_fork = c.fork;
  const std::string watch = to_json_text(c);
  EXPECT_EQ(watch, R"({"locator":{"3":"b3","40":"b40"},"compare":true,"fork":{"last_shared":39,"top_height":60,)"
                   R"("top_hash":"b60"},"last_fork":{"last_shared":39,"top_height":60,"top_hash":"b60"}})");
  auto read = parse_text<ChainWatch>(watch);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(*read, c);
  // A recovery under way is kept with the fork.
  c.fork->on_node = true;
  const std::string under_way = to_json_text(c);
  EXPECT_NE(under_way.find(R"("top_hash":"b60","on_node":true})"), std::string::npos) << under_way;
  auto again = parse_text<ChainWatch>(under_way);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(*again, c);
}

// A fork whose L is not known keeps in memory the highest block L can be,
// in `last_shared`. The file writes `last_shared` 0 and that bound beside
// it: the previous release, which knows no `unanswered`, reads
// `last_shared` as L and names the rescan from L + 1, which must start at
// or below the true L. A fork whose L is known, or whose bound is 0, is
// written as before; every row reads back as it was.
TEST(RecordWrite, AForkWhoseSharedBlockIsUnknownWritesZeroForLAndKeepsItsBound) {
  struct Row {
    const char* name;
    DeepFork fork;
    std::string text;
  };
  // Rows 2 and 3 write 0 for last_shared and put the bound (80, then 50) in last_shared_bound. The
  // reader restores last_shared from it, so each row reads back equal. In row 4 the bound is 0,
  // the same as the written value, so no bound is written.
  const Row rows[] = {
      {"L known", DeepFork{.last_shared = 103, .top_height = 124, .tip_height = 104, .tip_hash = "h104"},
       R"({"last_shared":103,"top_height":124,"tip_height":104,"tip_hash":"h104"})"},
      {"L unknown, below the block the node would not answer",
       DeepFork{.last_shared = 80, .top_height = 130, .tip_height = 110, .tip_hash = "h110", .unanswered = 80},
       R"({"last_shared":0,"top_height":130,"tip_height":110,"tip_hash":"h110","unanswered":80,)"
       R"("last_shared_bound":80})"},
      {"L unknown, below a standing L", DeepFork{.last_shared = 50, .top_height = 130, .unanswered = 80},
       R"({"last_shared":0,"top_height":130,"unanswered":80,"last_shared_bound":50})"},
      {"L unknown, at most 0", DeepFork{.last_shared = 0, .top_height = 130, .unanswered = 80},
       R"({"last_shared":0,"top_height":130,"unanswered":80})"},
  };
  // Every row must both produce its text and read back to the same fork.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(to_json_text(row.fork), row.text);
    auto back = parse_text<DeepFork>(row.text);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, row.fork);
  }
}

// Files written before the bound had a member of its own hold it in
// `last_shared`, with `unanswered` set: they read as they did, in both
// forms; so does a bound beside a known L, which this version never writes.
TEST(RecordRead, AForkAsEarlierVersionsWroteItKeepsItsBound) {
  struct Row {
    const char* name;
    std::string text;
    DeepFork want;
  };
  // Older texts with unanswered set keep their bound in last_shared. In the array form, a ninth
  // element holding the bound replaces the 0 at position one, giving last_shared 80. A bound
  // beside a known L, with unanswered unset, is dropped, and last_shared stays 103.
  const Row rows[] = {
      {"object, L unknown", R"({"last_shared":80,"top_height":130,"unanswered":80})",
       DeepFork{.last_shared = 80, .top_height = 130, .unanswered = 80}},
      {"object, L unknown below a standing L", R"({"last_shared":50,"top_height":130,"unanswered":80})",
       DeepFork{.last_shared = 50, .top_height = 130, .unanswered = 80}},
      {"array, L unknown", R"([80,130,"",110,"h110",false,80])",
       DeepFork{.last_shared = 80, .top_height = 130, .tip_height = 110, .tip_hash = "h110", .unanswered = 80}},
      {"array, with its bound", R"([0,130,"",0,"",false,80,0,80])",
       DeepFork{.last_shared = 80, .top_height = 130, .unanswered = 80}},
      {"object, a bound beside a known L", R"({"last_shared":103,"top_height":124,"last_shared_bound":80})",
       DeepFork{.last_shared = 103, .top_height = 124}},
  };
  // Reading only: these texts are not what the current writer produces.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto read = parse_text<DeepFork>(row.text);
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(*read, row.want);
  }
}
