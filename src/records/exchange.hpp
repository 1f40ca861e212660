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
  // That alarm was raised (when the file was opened, say) and no sync has
  // told the operator yet: the next round that reports says it, and clears
  // this with its save. The previous release skips the member.
  bool alarm_untold = false;
  // Read from files of the version that kept a block per verdict, mapped
  // when the file is opened and not written afterwards (see
  // Wallet::map_earlier_marks): the block a verdict rested on and whether a
  // round had found it, and what a withdrawn verdict had been.
  std::string verdict_hash;
  bool verdict_checked = false;
  // The block its final verdict rested on, while a scan that passed that
  // block without its transaction has left it unsettled: it reads
  // "pending" (or "mined" where the scan finds it elsewhere) and its coins
  // stay locked until it settles again, final or given up. 0 otherwise.
  uint32_t withdrawn_height = 0;
  std::string withdrawn_hash;
  bool withdrawn_expired = false;
  std::optional<std::string> withdrawn_rejected;
  // What it spends ("{txid}:{index}" outputs and note nullifiers), kept
  // once its pending record is gone: an unsettled verdict's coins stay
  // locked.
  std::vector<std::string> spent_inputs;
  std::vector<std::string> spent_nullifiers;
  // Its final verdict was unsettled once: the exchange may have booked a
  // payment that the chain then did not hold. Kept for the operator, like
  // mined_after_expired.
  bool verdict_withdrawn = false;
  // The change it pays back to the wallet (transparent, Sapling, Orchard),
  // kept with what it spent: while an unsettled verdict locks its coins,
  // its change counts as pending.
  uint64_t change = 0;
  uint64_t shielded_change = 0;
  uint64_t orchard_change = 0;
  // Notices a round raised of this record that no sync has told the
  // operator yet, kept like alarm_untold until a round that reports tells
  // them and clears them with its save: the blocks its final verdict rested
  // on, each time a scan unsettled it, and that it was given up again after
  // it had been found mined after it read "expired". Earlier releases skip
  // both members.
  std::vector<uint32_t> withdrawn_untold;
  bool again_untold = false;

  bool operator==(const SendRecord&) const = default;
  void write_json(JsonWriter& w) const;
  static JResult<SendRecord> from_json(JsonReader& r);
  static constexpr std::string_view expecting() { return "struct SendRecord"; }
};

// A reorganisation deeper than the wallet follows: the node's chain parted
// from the wallet's above block `last_shared` (L), the highest kept block it
// still held, and `top_height` is the highest block the wallet had read on
// the chain it replaced. `tip_height`/`tip_hash` name a block of that
// replaced chain within the reorganisation depth of its top (0: none): a
// node that holds it again went back to that chain. `top_hash` is read from
// files of the version that kept it and not used.
struct DeepFork {
  uint32_t last_shared = 0;
  uint32_t top_height = 0;
  std::string top_hash;
  uint32_t tip_height = 0;
  std::string tip_hash;
  // The last round that compared the chains found the wallet's scan taken
  // and ending on a block of the node's chain: a recovery is under way.
  // Files without it ask for the rescan until a round says so.
  bool on_node = false;
  // Not 0: L is not known. The node's chain differs from the wallet's more
  // than the reorganisation depth below the top, and the node would not
  // answer the hash of this block, below which the last block both chains
  // share lies; `last_shared` is then only the highest block L can be. The
  // file holds that bound in `last_shared_bound` and writes `last_shared`
  // as 0, so that the previous release, which knows no `unanswered`, reads
  // L as 0 (a rescan from block 1) rather than as the bound.
  uint32_t unanswered = 0;
  // Not 0: the node would not answer the tip block (`tip_height`) in the
  // last round that asked it, so it cannot show whether it went back.
  uint32_t tip_unanswered = 0;

  bool shared_known() const { return unanswered == 0; }

  bool operator==(const DeepFork&) const = default;
  void write_json(JsonWriter& w) const;
  static JResult<DeepFork> from_json(JsonReader& r);
  static constexpr std::string_view expecting() { return "struct DeepFork"; }
};

// The wallet's view of the chain beyond one scan: kept across rescans.
struct ChainWatch {
  // Hashes of blocks of one chain, the one the wallet's scans read, by
  // height: every one within twice the reorganisation depth below `top`,
  // below that with gaps at most half the distance to it, down to block 1.
  // Blocks a reset of the scan left above the new scan's tip stay until a
  // comparison with the node shows them replaced.
  std::map<uint32_t, std::string> locator;
  // Read from files of the version that compared the whole locator after
  // each reset; every round compares it now.
  bool compare = false;
  // A deeper reorganisation found and not yet settled: while it stands the
  // wallet answers nothing about money.
  std::optional<DeepFork> fork;
  // Read from files of the release before the previous one, which keeps
  // only one cleared fork: mapped into past_forks when the file is opened.
  // Written as the range of past_forks (past_summary) for that release to
  // read.
  std::optional<DeepFork> last_fork;
  // The highest block the wallet's scans stored on the chain the locator
  // describes. Never lowered: a reorganisation is deeper than the wallet
  // follows when the block both chains share lies more than the depth
  // below it, also after a reset or a followed reorganisation to a shorter
  // branch.
  uint32_t top = 0;
  // The forks a scan settled, for the deposit listing: a cursor taken on a
  // block one of them replaced rewinds to its L. Ranges that overlap are
  // merged.
  std::vector<DeepFork> past_forks;

  // The cleared forks as one range: the lowest L and the highest top.
  std::optional<DeepFork> past_summary() const;

  bool empty() const { return locator.empty() && !compare && !fork && !last_fork && top == 0 && past_forks.empty(); }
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
