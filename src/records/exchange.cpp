/*
 * Reads and writes the exchange records as JSON: address book entries, payments, send records,
 * deep forks and the chain watch, gathered in ExchangeData. Reading is table driven: each
 * RecordDesc lists a record's members with their presence rule and reader, and read_record_value
 * fills the record from that table. Writing is done by hand, and most members read as Defaulted
 * are left out when they hold zero, false or an empty value, so that what is read back equals what
 * was written. DeepFork and ChainWatch also write extra members for older readers, which from_json
 * folds back in or drops.
 */
#include "records/exchange.hpp"

#include <algorithm>
#include <array>

namespace records {

namespace {

// The array index is the AddressKind value: read_address_kind casts the matched index to the enum
// and address_kind_json indexes by it. The order here must therefore follow the enum, and these
// strings are the stored spellings.
constexpr std::array<std::string_view, 2> kKindNames{"sapling", "unified"};

// The kind member needs its own reader because it is stored as one of the names above; a refused
// name passes its reader error through unchanged.
JStatus read_kind(JsonReader& r, BookEntry& e) {
  auto k = read_address_kind(r);
  if (!k) return std::unexpected(std::move(k).error());
  e.kind = *k;
  return {};
}

// The count in the template argument must equal the number of rows; write_json emits the same six
// members and writes label only when it is set.
const RecordDesc<BookEntry, 6> kBookEntry{"BookEntry",
                                          {{
                                              VE_RECORD_FIELD(BookEntry, index, Required),
                                              {"kind", Presence::Required, read_kind},
                                              VE_RECORD_FIELD(BookEntry, address, Required),
                                              VE_RECORD_FIELD(BookEntry, label, OptionalDefaulted),
                                              VE_RECORD_FIELD(BookEntry, created, Required),
                                              VE_RECORD_FIELD(BookEntry, created_height, Required),
                                          }}};

// write_json always writes memo, even though reading tolerates its absence.
const RecordDesc<Payment, 3> kPayment{"Payment",
                                      {{
                                          VE_RECORD_FIELD(Payment, to, Required),
                                          VE_RECORD_FIELD(Payment, amount, Required),
                                          VE_RECORD_FIELD(Payment, memo, OptionalDefaulted),
                                      }}};

// Thirty-one rows, in the order write_json emits them. request_id, txid, payments, fee,
// expiry_height, created and raw_hex are required and always written. Every other member is
// written only when it is true, non-zero, non-empty or set, so its Defaulted or OptionalDefaulted
// rule restores the same value on reading.
const RecordDesc<SendRecord, 31> kSendRecord{"SendRecord",
                                            {{
                                                VE_RECORD_FIELD(SendRecord, request_id, Required),
                                                VE_RECORD_FIELD(SendRecord, txid, Required),
                                                VE_RECORD_FIELD(SendRecord, payments, Required),
                                                VE_RECORD_FIELD(SendRecord, shield, Defaulted),
                                                VE_RECORD_FIELD(SendRecord, fee, Required),
                                                VE_RECORD_FIELD(SendRecord, expiry_height, Required),
                                                VE_RECORD_FIELD(SendRecord, created, Required),
                                                VE_RECORD_FIELD(SendRecord, raw_hex, Required),
                                                VE_RECORD_FIELD(SendRecord, rejected, OptionalDefaulted),
                                                VE_RECORD_FIELD(SendRecord, scan_floor, Defaulted),
                                                VE_RECORD_FIELD(SendRecord, expired, Defaulted),
                                                VE_RECORD_FIELD(SendRecord, scan_floor_provisional, Defaulted),
                                                VE_RECORD_FIELD(SendRecord, window_from, Defaulted),
                                                VE_RECORD_FIELD(SendRecord, lowest_note, Defaulted),
                                                VE_RECORD_FIELD(SendRecord, final_height, Defaulted),
                                                VE_RECORD_FIELD(SendRecord, mined_after_expired, Defaulted),
                                                VE_RECORD_FIELD(SendRecord, verdict_hash, Defaulted),
                                                VE_RECORD_FIELD(SendRecord, verdict_checked, Defaulted),
                                                VE_RECORD_FIELD(SendRecord, withdrawn_height, Defaulted),
                                                VE_RECORD_FIELD(SendRecord, withdrawn_hash, Defaulted),
                                                VE_RECORD_FIELD(SendRecord, withdrawn_expired, Defaulted),
                                                VE_RECORD_FIELD(SendRecord, withdrawn_rejected, OptionalDefaulted),
                                                VE_RECORD_FIELD(SendRecord, spent_inputs, Defaulted),
                                                VE_RECORD_FIELD(SendRecord, spent_nullifiers, Defaulted),
                                                VE_RECORD_FIELD(SendRecord, verdict_withdrawn, Defaulted),
                                                VE_RECORD_FIELD(SendRecord, change, Defaulted),
                                                VE_RECORD_FIELD(SendRecord, shielded_change, Defaulted),
                                                VE_RECORD_FIELD(SendRecord, orchard_change, Defaulted),
                                                VE_RECORD_FIELD(SendRecord, alarm_untold, Defaulted),
                                                VE_RECORD_FIELD(SendRecord, withdrawn_untold, Defaulted),
                                                VE_RECORD_FIELD(SendRecord, again_untold, Defaulted),
                                            }}};

// A fork as the file holds it. While L is not known, `last_shared` (the
// highest block L can be) is written to `last_shared_bound`, and
// `last_shared` as 0: the previous release, which knows no `unanswered`,
// reads that as L and names a rescan from block 1 rather than one above L.
struct StoredFork : DeepFork {
  // Filled only when reading, and zero means the file holds no bound; DeepFork::write_json writes
  // this member itself from last_shared.
  uint32_t last_shared_bound = 0;
};

// Reads into StoredFork rather than DeepFork so the extra bound member has somewhere to land;
// from_json then slices it back to a DeepFork.
const RecordDesc<StoredFork, 9> kDeepFork{"DeepFork",
                                          {{
                                              VE_RECORD_FIELD(StoredFork, last_shared, Required),
                                              VE_RECORD_FIELD(StoredFork, top_height, Required),
                                              VE_RECORD_FIELD(StoredFork, top_hash, Defaulted),
                                              VE_RECORD_FIELD(StoredFork, tip_height, Defaulted),
                                              VE_RECORD_FIELD(StoredFork, tip_hash, Defaulted),
                                              VE_RECORD_FIELD(StoredFork, on_node, Defaulted),
                                              VE_RECORD_FIELD(StoredFork, unanswered, Defaulted),
                                              VE_RECORD_FIELD(StoredFork, tip_unanswered, Defaulted),
                                              VE_RECORD_FIELD(StoredFork, last_shared_bound, Defaulted),
                                          }}};

// last_fork is read as written, and from_json decides afterwards whether it was only the summary
// that this version adds.
const RecordDesc<ChainWatch, 6> kChainWatch{"ChainWatch",
                                            {{
                                                VE_RECORD_FIELD(ChainWatch, locator, Defaulted),
                                                VE_RECORD_FIELD(ChainWatch, compare, Defaulted),
                                                VE_RECORD_FIELD(ChainWatch, fork, OptionalDefaulted),
                                                VE_RECORD_FIELD(ChainWatch, last_fork, OptionalDefaulted),
                                                VE_RECORD_FIELD(ChainWatch, top, Defaulted),
                                                VE_RECORD_FIELD(ChainWatch, past_forks, Defaulted),
                                            }}};

// Both lists are Defaulted on reading, though write_json always writes them, even when they are
// empty.
const RecordDesc<ExchangeData, 2> kExchange{"ExchangeData",
                                            {{
                                                VE_RECORD_FIELD(ExchangeData, addresses, Defaulted),
                                                VE_RECORD_FIELD(ExchangeData, sends, Defaulted),
                                            }}};

}  // namespace

// Indexes kKindNames by the enum's underlying value.
std::string_view address_kind_json(AddressKind k) { return kKindNames[static_cast<size_t>(k)]; }
// The capitalised form for display; any kind other than Sapling shows as Unified.
std::string_view address_kind_display(AddressKind k) {
  return k == AddressKind::Sapling ? "Sapling" : "Unified";
}

// read_enum yields the position of the matched name, which becomes the enum value; an unknown name
// keeps the reader's error.
JResult<AddressKind> read_address_kind(JsonReader& r) {
  auto idx = r.read_enum(kKindNames);
  if (!idx) return std::unexpected(std::move(idx).error());
  return static_cast<AddressKind>(*idx);
}

void BookEntry::write_json(JsonWriter& w) const {
  w.begin_object();
  w.member("index", index);
  w.key("kind");
  w.string(address_kind_json(kind));
  w.member("address", address);
  if (label) w.member("label", *label);
  w.member("created", created);
  w.member("created_height", created_height);
  w.end_object();
}

JResult<BookEntry> BookEntry::from_json(JsonReader& r) { return read_record_value(r, kBookEntry); }

void Payment::write_json(JsonWriter& w) const {
  w.begin_object();
  w.member("to", to);
  w.member("amount", amount);
  w.member("memo", memo);
  w.end_object();
}

JResult<Payment> Payment::from_json(JsonReader& r) { return read_record_value(r, kPayment); }

void SendRecord::write_json(JsonWriter& w) const {
  w.begin_object();
  w.member("request_id", request_id);
  w.member("txid", txid);
  w.member("payments", payments);
  if (shield) w.member("shield", true);
  w.member("fee", fee);
  w.member("expiry_height", expiry_height);
  w.member("created", created);
  w.member("raw_hex", raw_hex);
  if (rejected) w.member("rejected", *rejected);
  if (scan_floor != 0) w.member("scan_floor", scan_floor);
  if (expired) w.member("expired", true);
  if (scan_floor_provisional) w.member("scan_floor_provisional", true);
  if (window_from != 0) w.member("window_from", window_from);
  if (lowest_note != 0) w.member("lowest_note", lowest_note);
  if (final_height != 0) w.member("final_height", final_height);
  if (mined_after_expired) w.member("mined_after_expired", true);
  if (!verdict_hash.empty()) w.member("verdict_hash", verdict_hash);
  if (verdict_checked) w.member("verdict_checked", true);
  if (withdrawn_height != 0) w.member("withdrawn_height", withdrawn_height);
  if (!withdrawn_hash.empty()) w.member("withdrawn_hash", withdrawn_hash);
  if (withdrawn_expired) w.member("withdrawn_expired", true);
  if (withdrawn_rejected) w.member("withdrawn_rejected", *withdrawn_rejected);
  if (!spent_inputs.empty()) w.member("spent_inputs", spent_inputs);
  if (!spent_nullifiers.empty()) w.member("spent_nullifiers", spent_nullifiers);
  if (verdict_withdrawn) w.member("verdict_withdrawn", true);
  if (change != 0) w.member("change", change);
  if (shielded_change != 0) w.member("shielded_change", shielded_change);
  if (orchard_change != 0) w.member("orchard_change", orchard_change);
  if (alarm_untold) w.member("alarm_untold", true);
  if (!withdrawn_untold.empty()) w.member("withdrawn_untold", withdrawn_untold);
  if (again_untold) w.member("again_untold", true);
  w.end_object();
}

void DeepFork::write_json(JsonWriter& w) const {
  w.begin_object();
  // While shared_known() is false, the real value never goes into last_shared: it is written as 0
  // and moved to last_shared_bound. Example: an unknown L bounded at 1200 is written as
  // last_shared 0 and last_shared_bound 1200.
  w.member("last_shared", shared_known() ? last_shared : uint32_t{0});
  w.member("top_height", top_height);
  if (!top_hash.empty()) w.member("top_hash", top_hash);
  // tip_hash is written only with a non-zero tip_height, so an unset tip leaves both members
  // absent.
  if (tip_height != 0) {
    w.member("tip_height", tip_height);
    w.member("tip_hash", tip_hash);
  }
  if (on_node) w.member("on_node", true);
  if (unanswered != 0) w.member("unanswered", unanswered);
  if (tip_unanswered != 0) w.member("tip_unanswered", tip_unanswered);
  // A zero bound is left out, and it reads back as 0 either way.
  if (!shared_known() && last_shared != 0) w.member("last_shared_bound", last_shared);
  w.end_object();
}

JResult<DeepFork> DeepFork::from_json(JsonReader& r) {
  auto stored = read_record_value(r, kDeepFork);
  if (!stored) return std::unexpected(std::move(stored).error());
  // The cast moves only the DeepFork part; last_shared_bound lives in the StoredFork part, so it
  // can still be read from stored afterwards.
  DeepFork fork = std::move(static_cast<DeepFork&>(*stored));
  // Files written before the bound had a member of its own hold it in
  // `last_shared`, and are read as they were.
  if (!fork.shared_known() && stored->last_shared_bound != 0) fork.last_shared = stored->last_shared_bound;
  // Example: stored last_shared 0 with bound 1200 gives last_shared 1200 when shared_known() is
  // false for the fork read; when it is true, the stored last_shared is kept and the bound is
  // ignored.
  return fork;
}

// Folds every past fork into one range, taking the lowest last_shared and the highest top_height
// and leaving other members at their defaults. Example: forks with L 100 and top 150 and with L 80
// and top 120 give L 80 and top 150; no past forks give none.
std::optional<DeepFork> ChainWatch::past_summary() const {
  if (past_forks.empty()) return std::nullopt;
  DeepFork out{.last_shared = past_forks.front().last_shared, .top_height = past_forks.front().top_height};
  for (const DeepFork& f : past_forks) {
    out.last_shared = std::min(out.last_shared, f.last_shared);
    out.top_height = std::max(out.top_height, f.top_height);
  }
  return out;
}

void ChainWatch::write_json(JsonWriter& w) const {
  w.begin_object();
  if (!locator.empty()) w.member("locator", locator);
  if (compare) w.member("compare", true);
  if (fork) w.member("fork", *fork);
  // A real last_fork is written as it is; the summary of past_forks is written in its place only
  // when there is none.
  if (last_fork) {
    w.member("last_fork", *last_fork);
  } else if (const auto summary = past_summary()) {
    // The release before the previous one keeps one cleared fork, here, and
    // rewinds the cursors it holds to its L: the cleared forks as one range,
    // so that a file it saved still rewinds every cursor one of them holds.
    // Its reader needs `top_hash`. The previous release joins this range to
    // the cleared forks when it opens the file.
    w.key("last_fork");
    // Written member by member rather than through DeepFork::write_json, so top_hash appears even
    // though it is empty, which DeepFork::write_json would leave out.
    w.begin_object();
    w.member("last_shared", summary->last_shared);
    w.member("top_height", summary->top_height);
    w.member("top_hash", std::string());
    w.end_object();
  }
  if (top != 0) w.member("top", top);
  // past_forks itself is written as well, so this version reads back the full list and not just
  // the range.
  if (!past_forks.empty()) w.member("past_forks", past_forks);
  w.end_object();
}

JResult<ChainWatch> ChainWatch::from_json(JsonReader& r) {
  auto out = read_record_value(r, kChainWatch);
  // The range this version writes beside the cleared forks says nothing
  // more; one the previous release wrote is mapped when the file is opened.
  if (out && out->last_fork && out->last_fork == out->past_summary()) out->last_fork.reset();
  // A failed read returns its error unchanged; when past_forks is empty there is no summary, so
  // any last_fork that was read is kept.
  return out;
}

JResult<SendRecord> SendRecord::from_json(JsonReader& r) { return read_record_value(r, kSendRecord); }

void ExchangeData::write_json(JsonWriter& w) const {
  w.begin_object();
  w.member("addresses", addresses);
  w.member("sends", sends);
  w.end_object();
}

JResult<ExchangeData> ExchangeData::from_json(JsonReader& r) { return read_record_value(r, kExchange); }

}  // namespace records
