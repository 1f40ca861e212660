// The whole wallet record: leave-out rules, forms, byte-exact round trips and
// node-settings equality.
#include <gtest/gtest.h>

#include "support.hpp"

using namespace records;
using recordtest::reread;

namespace {

// Node settings exactly as the writer emits them, members in the order url, cookie_path,
// timeout_secs, mode; the same text goes into inputs and expected outputs, so the cases below
// differ only in the other members.
const std::string kRpc = R"({"url":"http://127.0.0.1:18732","cookie_path":"/home/u/.cache/zebra/.cookie","timeout_secs":15,"mode":"OwnNode"})";
// The written form of a default TransparentState: height 0, an empty utxos list and an empty txs
// map; a record read without "transparent" writes this text back.
const std::string kEmptyTransparent = R"({"height":0,"utxos":[],"txs":{}})";

// The exact text written for a record with only network and rpc set and both counters at 0. Empty
// lists and maps are still written, sapling as null, while seed_phrase, watch_only and exchange
// are left out. Cases that add a member cut off the closing brace with substr(0, size() - 1) and
// append the member and a new brace.
std::string minimal_written(const std::string& network) {
  return R"({"network":")" + network + R"(","rpc":)" + kRpc +
         R"(,"next_external":0,"next_internal":0,"imported":[],"labels":{},"pending":[],"coinbase_cache":{},"sapling":null,"transparent":)" +
         kEmptyTransparent + "}";
}

// Members that are left out take their defaults on reading: no seed, empty containers, no sapling
// or watch-only state, a default TransparentState and an empty exchange.
TEST(WalletDataRecord, MinimalRecordReadsWithDefaults) {
  auto d = WalletData::from_json_text(R"({"network":"Regtest","rpc":)" + kRpc +
                                      R"(,"next_external":2,"next_internal":1})");
  ASSERT_TRUE(d) << d.error();
  EXPECT_TRUE(d->seed_phrase.empty());
  EXPECT_EQ(d->network, chainspec::Network::Regtest);
  EXPECT_EQ(d->next_external, 2u);
  EXPECT_TRUE(d->imported.empty() && d->labels.empty() && d->pending.empty() && d->coinbase_cache.empty());
  EXPECT_FALSE(d->sapling);
  EXPECT_EQ(d->transparent, TransparentState{});
  EXPECT_FALSE(d->watch_only);
  EXPECT_TRUE(d->exchange.empty());
}

// Each case reads its input with reread and compares the result with either the text written back
// or "E:" plus the reader's message, which carries a line and column. Cases cover both input
// forms: an object by member name, and an array by position in declaration order (seed_phrase,
// network, rpc, next_external, next_internal, the rest defaulted). A BookEntry given as an array,
// with a null label, is written back as an object without "label". Keys are matched case for case,
// so "Network" leaves `network` missing.
TEST(WalletDataRecord, FormsAndLeaveOutRules) {
  // The network and rpc members shared by the object inputs, without braces, so each case can wrap
  // them as it needs.
  const std::string net = R"("network":"Testnet","rpc":)" + kRpc;
  struct Case {
    const char* name;
    std::string input;
    std::string want;
  } cases[] = {
      {"watch-only without seed", "{" + net + R"(,"next_external":0,"next_internal":0,"watch_only":{"viewing_key":"quview1","encoding":"ufvk","imported":5}})",
       minimal_written("Testnet").substr(0, minimal_written("Testnet").size() - 1) +
           R"(,"watch_only":{"viewing_key":"quview1","encoding":"ufvk","imported":5}})"},
      {"empty seed phrase left out", R"({"seed_phrase":"",)" + net + R"(,"next_external":0,"next_internal":0})",
       minimal_written("Testnet")},
      {"sapling null and empty exchange", "{" + net + R"(,"next_external":0,"next_internal":0,"sapling":null,"exchange":{"addresses":[],"sends":{}}})",
       minimal_written("Testnet")},
      {"exchange with one entry written whole", "{" + net + R"(,"next_external":0,"next_internal":0,"exchange":{"addresses":[[1,"unified","a",null,2,3]]}})",
       minimal_written("Testnet").substr(0, minimal_written("Testnet").size() - 1) +
           R"(,"exchange":{"addresses":[{"index":1,"kind":"unified","address":"a","created":2,"created_height":3}],"sends":{}}})"},
      {"five-element array", R"([" ","Mainnet",)" + kRpc + ",0,0]",
       R"({"seed_phrase":" ",)" + minimal_written("Mainnet").substr(1)},
      {"network as object", R"({"network":{"Mainnet":null},"rpc":)" + kRpc + R"(,"next_external":0,"next_internal":0})",
       minimal_written("Mainnet")},
      {"empty array", "[]", "E:invalid length 1, expected struct WalletData with 14 elements at line 1 column 2"},
      {"array without rpc", R"(["","Testnet"])",
       "E:invalid length 2, expected struct WalletData with 14 elements at line 1 column 14"},
      {"empty object", "{}", "E:missing field `network` at line 1 column 2"},
      {"network in lower case", R"({"network":"testnet"})",
       "E:unknown variant `testnet`, expected one of `Testnet`, `Regtest`, `Mainnet` at line 1 column 20"},
      {"network object with value", R"({"network":{"Testnet":0}})",
       "E:invalid type: integer `0`, expected unit at line 1 column 23"},
      {"null seed phrase", R"({"seed_phrase":null})",
       "E:invalid type: null, expected a string at line 1 column 19"},
      {"null imported list", "{" + net + R"(,"next_external":0,"next_internal":0,"imported":null})",
       "E:invalid type: null, expected a sequence at line 1 column 191"},
      {"key named in another case", R"({"Network":"Testnet","rpc":)" + kRpc + R"(,"next_external":0,"next_internal":0})",
       "E:missing field `network` at line 1 column 176"},
      {"white space and trailing text", " " + minimal_written("Testnet") + " \n", minimal_written("Testnet")},
      {"text after the record", minimal_written("Testnet") + " {}", "E:trailing characters at line 1 column 299"},
  };
  // Only white space may surround the record; the "text after the record" case fails where the
  // stray "{}" begins.
  for (const auto& c : cases) EXPECT_EQ(reread<WalletData>(c.input), c.want) << c.name;
}

// Sets at least one member in every nested record, with values picked to probe the writer. The
// seed holds quotes that must be escaped, two maps are filled out of key order, a diversifier
// exceeds 64 bits, a time is negative, and the two sends carry different optional members.
WalletData full_record() {
  WalletData d;
  d.seed_phrase = util::secret_text("abandon ability \"quoted\"");
  d.network = chainspec::Network::Regtest;
  d.rpc = RpcConfig{.url = "http://127.0.0.1:18232", .cookie_path = "/tmp/c", .timeout_secs = 7,
                    .mode = NodeMode::OwnNode};
  d.next_external = 3;
  d.next_internal = 1;
  ImportedKey k;
  k.secret_hex = util::secret_text(std::string(64, 'a'));
  k.address = "qm1";
  k.label = "cold";
  d.imported.push_back(k);
  // Given in reverse key order; the written text lists "qm1" before "qm2", as checked below.
  d.labels = {{"qm2", "b"}, {"qm1", "a"}};
  PendingTx p;
  p.txid = "t";
  p.nullifiers = {"n1"};
  p.orchard_change = 4;
  p.spent_note_txids = {"x"};
  p.scan_floor = 7;
  p.window_from = 60;
  p.lowest_note = 44;
  d.pending.push_back(p);
  d.coinbase_cache = {{"tb", false}, {"ta", true}};
  SaplingState s;
  s.birthday = 100;
  // 2^88 - 1 = 309485009821345068724781055, too large for 64 bits, so the u128 path is exercised.
  s.next_diversifier = (static_cast<u128>(1) << 88) - 1;
  s.current_diversifier = 5;
  ScanPoint sp;
  sp.height = 99;
  sp.block_hash = "h";
  sp.tree = "00";
  NoteRec n;
  n.txid = "x";
  n.spent_in = "y";
  n.spent_height = 101;
  sp.notes.push_back(n);
  OrchardNoteRec on;
  on.txid = "z";
  sp.orchard_notes.push_back(on);
  sp.orchard_tree = "01";
  s.tip = sp;
  // Two copies of the tip; LongHistoryReadsUnchanged widens this to thirty.
  s.history = {sp, sp};
  TxInfo tx;
  tx.txid = "x";
  tx.height = 99;
  // A negative time must survive as a signed number.
  tx.time = -1;
  s.txs["x"] = tx;
  s.note_blocks = {{99, "h"}};
  s.start = 80;
  s.lookup_from = 90;
  s.high_tip = 99;
  d.sapling = s;
  StoredUtxo u;
  u.address = "qm1";
  u.coinbase = true;
  d.transparent.height = 120;
  d.transparent.utxos = {u};
  d.transparent.txs["x"] = tx;
  WatchOnlyData wo;
  wo.viewing_key = util::secret_text("k");
  wo.encoding = "uivk";
  d.watch_only = wo;
  // Send "r" ends up expired with a scan floor; send "s", copied from it, holds the window members
  // and the final height instead.
  SendRecord sr;
  sr.request_id = "r";
  sr.payments = {Payment{.to = "a", .amount = 1, .memo = "hi"}};
  sr.scan_floor = 9;
  sr.expired = true;
  d.exchange.sends["r"] = sr;
  SendRecord final_send = sr;
  final_send.request_id = "s";
  final_send.expired = false;
  final_send.window_from = 50;
  final_send.lowest_note = 45;
  final_send.final_height = 70;
  final_send.mined_after_expired = true;
  d.exchange.sends["s"] = final_send;
  d.exchange.addresses.push_back(BookEntry{.index = 1, .kind = AddressKind::Sapling, .address = "qs",
                                           .label = "l", .created = 2, .created_height = 3});
  return d;
}

// Write, read back, compare as values, then write again and compare bytes: the second write must
// equal the first exactly, so the reader drops nothing the writer emits and the writer's output
// depends on the values alone.
TEST(WalletDataRecord, FullRecordRoundTripsByteForByte) {
  WalletData d = full_record();
  util::SecretText first;
  ASSERT_TRUE(d.write_json(first));
  auto back = WalletData::from_json_text(util::view(first));
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, d);
  util::SecretText second;
  ASSERT_TRUE(back->write_json(second));
  EXPECT_EQ(util::view(first), util::view(second));
  // Members in declaration order.
  std::string text(first.begin(), first.end());
  const char* order[] = {"\"seed_phrase\"", "\"network\"", "\"rpc\"", "\"next_external\"", "\"next_internal\"",
                         "\"imported\"", "\"labels\"", "\"pending\"", "\"coinbase_cache\"", "\"sapling\"",
                         "\"transparent\"", "\"watch_only\"", "\"exchange\""};
  // find returns the first match, so each top-level key must come before any nested key of the
  // same name; watch_only's own "imported" comes later than the top-level list, so it does not
  // disturb the check.
  size_t last = 0;
  for (const char* key : order) {
    size_t at = text.find(key);
    ASSERT_NE(at, std::string::npos) << key;
    EXPECT_GE(at, last) << key;
    last = at;
  }
  // Map keys are written in sorted order, whatever the order of insertion.
  EXPECT_NE(text.find(R"("labels":{"qm1":"a","qm2":"b"})"), std::string::npos);
  EXPECT_NE(text.find(R"("coinbase_cache":{"ta":true,"tb":false})"), std::string::npos);
  // The quotes inside the seed phrase come out escaped.
  EXPECT_NE(text.find(R"("seed_phrase":"abandon ability \"quoted\"")"), std::string::npos);
}

// Thirty history entries are read back whole; nothing limits the length of the list.
TEST(WalletDataRecord, LongHistoryReadsUnchanged) {
  WalletData d = full_record();
  d.sapling->history.assign(30, *d.sapling->tip);
  util::SecretText text;
  ASSERT_TRUE(d.write_json(text));
  auto back = WalletData::from_json_text(util::view(text));
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->sapling->history.size(), 30u);
  EXPECT_EQ(*back, d);
}

