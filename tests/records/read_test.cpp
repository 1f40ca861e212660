// Reading records: both forms, defaults, duplicates and every reader error.
#include <gtest/gtest.h>

#include "support.hpp"

using namespace records;
using recordtest::reread;

namespace {

// One table row. name labels failures, run picks the record type, and input is the text read. want
// is compared exactly, so any change in error wording, column or member order in the written-back
// object fails the row.
struct Case {
  const char* name;
  // Takes the input text and returns what reread produced, so rows of every record type share one
  // signature and fit one vector.
  std::string (*run)(std::string_view);
  std::string input;
  std::string want;  // the record written back, or "E:" and the error text
};

// Wraps the template reread<T> in a plain function, so run<RpcConfig>, run<PendingTx> and the rest
// become pointers of the type Case::run holds.
template <class T>
std::string run(std::string_view s) {
  return reread<T>(s);
}

// A note record in its twelve-element array form with both spent members null. Read back it must
// give exactly kNoteObj, and so must the object form without the spent members, so both forms map
// to one record.
const std::string kNote12 =
    R"(["t",0,1,2,false,"r","s","n","m","w",null,null])";
const std::string kNoteObj =
    R"({"txid":"t","output_index":0,"height":1,"value":2,"internal":false,"recipient":"r","rseed":"s","nullifier":"n","memo":"m","witness":"w","spent_in":null,"spent_height":null})";

// EXPECT rather than ASSERT, so one failing row does not hide the others; the row name and input
// are printed with a mismatch.
void check(const std::vector<Case>& cases) {
  for (const auto& c : cases) EXPECT_EQ(c.run(c.input), c.want) << c.name << ": " << c.input;
}

// The array form is positional. Trailing members may be dropped down to a per-type minimum and
// take defaults, while fewer is an invalid-length error. An element beyond the last member is
// reported as trailing characters at that element: in ["to",5,null,1] the 1 sits at column 14,
// counting from 1, and that is where the Payment row reports it.
TEST(RecordRead, ArrayForms) {
  // Written-back objects leave some defaulted members out. In "pending with a zero window" the
  // false, 0 and 0 vanish, yet scan_floor 0 is still written. The length in an error is the
  // reader's own count and is not always the number of elements written, as the "sapling two" and
  // "book entry three" rows show.
  check({
      {"rpc url and null cookie", run<RpcConfig>, R"(["u",null])",
       R"({"url":"u","cookie_path":null,"timeout_secs":15,"mode":"OwnNode"})"},
      {"rpc full", run<RpcConfig>, R"(["u","/c",3,"Public"])",
       R"({"url":"u","cookie_path":"/c","timeout_secs":3,"mode":"Public"})"},
      {"rpc url only", run<RpcConfig>, R"(["u"])",
       "E:invalid length 1, expected struct RpcConfig with 4 elements at line 1 column 5"},
      {"imported key short", run<ImportedKey>, R"(["k","a"])",
       "E:invalid length 2, expected struct ImportedKey with 3 elements at line 1 column 9"},
      {"pending up to created", run<PendingTx>, R"(["t",[],"to",1,2,3,null,4,5])",
       R"({"txid":"t","inputs":[],"to":"to","amount":1,"fee":2,"change":3,"change_address":null,"expiry_height":4,"created":5,"nullifiers":[],"shielded_change":0,"orchard_change":0,"raw_hex":"","spent_note_txids":[],"scan_floor":0})"},
      {"pending up to raw hex", run<PendingTx>, R"(["t",[],"to",1,2,3,null,4,5,["n"],6,7,"r"])",
       R"({"txid":"t","inputs":[],"to":"to","amount":1,"fee":2,"change":3,"change_address":null,"expiry_height":4,"created":5,"nullifiers":["n"],"shielded_change":6,"orchard_change":7,"raw_hex":"r","spent_note_txids":[],"scan_floor":0})"},
      {"pending whole", run<PendingTx>, R"(["t",[],"to",1,2,3,null,4,5,["n"],6,7,"r",["a","b"]])",
       R"({"txid":"t","inputs":[],"to":"to","amount":1,"fee":2,"change":3,"change_address":null,"expiry_height":4,"created":5,"nullifiers":["n"],"shielded_change":6,"orchard_change":7,"raw_hex":"r","spent_note_txids":["a","b"],"scan_floor":0})"},
      {"pending with its scan floor", run<PendingTx>, R"(["t",[],"to",1,2,3,null,4,5,["n"],6,7,"r",["a"],88])",
       R"({"txid":"t","inputs":[],"to":"to","amount":1,"fee":2,"change":3,"change_address":null,"expiry_height":4,"created":5,"nullifiers":["n"],"shielded_change":6,"orchard_change":7,"raw_hex":"r","spent_note_txids":["a"],"scan_floor":88})"},
      {"pending whole, with its window and lowest note", run<PendingTx>,
       R"(["t",[],"to",1,2,3,null,4,5,["n"],6,7,"r",["a"],88,true,30,12])",
       R"({"txid":"t","inputs":[],"to":"to","amount":1,"fee":2,"change":3,"change_address":null,"expiry_height":4,"created":5,"nullifiers":["n"],"shielded_change":6,"orchard_change":7,"raw_hex":"r","spent_note_txids":["a"],"scan_floor":88,"scan_floor_provisional":true,"window_from":30,"lowest_note":12})"},
      {"pending with a zero window", run<PendingTx>, R"(["t",[],"to",1,2,3,null,4,5,["n"],6,7,"r",["a"],0,false,0,0])",
       R"({"txid":"t","inputs":[],"to":"to","amount":1,"fee":2,"change":3,"change_address":null,"expiry_height":4,"created":5,"nullifiers":["n"],"shielded_change":6,"orchard_change":7,"raw_hex":"r","spent_note_txids":["a"],"scan_floor":0})"},
      {"pending one element too many", run<PendingTx>,
       R"(["t",[],"to",1,2,3,null,4,5,["n"],6,7,"r",["a"],88,true,30,12,1])",
       "E:trailing characters at line 1 column 63"},
      {"pending without created", run<PendingTx>, R"(["t",[],"to",1,2,3,null,4])",
       "E:invalid length 8, expected struct PendingTx with 18 elements at line 1 column 26"},
      {"transparent state", run<TransparentState>, R"([7,[],{}])", R"({"height":7,"utxos":[],"txs":{}})"},
      {"stored utxo as array", run<TransparentState>, R"([7,[["a","t",0,"s",1,2,true]],{}])",
       "E:invalid type: sequence, expected struct StoredUtxo at line 1 column 4"},
      {"sapling five", run<SaplingState>, "[1,2,null,null,[]]",
       R"({"birthday":1,"next_diversifier":2,"current_diversifier":null,"tip":null,"history":[],"txs":{},"note_blocks":{}})"},
      {"sapling whole", run<SaplingState>, "[1,2,null,null,[],{},{},30,40,60]",
       R"({"birthday":1,"next_diversifier":2,"current_diversifier":null,"tip":null,"history":[],"txs":{},"note_blocks":{},"start":30,"lookup_from":40,"high_tip":60})"},
      {"sapling four", run<SaplingState>, "[1,2,null,null]",
       "E:invalid length 4, expected struct SaplingState with 11 elements at line 1 column 15"},
      {"sapling two", run<SaplingState>, "[1,2]",
       "E:invalid length 3, expected struct SaplingState with 11 elements at line 1 column 5"},
      {"scan point four", run<ScanPoint>, R"([1,"h","t",[]])",
       R"({"height":1,"block_hash":"h","tree":"t","notes":[],"orchard_tree":"","orchard_notes":[]})"},
      {"scan point three", run<ScanPoint>, R"([1,"h","t"])",
       "E:invalid length 3, expected struct ScanPoint with 6 elements at line 1 column 11"},
      {"note twelve", run<NoteRec>, kNote12, kNoteObj},
      {"note eleven", run<NoteRec>, R"(["t",0,1,2,false,"r","s","n","m","w",null])",
       "E:invalid length 11, expected struct NoteRec with 12 elements at line 1 column 42"},
      {"txinfo nine", run<TxInfo>, R"(["t",null,null,true,[],[],0,0,[]])",
       R"({"txid":"t","height":null,"time":null,"coinbase":true,"inputs":[],"outputs":[],"sapling_spends":0,"sapling_value_balance":0,"sent_to":[],"orchard_actions":0,"orchard_value_balance":0})"},
      {"txinfo eleven", run<TxInfo>, R"(["t",1,-2,false,[],[],0,0,[],3,-4])",
       R"({"txid":"t","height":1,"time":-2,"coinbase":false,"inputs":[],"outputs":[],"sapling_spends":0,"sapling_value_balance":0,"sent_to":[],"orchard_actions":3,"orchard_value_balance":-4})"},
      {"txinfo eight", run<TxInfo>, R"(["t",null,null,true,[],[],0,0])",
       "E:invalid length 8, expected struct TxInfo with 12 elements at line 1 column 30"},
      {"payment two", run<Payment>, R"(["to",5])", R"({"to":"to","amount":5,"memo":null})"},
      {"book entry three", run<BookEntry>, R"([1,"unified","a"])",
       "E:invalid length 4, expected struct BookEntry with 6 elements at line 1 column 17"},
      {"send record eight", run<SendRecord>, R"(["r","t",[],true,1,2,3,"x"])",
       R"({"request_id":"r","txid":"t","payments":[],"shield":true,"fee":1,"expiry_height":2,"created":3,"raw_hex":"x"})"},
      {"send record up to expired", run<SendRecord>, R"(["r","t",[],false,1,2,3,"x",null,9,true])",
       R"({"request_id":"r","txid":"t","payments":[],"fee":1,"expiry_height":2,"created":3,"raw_hex":"x","scan_floor":9,"expired":true})"},
      {"send record whole", run<SendRecord>, R"(["r","t",[],false,1,2,3,"",null,9,false,true,40,35,61,true])",
       R"({"request_id":"r","txid":"t","payments":[],"fee":1,"expiry_height":2,"created":3,"raw_hex":"","scan_floor":9,"scan_floor_provisional":true,"window_from":40,"lowest_note":35,"final_height":61,"mined_after_expired":true})"},
      {"send record one element too many", run<SendRecord>,
       R"(["r","t",[],false,1,2,3,"",null,9,false,true,40,35,61,true,"",false,0,"",false,null,[],[],false,0,0,0,false,[],false,0])",
       "E:trailing characters at line 1 column 118"},
      {"exchange empty array", run<ExchangeData>, "[]", R"({"addresses":[],"sends":{}})"},
      {"one element too many", run<Payment>, R"(["to",5,null,1])", "E:trailing characters at line 1 column 14"},
      {"trailing comma in array form", run<Payment>, R"(["to",5,null,])", "E:trailing comma at line 1 column 14"},
  });
}

// In the object form, members may come in any order, unknown keys are read and dropped however
// deeply they nest, and absent optional members take defaults. A missing required member is
// reported at the closing brace: in {"URL":"u"} that brace is column 11, and since keys match by
// exact case, url counts as missing.
TEST(RecordRead, ObjectDefaultsAndMissingMembers) {
  // When several required members are absent, these rows name only the earliest in written-back
  // order: "pending missing created" names expiry_height and the sapling row names birthday.
  // Optional flags given as false, 0 or empty equal absent ones and are dropped when written back.
  // The notice members come back in a fixed order whatever order they were given in.
  check({
      {"rpc url only", run<RpcConfig>, R"({"url":"u"})",
       R"({"url":"u","cookie_path":null,"timeout_secs":15,"mode":"OwnNode"})"},
      {"rpc as written", run<RpcConfig>, R"({"url":"u","cookie_path":null,"timeout_secs":30,"mode":"Custom"})",
       R"({"url":"u","cookie_path":null,"timeout_secs":30,"mode":"Custom"})"},
      {"key in other case is skipped", run<RpcConfig>, R"({"URL":"u"})", "E:missing field `url` at line 1 column 11"},
      {"unknown malformed member", run<RpcConfig>, R"({"url":"u","x":[1,})", "E:expected value at line 1 column 19"},
      {"unknown deep member ignored", run<RpcConfig>, R"({"x":{"a":[{"b":[null,true,-1.5e3,"\u00e9"]}]},"url":"u"})",
       R"({"url":"u","cookie_path":null,"timeout_secs":15,"mode":"OwnNode"})"},
      {"pending defaults", run<PendingTx>,
       R"({"txid":"t","inputs":["a:1"],"to":"x","amount":1,"fee":2,"change":0,"expiry_height":3,"created":4})",
       R"({"txid":"t","inputs":["a:1"],"to":"x","amount":1,"fee":2,"change":0,"change_address":null,"expiry_height":3,"created":4,"nullifiers":[],"shielded_change":0,"orchard_change":0,"raw_hex":"","spent_note_txids":[],"scan_floor":0})"},
      {"pending as written before the spent notes' transactions were kept", run<PendingTx>,
       R"({"txid":"t","inputs":[],"to":"x","amount":1,"fee":2,"change":0,"change_address":null,"expiry_height":3,"created":4,"nullifiers":["n"],"shielded_change":5,"orchard_change":0,"raw_hex":"r"})",
       R"({"txid":"t","inputs":[],"to":"x","amount":1,"fee":2,"change":0,"change_address":null,"expiry_height":3,"created":4,"nullifiers":["n"],"shielded_change":5,"orchard_change":0,"raw_hex":"r","spent_note_txids":[],"scan_floor":0})"},
      {"pending with its window, zero lowest note", run<PendingTx>,
       R"({"txid":"t","inputs":[],"to":"x","amount":1,"fee":2,"change":0,"expiry_height":3,"created":4,"lowest_note":0,"window_from":70})",
       R"({"txid":"t","inputs":[],"to":"x","amount":1,"fee":2,"change":0,"change_address":null,"expiry_height":3,"created":4,"nullifiers":[],"shielded_change":0,"orchard_change":0,"raw_hex":"","spent_note_txids":[],"scan_floor":0,"window_from":70})"},
      {"pending missing created", run<PendingTx>, R"({"txid":"t","inputs":[],"to":"x","amount":1,"fee":2,"change":0})",
       "E:missing field `expiry_height` at line 1 column 63"},
      {"watch-only missing", run<WatchOnlyData>, R"({"imported":1})", "E:missing field `viewing_key` at line 1 column 14"},
      {"transparent without txs", run<TransparentState>, R"({"height":1,"utxos":[]})",
       "E:missing field `txs` at line 1 column 23"},
      {"sapling minimal", run<SaplingState>, R"({"birthday":3,"next_diversifier":0,"history":[]})",
       R"({"birthday":3,"next_diversifier":0,"current_diversifier":null,"tip":null,"history":[],"txs":{},"note_blocks":{}})"},
      {"sapling with its start, lookup and highest tip", run<SaplingState>,
       R"({"high_tip":60,"birthday":3,"lookup_from":40,"next_diversifier":0,"history":[],"start":0})",
       R"({"birthday":3,"next_diversifier":0,"current_diversifier":null,"tip":null,"history":[],"txs":{},"note_blocks":{},"lookup_from":40,"high_tip":60})"},
      {"sapling without history", run<SaplingState>, R"({"birthday":3,"next_diversifier":0})",
       "E:missing field `history` at line 1 column 35"},
      {"sapling without birthday and history", run<SaplingState>, R"({"next_diversifier":0})",
       "E:missing field `birthday` at line 1 column 22"},
      {"note unspent", run<NoteRec>,
       R"({"txid":"t","output_index":0,"height":1,"value":2,"internal":false,"recipient":"r","rseed":"s","nullifier":"n","memo":"m","witness":"w"})",
       kNoteObj},
      {"txinfo without sent_to", run<TxInfo>,
       R"({"txid":"t","coinbase":true,"inputs":[],"outputs":[],"sapling_spends":0,"sapling_value_balance":0})",
       "E:missing field `sent_to` at line 1 column 98"},
      {"book entry null label", run<BookEntry>,
       R"({"index":1,"kind":"sapling","address":"a","label":null,"created":2,"created_height":3})",
       R"({"index":1,"kind":"sapling","address":"a","created":2,"created_height":3})"},
      {"book entry missing address first", run<BookEntry>, R"({"index":1,"kind":"sapling","created_height":3})",
       "E:missing field `address` at line 1 column 47"},
      {"send record final, flags false", run<SendRecord>,
       R"({"request_id":"r","txid":"t","payments":[],"fee":1,"expiry_height":2,"created":3,"raw_hex":"","final_height":61,"mined_after_expired":false,"expired":false})",
       R"({"request_id":"r","txid":"t","payments":[],"fee":1,"expiry_height":2,"created":3,"raw_hex":"","final_height":61})"},
      {"send record mined after it expired", run<SendRecord>,
       R"({"request_id":"r","txid":"t","payments":[],"fee":1,"expiry_height":2,"created":3,"raw_hex":"x","mined_after_expired":true,"lowest_note":5})",
       R"({"request_id":"r","txid":"t","payments":[],"fee":1,"expiry_height":2,"created":3,"raw_hex":"x","lowest_note":5,"mined_after_expired":true})"},
      {"send record with notices untold", run<SendRecord>,
       R"({"request_id":"r","txid":"t","payments":[],"fee":1,"expiry_height":2,"created":3,"raw_hex":"","again_untold":true,"withdrawn_untold":[104,112],"alarm_untold":true})",
       R"({"request_id":"r","txid":"t","payments":[],"fee":1,"expiry_height":2,"created":3,"raw_hex":"","alarm_untold":true,"withdrawn_untold":[104,112],"again_untold":true})"},
      {"send record with no notice untold", run<SendRecord>,
       R"({"request_id":"r","txid":"t","payments":[],"fee":1,"expiry_height":2,"created":3,"raw_hex":"","withdrawn_untold":[],"again_untold":false})",
       R"({"request_id":"r","txid":"t","payments":[],"fee":1,"expiry_height":2,"created":3,"raw_hex":""})"},
      {"send record block untold as text", run<SendRecord>,
       R"({"request_id":"r","txid":"t","payments":[],"fee":1,"expiry_height":2,"created":3,"raw_hex":"","withdrawn_untold":["104"]})",
       "E:invalid type: string \"104\", expected u32 at line 1 column 119"},
      {"send record flag as a number", run<SendRecord>,
       R"({"request_id":"r","txid":"t","payments":[],"fee":1,"expiry_height":2,"created":3,"raw_hex":"","mined_after_expired":1})",
       "E:invalid type: integer `1`, expected a boolean at line 1 column 117"},
      {"send record without shield", run<SendRecord>,
       R"({"request_id":"r","txid":"t","payments":[{"to":"a","amount":1}],"fee":1,"expiry_height":2,"created":3,"raw_hex":""})",
       R"({"request_id":"r","txid":"t","payments":[{"to":"a","amount":1,"memo":null}],"fee":1,"expiry_height":2,"created":3,"raw_hex":""})"},
  });
}

// A member named twice in a record's object is refused even with an equal value. A key repeated
// inside a map member instead keeps its later value: in sends, "b" is first t1 and then t3, and
// only t3 survives. note_blocks keys are text holding a u32, written back sorted by number so "9"
// precedes "10"; negative, over-large or non-numeric keys are refused.
TEST(RecordRead, DuplicatesAndMaps) {
  check({
      {"member twice, same value", run<RpcConfig>, R"({"url":"u","url":"u"})",
       "E:duplicate field `url` at line 1 column 16"},
      {"map key twice keeps later", run<ExchangeData>,
       R"({"sends":{"b":["b","t1",[],false,1,2,3,"x"],"a":["a","t2",[],false,4,5,6,"y"],"b":["b","t3",[],false,7,8,9,"z"]}})",
       R"({"addresses":[],"sends":{"a":{"request_id":"a","txid":"t2","payments":[],"fee":4,"expiry_height":5,"created":6,"raw_hex":"y"},"b":{"request_id":"b","txid":"t3","payments":[],"fee":7,"expiry_height":8,"created":9,"raw_hex":"z"}}})"},
      {"note_blocks ordered by number", run<SaplingState>,
       R"({"birthday":1,"next_diversifier":0,"history":[],"note_blocks":{"10":"b","9":"a","10":"c"}})",
       R"({"birthday":1,"next_diversifier":0,"current_diversifier":null,"tip":null,"history":[],"txs":{},"note_blocks":{"9":"a","10":"c"}})"},
      {"note_blocks negative key", run<SaplingState>,
       R"({"birthday":1,"next_diversifier":0,"history":[],"note_blocks":{"-1":"a"}})",
       "E:invalid value: integer `-1`, expected u32 at line 1 column 66"},
      {"note_blocks key too large", run<SaplingState>,
       R"({"birthday":1,"next_diversifier":0,"history":[],"note_blocks":{"4294967296":"a"}})",
       "E:invalid value: integer `4294967296`, expected u32 at line 1 column 74"},
      {"note_blocks key not a number", run<SaplingState>,
       R"({"birthday":1,"next_diversifier":0,"history":[],"note_blocks":{"x":"a"}})",
       "E:invalid value: expected key to be a number in quotes at line 1 column 64"},
      {"txs must be an object", run<TransparentState>, R"({"height":1,"utxos":[],"txs":[]})",
       "E:invalid type: sequence, expected a map at line 1 column 29"},
  });
}

// StoredUtxo is read only from an object, since the array row in ArrayForms is refused. It uses
// the key outputIndex, so output_index counts as unknown, and it ignores extra keys such as
// confirmations. With address and coinbase both missing it names coinbase, although coinbase is
// written last.
TEST(RecordRead, StoredUtxo) {
  const std::string ok =
      R"({"address":"a","txid":"t","outputIndex":1,"script":"s","satoshis":2,"height":3,"coinbase":false})";
  // Wraps one output in a TransparentState behind a 21-character prefix. In the "coinbase as text"
  // row the output's brace is column 22 and the value "true" spans columns 34 to 39, so the error
  // points at its closing quote.
  auto state = [](const std::string& utxo) { return R"({"height":0,"utxos":[)" + utxo + R"(],"txs":{}})"; };
  // Types are checked per member: text, negative or fractional numbers in integer members are
  // refused at the value's end.
  check({
      {"any key order, extra keys ignored", run<TransparentState>,
       state(R"({"coinbase":false,"confirmations":[[1]],"height":3,"satoshis":2,"script":"s","outputIndex":1,"txid":"t","address":"a"})"),
       state(ok)},
      {"coinbase checked first", run<TransparentState>,
       state(R"({"txid":"t","outputIndex":1,"script":"s","satoshis":2,"height":3})"),
       "E:missing field `coinbase` at line 1 column 86"},
      {"snake_case index ignored", run<TransparentState>,
       state(R"({"address":"a","txid":"t","output_index":1,"script":"s","satoshis":2,"height":3,"coinbase":true})"),
       "E:missing field `outputIndex` at line 1 column 117"},
      {"coinbase as text", run<TransparentState>, state(R"({"coinbase":"true"})"),
       "E:invalid type: string \"true\", expected a boolean at line 1 column 39"},
      {"coinbase twice", run<TransparentState>, state(R"({"coinbase":true,"coinbase":true})"),
       "E:duplicate field `coinbase` at line 1 column 48"},
      {"address twice", run<TransparentState>, state(R"({"address":"a","address":"b","coinbase":true})"),
       "E:duplicate field `address` at line 1 column 66"},
      {"index as text", run<TransparentState>,
       state(R"({"address":"a","txid":"t","outputIndex":"1","script":"s","satoshis":2,"height":3,"coinbase":false})"),
       "E:invalid type: string \"1\", expected u32 at line 1 column 119"},
      {"negative satoshis", run<TransparentState>,
       state(R"({"address":"a","txid":"t","outputIndex":1,"script":"s","satoshis":-2,"height":3,"coinbase":false})"),
       "E:invalid value: integer `-2`, expected u64 at line 1 column 118"},
      {"fractional height", run<TransparentState>,
       state(R"({"address":"a","txid":"t","outputIndex":1,"script":"s","satoshis":2,"height":3.5,"coinbase":false})"),
       "E:invalid type: floating point `3.5`, expected u32 at line 1 column 119"},
  });
}

// Enumerations are read from a bare string or a one-key object whose value is null, and case
// matters. next_diversifier takes a full 128-bit unsigned number written as bare digits only. -0
// is read as the integer 0 for signed and unsigned members. -0.0, 1e2 and a u64 value past 64 bits
// are read as floating point and refused, with messages printing them as floats, e.g. 100.0.
TEST(RecordRead, EnumerationsAndNumbers) {
  // Both prefixes stay open, so each row appends only the value under test and the closing brace;
  // sap already supplies the required birthday and history.
  const std::string rpc = R"({"url":"u","mode":)";
  const std::string sap = R"({"birthday":1,"history":[],"next_diversifier":)";
  // Input and output pairs must have exactly two elements: one is an invalid length, while a third
  // is reported as trailing characters.
  check({
      {"mode as object", run<RpcConfig>, rpc + R"({"Custom":null}})",
       R"({"url":"u","cookie_path":null,"timeout_secs":15,"mode":"Custom"})"},
      {"mode lower case", run<RpcConfig>, rpc + R"("custom"})",
       "E:unknown variant `custom`, expected one of `Public`, `OwnNode`, `Custom` at line 1 column 26"},
      {"mode object with value", run<RpcConfig>, rpc + R"({"Custom":1}})",
       "E:invalid type: integer `1`, expected unit at line 1 column 29"},
      {"mode object with number key", run<RpcConfig>, rpc + R"({1:null}})", "E:key must be a string at line 1 column 20"},
      {"mode number", run<RpcConfig>, rpc + R"(1})", "E:expected value at line 1 column 19"},
      {"kind capitalised", run<BookEntry>, R"([1,"Sapling"])",
       "E:unknown variant `Sapling`, expected `sapling` or `unified` at line 1 column 12"},
      {"kind orchard", run<BookEntry>, R"([1,"orchard"])",
       "E:unknown variant `orchard`, expected `sapling` or `unified` at line 1 column 12"},
      {"u128 max", run<SaplingState>, sap + "340282366920938463463374607431768211455}",
       R"({"birthday":1,"next_diversifier":340282366920938463463374607431768211455,"current_diversifier":null,"tip":null,"history":[],"txs":{},"note_blocks":{}})"},
      {"u128 two to the 128", run<SaplingState>, sap + "340282366920938463463374607431768211456}",
       "E:number out of range at line 1 column 85"},
      {"u128 negative", run<SaplingState>, sap + "-1}", "E:number out of range at line 1 column 47"},
      {"u128 leading zero", run<SaplingState>, sap + "01}", "E:invalid number at line 1 column 48"},
      {"u128 quoted", run<SaplingState>, sap + "\"1\"}", "E:invalid number at line 1 column 47"},
      {"u128 fraction", run<SaplingState>, sap + "1.5}", "E:expected `,` or `}` at line 1 column 48"},
      {"u32 too large", run<ScanPoint>, "[4294967296]",
       "E:invalid value: integer `4294967296`, expected u32 at line 1 column 11"},
      {"minus zero is the integer 0", run<Payment>, R"(["a",-0])", R"({"to":"a","amount":0,"memo":null})"},
      {"minus zero for signed members", run<TxInfo>, R"(["t",-0,-0,true,[],[],-0,-0,[]])",
       R"({"txid":"t","height":0,"time":0,"coinbase":true,"inputs":[],"outputs":[],"sapling_spends":0,"sapling_value_balance":0,"sent_to":[],"orchard_actions":0,"orchard_value_balance":0})"},
      {"minus zero with a fraction", run<Payment>, R"(["a",-0.0])",
       "E:invalid type: floating point `-0.0`, expected u64 at line 1 column 9"},
      {"u64 minus one", run<Payment>, R"(["a",-1])", "E:invalid value: integer `-1`, expected u64 at line 1 column 7"},
      {"u64 beyond 64 bits", run<Payment>, R"(["a",18446744073709551616])",
       "E:invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 25"},
      {"i64 range", run<TxInfo>, R"(["t",null,null,true,[],[],0,9223372036854775808])",
       "E:invalid value: integer `9223372036854775808`, expected i64 at line 1 column 47"},
      {"negative count", run<TxInfo>, R"(["t",null,null,true,[],[],0,0,[],-1])",
       "E:invalid value: integer `-1`, expected u32 at line 1 column 35"},
      {"exponent", run<Payment>, R"(["a",1e2])", "E:invalid type: floating point `100.0`, expected u64 at line 1 column 8"},
      {"null for a text", run<Payment>, R"([null])", "E:invalid type: null, expected a string at line 1 column 5"},
      {"input pair with null id", run<TxInfo>, R"(["t",null,null,false,[[null,1]]])",
       "E:invalid type: null, expected a string at line 1 column 27"},
      {"output pair swapped", run<TxInfo>, R"(["t",null,null,false,[],[["a",1]]])",
       "E:invalid type: string \"a\", expected u64 at line 1 column 29"},
      {"pair of one", run<TxInfo>, R"(["t",null,null,false,[["a"]]])",
       "E:invalid length 1, expected a tuple of size 2 at line 1 column 27"},
      {"pair of three", run<TxInfo>, R"(["t",null,null,false,[["a",1,2]]])",
       "E:trailing characters at line 1 column 30"},
  });
}

TEST(RecordRead, SyntaxErrors) {
  check({
      {"eof list", run<Payment>, R"(["a")", "E:EOF while parsing a list at line 1 column 4"},
      {"eof object", run<Payment>, R"({"to":"a")", "E:EOF while parsing an object at line 1 column 9"},
      {"eof string", run<Payment>, R"({"to":"a)", "E:EOF while parsing a string at line 1 column 8"},
      {"eof value", run<Payment>, R"({"to":)", "E:EOF while parsing a value at line 1 column 6"},
      {"empty text", run<Payment>, "", "E:EOF while parsing a value at line 1 column 0"},
      {"colon", run<Payment>, R"({"to" 1})", "E:expected `:` at line 1 column 7"},
      {"list comma", run<Payment>, R"(["a" 1])", "E:expected `,` or `]` at line 1 column 6"},
      {"object comma", run<Payment>, R"({"to":"a" "b"})", "E:expected `,` or `}` at line 1 column 11"},
      {"ident", run<Payment>, R"(["a",1,nul])", "E:expected ident at line 1 column 11"},
      {"value", run<Payment>, R"(["a",1,x])", "E:expected value at line 1 column 8"},
      {"escape", run<Payment>, R"(["\q"])", "E:invalid escape at line 1 column 4"},
      {"number", run<Payment>, R"(["a",1.])", "E:invalid number at line 1 column 8"},
      {"number exponent", run<Payment>, R"(["a",1ex])", "E:invalid number at line 1 column 8"},
      {"float range", run<Payment>, R"(["a",1e999])", "E:number out of range at line 1 column 10"},
      {"code point", run<Payment>, "[\"\xff\"]", "E:invalid unicode code point at line 1 column 4"},
      {"control character", run<Payment>, "[\"a\nb\"]",
       "E:control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
      {"key must be a string", run<Payment>, R"({"to":"a",1:2})", "E:key must be a string at line 1 column 11"},
      {"lone surrogate", run<Payment>, R"(["\udc00"])", "E:lone leading surrogate in hex escape at line 1 column 8"},
      {"surrogate pair", run<Payment>, R"(["\ud83d\ude00",1])", "{\"to\":\"\xf0\x9f\x98\x80\",\"amount\":1,\"memo\":null}"},
      {"surrogate then other", run<Payment>, R"(["\ud83d\u0041"])", "E:lone leading surrogate in hex escape at line 1 column 14"},
      {"surrogate unfinished", run<Payment>, R"(["\ud83dx"])", "E:unexpected end of hex escape at line 1 column 9"},
      {"hex escape short", run<Payment>, R"(["\u12)", "E:EOF while parsing a string at line 1 column 6"},
      {"trailing comma object", run<Payment>, R"({"to":"a",})", "E:trailing comma at line 1 column 11"},
      {"trailing characters", run<Payment>, R"(["a",1] x)", "E:trailing characters at line 1 column 9"},
      {"white space after", run<Payment>, " [\"a\",1]\n\t ", R"({"to":"a","amount":1,"memo":null})"},
      {"lines counted", run<Payment>, "{\n\"to\":\"a\",\n  \"amount\":x}", "E:expected value at line 3 column 12"},
      {"type error", run<Payment>, "5", "E:invalid type: integer `5`, expected struct Payment at line 1 column 1"},
      {"string for a record", run<Payment>, R"("a\"b")",
       "E:invalid type: string \"a\\\"b\", expected struct Payment at line 1 column 6"},
  });
}

// Nesting is allowed to 127 levels, and a value opening the 128th is refused. A 35-character
// prefix comes before the brackets, so with 125 the last '[' lands at column 160 and is the one
// reported.
TEST(RecordRead, RecursionLimit) {
  // The record is level 1; a list member adds levels of its own.
  auto utxo_with = [](int levels) {
    // Builds levels empty nested lists, e.g. 2 gives [[]], as the value of an unknown key x in the
    // single output.
    std::string v(static_cast<size_t>(levels), '[');
    v += std::string(static_cast<size_t>(levels), ']');
    return R"({"height":0,"txs":{},"utxos":[{"x":)" + v + "}]}";
  };
  // Levels: the state 1, the list 2, the output 3, so 124 more fit.
  EXPECT_EQ(reread<TransparentState>(utxo_with(124)), "E:missing field `coinbase` at line 1 column 284");
  // With 124 levels the nesting parses, and the row fails later at the output's closing brace,
  // column 35 + 124 + 124 + 1 = 284, for lack of coinbase.
  EXPECT_EQ(reread<TransparentState>(utxo_with(125)), "E:recursion limit exceeded at line 1 column 160");
}

// The 15-character prefix puts the 127th '[' at column 142. With braces each level is {"k": of
// five characters, so the 127th begins at 15 + 126 × 5 + 1 = 646.
TEST(RecordRead, RecursionLimitHoldsInSkippedMembers) {
  // A key that names no member is read and dropped; its nesting counts too.
  auto rpc_with = [](int levels, char open, char close) {
    std::string v;
    // Each level is either a bare '[' or an object with the single key k, so list and object
    // nesting are limited alike; the innermost value is 0.
    for (int i = 0; i < levels; ++i) v += open == '{' ? std::string(R"({"k":)") : std::string(1, open);
    v += "0";
    v += std::string(static_cast<size_t>(levels), close);
    return R"({"url":"u","x":)" + v + "}";
  };
  // The record written back once the unknown member x is dropped and the defaults are filled in.
  const std::string ok = R"({"url":"u","cookie_path":null,"timeout_secs":15,"mode":"OwnNode"})";
  // The record is level 1, so 126 more fit and the 127th opens level 128.
  EXPECT_EQ(reread<RpcConfig>(rpc_with(126, '[', ']')), ok);
  EXPECT_EQ(reread<RpcConfig>(rpc_with(127, '[', ']')), "E:recursion limit exceeded at line 1 column 142");
  EXPECT_EQ(reread<RpcConfig>(rpc_with(126, '{', '}')), ok);
  EXPECT_EQ(reread<RpcConfig>(rpc_with(127, '{', '}')), "E:recursion limit exceeded at line 1 column 646");
  // The limit does not outlast the skipped member: siblings still read.
  EXPECT_EQ(reread<RpcConfig>(R"({"x":[[1],[2]],"y":{"a":[]},"url":"u"})"), ok);
}

}  // namespace
