/*
 * Gives three stored records, an imported key, a pending transaction and the watch-only viewing
 * key, their JSON form. Each type writes its members by hand in a fixed key order. Each reads them
 * back through read_record_value with a field table kept in this file's anonymous namespace. The
 * tables list the same keys in the same order as the writers, each with a presence kind. A member
 * added to one of these structs therefore needs a line in its writer, an entry in its table and a
 * matching count in the RecordDesc template argument.
 */
#include "records/node_records.hpp"

namespace records {

namespace {

// Three keys, with label the only Optional one; the writer below still emits label whether it is
// set or not.
const RecordDesc<ImportedKey, 3> kImportedKey{"ImportedKey",
                                              {{
                                                  VE_RECORD_FIELD(ImportedKey, secret_hex, Required),
                                                  VE_RECORD_FIELD(ImportedKey, address, Required),
                                                  VE_RECORD_FIELD(ImportedKey, label, Optional),
                                              }}};

// One entry per member of PendingTx. The first seven are Required, change_address is Optional,
// expiry_height and created are Required again, and the nine after created are Defaulted, among
// them the three the writer may leave out.
const RecordDesc<PendingTx, 18> kPendingTx{"PendingTx",
                                           {{
                                               VE_RECORD_FIELD(PendingTx, txid, Required),
                                               VE_RECORD_FIELD(PendingTx, inputs, Required),
                                               VE_RECORD_FIELD(PendingTx, to, Required),
                                               VE_RECORD_FIELD(PendingTx, amount, Required),
                                               VE_RECORD_FIELD(PendingTx, fee, Required),
                                               VE_RECORD_FIELD(PendingTx, change, Required),
                                               VE_RECORD_FIELD(PendingTx, change_address, Optional),
                                               VE_RECORD_FIELD(PendingTx, expiry_height, Required),
                                               VE_RECORD_FIELD(PendingTx, created, Required),
                                               VE_RECORD_FIELD(PendingTx, nullifiers, Defaulted),
                                               VE_RECORD_FIELD(PendingTx, shielded_change, Defaulted),
                                               VE_RECORD_FIELD(PendingTx, orchard_change, Defaulted),
                                               VE_RECORD_FIELD(PendingTx, raw_hex, Defaulted),
                                               VE_RECORD_FIELD(PendingTx, spent_note_txids, Defaulted),
                                               VE_RECORD_FIELD(PendingTx, scan_floor, Defaulted),
                                               VE_RECORD_FIELD(PendingTx, scan_floor_provisional, Defaulted),
                                               VE_RECORD_FIELD(PendingTx, window_from, Defaulted),
                                               VE_RECORD_FIELD(PendingTx, lowest_note, Defaulted),
                                           }}};

const RecordDesc<WatchOnlyData, 3> kWatchOnly{"WatchOnlyData",
                                              {{
                                                  VE_RECORD_FIELD(WatchOnlyData, viewing_key, Required),
                                                  VE_RECORD_FIELD(WatchOnlyData, encoding, Required),
                                                  VE_RECORD_FIELD(WatchOnlyData, imported, Required),
                                              }}};

}  // namespace

// Keys go out in table order; secret_hex is handed to the writer as the SecretText member itself.
void ImportedKey::write_json(JsonWriter& w) const {
  w.begin_object();
  w.member("secret_hex", secret_hex);
  w.member("address", address);
  w.member("label", label);
  w.end_object();
}

// Key matching, presence checks and error texts all come from read_record_value driven by
// kImportedKey.
JResult<ImportedKey> ImportedKey::from_json(JsonReader& r) { return read_record_value(r, kImportedKey); }

void PendingTx::write_json(JsonWriter& w) const {
  w.begin_object();
  w.member("txid", txid);
  w.member("inputs", inputs);
  w.member("to", to);
  w.member("amount", amount);
  w.member("fee", fee);
  w.member("change", change);
  w.member("change_address", change_address);
  w.member("expiry_height", expiry_height);
  w.member("created", created);
  w.member("nullifiers", nullifiers);
  w.member("shielded_change", shielded_change);
  w.member("orchard_change", orchard_change);
  w.member("raw_hex", raw_hex);
  w.member("spent_note_txids", spent_note_txids);
  w.member("scan_floor", scan_floor);
  // These three are written only when they differ from their defaults (false, 0 and 0), so a
  // record with all three at their defaults carries none of these keys; scan_floor just above is
  // written unconditionally.
  if (scan_floor_provisional) w.member("scan_floor_provisional", true);
  if (window_from != 0) w.member("window_from", window_from);
  if (lowest_note != 0) w.member("lowest_note", lowest_note);
  w.end_object();
}

// Reads with kPendingTx, whose Defaulted entries cover the keys the writer above may omit.
JResult<PendingTx> PendingTx::from_json(JsonReader& r) { return read_record_value(r, kPendingTx); }

void WatchOnlyData::write_json(JsonWriter& w) const {
  w.begin_object();
  w.member("viewing_key", viewing_key);
  w.member("encoding", encoding);
  w.member("imported", imported);
  w.end_object();
}

JResult<WatchOnlyData> WatchOnlyData::from_json(JsonReader& r) { return read_record_value(r, kWatchOnly); }

}  // namespace records
