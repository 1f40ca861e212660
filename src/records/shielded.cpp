/*
 * Stores the shielded scan state as JSON: received Sapling and Orchard notes, the scan points that
 * hold them, and the SaplingState that holds the tip and the history of scan points. Writers nest,
 * so a SaplingState writes its scan points and each of those writes its notes. Readers go through
 * read_record_value with the field tables below, which list the same keys as the writers and in
 * the same order. A member added to a record needs a line in its writer, an entry in its table and
 * a matching count in the RecordDesc template argument.
 */
#include "records/shielded.hpp"

namespace records {

namespace {

// Every member is Required except the spend pair, spent_in and spent_height, which are Optional.
const RecordDesc<NoteRec, 12> kNoteRec{"NoteRec",
                                       {{
                                           VE_RECORD_FIELD(NoteRec, txid, Required),
                                           VE_RECORD_FIELD(NoteRec, output_index, Required),
                                           VE_RECORD_FIELD(NoteRec, height, Required),
                                           VE_RECORD_FIELD(NoteRec, value, Required),
                                           VE_RECORD_FIELD(NoteRec, internal, Required),
                                           VE_RECORD_FIELD(NoteRec, recipient, Required),
                                           VE_RECORD_FIELD(NoteRec, rseed, Required),
                                           VE_RECORD_FIELD(NoteRec, nullifier, Required),
                                           VE_RECORD_FIELD(NoteRec, memo, Required),
                                           VE_RECORD_FIELD(NoteRec, witness, Required),
                                           VE_RECORD_FIELD(NoteRec, spent_in, Optional),
                                           VE_RECORD_FIELD(NoteRec, spent_height, Optional),
                                       }}};

// Same layout as the Sapling table with action_index in place of output_index and rho added before
// rseed, giving thirteen entries.
const RecordDesc<OrchardNoteRec, 13> kOrchardNoteRec{
    "OrchardNoteRec",
    {{
        VE_RECORD_FIELD(OrchardNoteRec, txid, Required),
        VE_RECORD_FIELD(OrchardNoteRec, action_index, Required),
        VE_RECORD_FIELD(OrchardNoteRec, height, Required),
        VE_RECORD_FIELD(OrchardNoteRec, value, Required),
        VE_RECORD_FIELD(OrchardNoteRec, internal, Required),
        VE_RECORD_FIELD(OrchardNoteRec, recipient, Required),
        VE_RECORD_FIELD(OrchardNoteRec, rho, Required),
        VE_RECORD_FIELD(OrchardNoteRec, rseed, Required),
        VE_RECORD_FIELD(OrchardNoteRec, nullifier, Required),
        VE_RECORD_FIELD(OrchardNoteRec, memo, Required),
        VE_RECORD_FIELD(OrchardNoteRec, witness, Required),
        VE_RECORD_FIELD(OrchardNoteRec, spent_in, Optional),
        VE_RECORD_FIELD(OrchardNoteRec, spent_height, Optional),
    }}};

// The two Orchard members are Defaulted, unlike the four Required members before them.
const RecordDesc<ScanPoint, 6> kScanPoint{"ScanPoint",
                                          {{
                                              VE_RECORD_FIELD(ScanPoint, height, Required),
                                              VE_RECORD_FIELD(ScanPoint, block_hash, Required),
                                              VE_RECORD_FIELD(ScanPoint, tree, Required),
                                              VE_RECORD_FIELD(ScanPoint, notes, Required),
                                              VE_RECORD_FIELD(ScanPoint, orchard_tree, Defaulted),
                                              VE_RECORD_FIELD(ScanPoint, orchard_notes, Defaulted),
                                          }}};

// tip is Optional and current_diversifier OptionalDefaulted; the six members after history are
// Defaulted.
const RecordDesc<SaplingState, 11> kSaplingState{
    "SaplingState",
    {{
        VE_RECORD_FIELD(SaplingState, birthday, Required),
        VE_RECORD_FIELD(SaplingState, next_diversifier, Required),
        VE_RECORD_FIELD(SaplingState, current_diversifier, OptionalDefaulted),
        VE_RECORD_FIELD(SaplingState, tip, Optional),
        VE_RECORD_FIELD(SaplingState, history, Required),
        VE_RECORD_FIELD(SaplingState, txs, Defaulted),
        VE_RECORD_FIELD(SaplingState, note_blocks, Defaulted),
        VE_RECORD_FIELD(SaplingState, start, Defaulted),
        VE_RECORD_FIELD(SaplingState, lookup_from, Defaulted),
        VE_RECORD_FIELD(SaplingState, high_tip, Defaulted),
        VE_RECORD_FIELD(SaplingState, recent_hashes, Defaulted),
    }}};

}  // namespace

// Writes the twelve keys in table order; spent_in and spent_height are emitted whether set or not,
// so even an unspent note carries both keys.
void NoteRec::write_json(JsonWriter& w) const {
  w.begin_object();
  w.member("txid", txid);
  w.member("output_index", output_index);
  w.member("height", height);
  w.member("value", value);
  w.member("internal", internal);
  w.member("recipient", recipient);
  w.member("rseed", rseed);
  w.member("nullifier", nullifier);
  w.member("memo", memo);
  w.member("witness", witness);
  w.member("spent_in", spent_in);
  w.member("spent_height", spent_height);
  w.end_object();
}

JResult<NoteRec> NoteRec::from_json(JsonReader& r) { return read_record_value(r, kNoteRec); }

void OrchardNoteRec::write_json(JsonWriter& w) const {
  w.begin_object();
  w.member("txid", txid);
  w.member("action_index", action_index);
  w.member("height", height);
  w.member("value", value);
  w.member("internal", internal);
  w.member("recipient", recipient);
  w.member("rho", rho);
  w.member("rseed", rseed);
  w.member("nullifier", nullifier);
  w.member("memo", memo);
  w.member("witness", witness);
  w.member("spent_in", spent_in);
  w.member("spent_height", spent_height);
  w.end_object();
}

JResult<OrchardNoteRec> OrchardNoteRec::from_json(JsonReader& r) {
  return read_record_value(r, kOrchardNoteRec);
}

// orchard_tree and orchard_notes are written unconditionally, even when empty, though the table
// lists them as Defaulted.
void ScanPoint::write_json(JsonWriter& w) const {
  w.begin_object();
  w.member("height", height);
  w.member("block_hash", block_hash);
  w.member("tree", tree);
  w.member("notes", notes);
  w.member("orchard_tree", orchard_tree);
  w.member("orchard_notes", orchard_notes);
  w.end_object();
}

JResult<ScanPoint> ScanPoint::from_json(JsonReader& r) { return read_record_value(r, kScanPoint); }

void SaplingState::write_json(JsonWriter& w) const {
  w.begin_object();
  w.member("birthday", birthday);
  w.member("next_diversifier", next_diversifier);
  w.member("current_diversifier", current_diversifier);
  w.member("tip", tip);
  w.member("history", history);
  w.member("txs", txs);
  w.member("note_blocks", note_blocks);
  // Left out at 0 or when empty. With start at 0, first_block() falls back to the birthday:
  // birthday 500 and start 0 give 500, while start 420 gives 420.
  if (start != 0) w.member("start", start);
  if (lookup_from != 0) w.member("lookup_from", lookup_from);
  if (high_tip != 0) w.member("high_tip", high_tip);
  if (!recent_hashes.empty()) w.member("recent_hashes", recent_hashes);
  w.end_object();
}

// Reads with kSaplingState, which lets the four members the writer above may omit be absent.
JResult<SaplingState> SaplingState::from_json(JsonReader& r) {
  return read_record_value(r, kSaplingState);
}

}  // namespace records
