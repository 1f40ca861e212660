// Exchange state: the deposit address book and the withdrawal records.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/json.hpp"

namespace records {

enum class AddressKind : uint8_t { Sapling = 0, Unified = 1 };

// "sapling" / "unified" (stored form).
std::string_view address_kind_json(AddressKind k);
// "Sapling" / "Unified" (shown in listings).
std::string_view address_kind_display(AddressKind k);
JResult<AddressKind> read_address_kind(JsonReader& r);

struct BookEntry {
  uint64_t index = 0;
  AddressKind kind = AddressKind::Sapling;
  std::string address;
  std::optional<std::string> label;
  uint64_t created = 0;
  uint32_t created_height = 0;

  bool operator==(const BookEntry&) const = default;
  void write_json(JsonWriter& w) const;
  static JResult<BookEntry> from_json(JsonReader& r);
  static constexpr std::string_view expecting() { return "struct BookEntry"; }
};

struct Payment {
  std::string to;
  uint64_t amount = 0;
  std::optional<std::string> memo;

  bool operator==(const Payment&) const = default;
  void write_json(JsonWriter& w) const;
  static JResult<Payment> from_json(JsonReader& r);
  static constexpr std::string_view expecting() { return "struct Payment"; }
};

struct SendRecord {
  std::string request_id;
  std::string txid;
  std::vector<Payment> payments;
  bool shield = false;
  uint64_t fee = 0;
  uint32_t expiry_height = 0;
  uint64_t created = 0;
  std::string raw_hex;
  std::optional<std::string> rejected;
  // As in PendingTx: kept as earlier versions wrote it.
  uint32_t scan_floor = 0;
  // The transaction was given up unmined: no chain the node may still move
  // to can mine it. Kept so that it keeps reading "expired" after the scan
  // state is reset; cleared once the scan shows it mined after all.
  bool expired = false;
  bool scan_floor_provisional = false;
  // As in PendingTx.
  uint32_t window_from = 0;
  uint32_t lowest_note = 0;
  // The block it was mined in, kept once it was final there: it reads
  // "mined" and final from then on, whatever later resets of the scan do.
  // 0 until then.
  uint32_t final_height = 0;
  // It was found mined after it had been given up and read "expired", or
  // after the node refused it: the exchange may have paid it a second time.
  // Kept for the operator.
  bool mined_after_expired = false;
  // The hash of the block its verdict rests on: for a final one the block
  // at final_height, for one given up the block at its expiry height.
  // Empty for a verdict kept before blocks were.
  std::string verdict_hash;
  // A round found that block on the node's chain on its own: only then may
  // it vouch for, or be vouched for by, the other verdicts' blocks.
  bool verdict_checked = false;
  // The node's chain replaced the block of its verdict: the block it kept
  // (height and hash), and whether that verdict gave it up. It reads
  // "pending" until it is settled again; 0 when not withdrawn. Its
  // "rejected" text waits in withdrawn_rejected meanwhile.
  uint32_t withdrawn_height = 0;
  std::string withdrawn_hash;
  bool withdrawn_expired = false;
  std::optional<std::string> withdrawn_rejected;
  // What it spends ("{txid}:{index}" outputs and note nullifiers), kept
  // once its pending record is gone: a withdrawn verdict's coins stay
  // locked.
  std::vector<std::string> spent_inputs;
  std::vector<std::string> spent_nullifiers;

  bool operator==(const SendRecord&) const = default;
  void write_json(JsonWriter& w) const;
  static JResult<SendRecord> from_json(JsonReader& r);
  static constexpr std::string_view expecting() { return "struct SendRecord"; }
};

// Where the node's chain parted from the wallet's deeper than the wallet
// follows: `last_shared` (L) is the highest block of the locator the node
// still held, `top` the highest block the wallet had stored there.
struct DeepFork {
  uint32_t last_shared = 0;
  uint32_t top_height = 0;
  std::string top_hash;

  bool operator==(const DeepFork&) const = default;
  void write_json(JsonWriter& w) const;
  static JResult<DeepFork> from_json(JsonReader& r);
  static constexpr std::string_view expecting() { return "struct DeepFork"; }
};

// The wallet's view of the chain beyond one scan: kept across rescans.
struct ChainWatch {
  // Hashes of blocks the wallet's scans passed, by height: dense within the
  // reorganisation depth below its highest entry, ever sparser below, with
  // the block below a scan's start.
  std::map<uint32_t, std::string> locator;
  // Set by every reset of the scan: the next round compares the locator
  // with the node before the new scan adds to it.
  bool compare = false;
  // A deeper reorganisation found and not yet settled.
  std::optional<DeepFork> fork;
  // The last fork found, kept after it cleared (the deposit listing's
  // rewind rests on it).
  std::optional<DeepFork> last_fork;

  bool empty() const { return locator.empty() && !compare && !fork && !last_fork; }
  bool operator==(const ChainWatch&) const = default;
  void write_json(JsonWriter& w) const;
  static JResult<ChainWatch> from_json(JsonReader& r);
  static constexpr std::string_view expecting() { return "struct ChainWatch"; }
};

struct ExchangeData {
  std::vector<BookEntry> addresses;
  std::map<std::string, SendRecord> sends;  // by request id

  bool empty() const { return addresses.empty() && sends.empty(); }
  bool operator==(const ExchangeData&) const = default;
  void write_json(JsonWriter& w) const;
  static JResult<ExchangeData> from_json(JsonReader& r);
  static constexpr std::string_view expecting() { return "struct ExchangeData"; }
};

}  // namespace records
