/*
 * Reads and writes a TxInfo transaction record as JSON. write_json emits its keys in the same
 * order as the kTxInfo table, and from_json reads them back through read_record_value with that
 * table.
 */
#include "records/tx_info.hpp"

namespace records {

namespace {
// height and time are Optional, the two Orchard members and deep are Defaulted, and the rest are
// Required.
const RecordDesc<TxInfo, 12> kTxInfo{"TxInfo",
                                     {{
                                         VE_RECORD_FIELD(TxInfo, txid, Required),
                                         VE_RECORD_FIELD(TxInfo, height, Optional),
                                         VE_RECORD_FIELD(TxInfo, time, Optional),
                                         VE_RECORD_FIELD(TxInfo, coinbase, Required),
                                         VE_RECORD_FIELD(TxInfo, inputs, Required),
                                         VE_RECORD_FIELD(TxInfo, outputs, Required),
                                         VE_RECORD_FIELD(TxInfo, sapling_spends, Required),
                                         VE_RECORD_FIELD(TxInfo, sapling_value_balance, Required),
                                         VE_RECORD_FIELD(TxInfo, sent_to, Required),
                                         VE_RECORD_FIELD(TxInfo, orchard_actions, Defaulted),
                                         VE_RECORD_FIELD(TxInfo, orchard_value_balance, Defaulted),
                                         VE_RECORD_FIELD(TxInfo, deep, Defaulted),
                                     }}};
}  // namespace

void TxInfo::write_json(JsonWriter& w) const {
  w.begin_object();
  w.member("txid", txid);
  w.member("height", height);
  w.member("time", time);
  w.member("coinbase", coinbase);
  w.member("inputs", inputs);
  w.member("outputs", outputs);
  w.member("sapling_spends", sapling_spends);
  w.member("sapling_value_balance", sapling_value_balance);
  w.member("sent_to", sent_to);
  w.member("orchard_actions", orchard_actions);
  w.member("orchard_value_balance", orchard_value_balance);
  // deep is left out unless it tests true, while the two Orchard members above are written
  // unconditionally even though their entries are Defaulted.
  if (deep) w.member("deep", deep);
  w.end_object();
}

JResult<TxInfo> TxInfo::from_json(JsonReader& r) { return read_record_value(r, kTxInfo); }

}  // namespace records