// A cookie path that is not UTF-8 fails the whole write with the path's own message, which differs
// from the one used for text members.
TEST(WalletDataRecord, CookiePathNotUtf8FailsTheWrite) {
  WalletData d = full_record();
  d.rpc.cookie_path = std::string("/tmp/\xff");
  util::SecretText out;
  auto st = d.write_json(out);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), "path contains invalid UTF-8 characters");
}

// Cookie paths compare after doubled slashes, a trailing slash and inner "." parts are dropped. A
// leading "./", ".." parts and the difference between relative and absolute paths still count. A
// missing path equals only another missing path. Timeout, url and mode are compared as they are.
TEST(RpcConfigRecord, Equality) {
  // Builds a config that differs only in its cookie path and timeout, so each case isolates one of
  // them.
  auto with = [](std::optional<std::string> path, uint64_t timeout = 15) {
    return RpcConfig{.url = "http://n", .cookie_path = std::move(path), .timeout_secs = timeout,
                     .mode = NodeMode::OwnNode};
  };
  struct Case {
    const char* name;
    RpcConfig a, b;
    bool equal;
  } cases[] = {
      {"doubled slash", with("/a//b"), with("/a/b"), true},
      {"trailing slash", with("/a/b/"), with("/a/b"), true},
      {"inner dot", with("/a/./b"), with("/a/b"), true},
      {"leading dot", with("./a"), with("a"), false},
      {"dot dot kept", with("/a/../b"), with("/b"), false},
      {"relative vs absolute", with("a/b"), with("/a/b"), false},
      {"one without path", with("/a"), with(std::nullopt), false},
      {"both without path", with(std::nullopt), with(std::nullopt), true},
      {"time-out differs", with("/a", 15), with("/a", 16), false},
      {"url differs by slash", with("/a"), RpcConfig{.url = "http://n/", .cookie_path = "/a"}, false},
      {"mode differs", with("/a"), RpcConfig{.url = "http://n", .cookie_path = "/a", .mode = NodeMode::Custom}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.a == c.b, c.equal) << c.name;
}

}  // namespace
