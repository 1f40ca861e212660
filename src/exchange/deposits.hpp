// Deposit rows: one for every shielded output the wallet received on one of
// its external addresses, in one total order, with the resumable cursor an
// exchange keeps between listings, and the listing against the node.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "keys/wallet_keys.hpp"
#include "records/exchange.hpp"
#include "records/rpc_config.hpp"
#include "rpc/client.hpp"
#include "util/error.hpp"
#include "wallet/wallet.hpp"

namespace exchange {

struct DepositRecord {
  std::string id;  // "{txid}:{pool}:{output_index}"
  std::string txid;
  std::string pool;  // "sapling" or "orchard"
  uint32_t output_index = 0;
  uint32_t height = 0;
  std::optional<std::string> block_hash;
  uint32_t confirmations = 0;
  uint64_t value = 0;
  std::string address;
  uint64_t diversifier_index = 0;
  std::optional<std::string> label;
  bool in_address_book = false;
  std::optional<std::string> memo;
  std::optional<std::string> memo_hex;
  std::optional<bool> spent;  // none when the wallet cannot see spends

  bool operator==(const DepositRecord&) const = default;

  // The exchange server's form: keys in ascending byte order, memo_hex left
  // out when absent.
  static util::Result<nlohmann::json> list_to_json(const std::vector<DepositRecord>& rows);
};

struct RowKey {
  std::string txid;
  std::string pool;  // exactly "sapling" or "orchard"
  uint32_t output_index = 0;
  bool operator==(const RowKey&) const = default;
};

struct DepositCursor {
  uint32_t height = 0;
  std::string block_hash;  // as given, case kept
  std::optional<RowKey> position;
  bool operator==(const DepositCursor&) const = default;

  // "v1:{height}:{hash}" or "v1:{height}:{hash}:{txid}:{pool}:{index}";
  // InvalidAmount "invalid cursor {}" quoting the text as passed.
  static util::Result<DepositCursor> parse(std::string_view text);
  std::string to_text() const;
};

// Every deposit row of the wallet's scan tip, in deposit order; empty without
// a scan tip. Receivers are attributed once per open wallet (the wallet's
// receiver memory), and an address text is made only for an index that no
// book entry supplies.
std::vector<DepositRecord> deposit_rows(const wallet::Wallet& w);
// The rows of one diversifier index, in deposit order.
std::vector<DepositRecord> deposit_rows_at(const wallet::Wallet& w, uint64_t index);

// Filters in place, order kept.
void keep_up_to_height(std::vector<DepositRecord>& rows, uint32_t horizon);
void keep_after_cursor(std::vector<DepositRecord>& rows, const std::optional<DepositCursor>& cursor);

// The external diversifier index of one of the wallet's Sapling addresses,
// none for any other address (internal ones included).
std::optional<keys::u128> sapling_external_index(const keys::WalletKeys& keys, const keys::RawAddress& addr);
// The index the address's diversifier decrypts to under the wallet's
// external diversifier key, without checking that the address is the
// wallet's; none without a Sapling key.
std::optional<keys::u128> sapling_diversifier_index(const keys::WalletKeys& keys, const keys::RawAddress& addr);

struct ReorgNotice {
  uint32_t cursor_height = 0;
  std::string rewind_cursor;
  bool operator==(const ReorgNotice&) const = default;
};

struct DepositPage {
  std::vector<DepositRecord> deposits;
  std::optional<std::string> next_cursor;
  bool more = false;
  uint32_t horizon_height = 0;
  uint32_t scanned_height = 0;
  uint32_t minconf = 0;
  bool final = false;
  bool catching_up = false;
  std::optional<ReorgNotice> reorg;
};

// The node's block count and its hash text at each asked height (absent
// where it gave none: an error, or an answer that is no block hash). A
// height at or below the block count that the node gave no hash for is a
// block it holds but would not answer: its error is in `refused` (the
// method and the height named), and the height is no missing block. The
// wallet's tip is asked too: where the node would not answer it, its error
// is the answer; where its hash there is another than the stored one, or
// the tip lies above the block count, the node's chain changed since the
// scan (NotSynced).
struct NodeHashes {
  uint32_t block_count = 0;
  std::map<uint32_t, std::optional<std::string>> hashes;
  std::map<uint32_t, util::WalletError> refused;
};
util::Result<NodeHashes> node_block_hashes(rpc::NodeClient& client, const wallet::Wallet& w,
                                           const std::vector<uint32_t>& heights);

// What a listing takes from the wallet; the node part then runs without it.
struct ListingQuery {
  std::optional<DepositCursor> cursor;
  uint32_t minconf = 0;
  size_t page_size = 1;
  uint32_t tip_height = 0;
  std::string tip_hash;
  records::RpcConfig settings;
  // The reorganisations deeper than the wallet follows, standing or settled
  // by a scan: a cursor between one's shared block and its top rewinds to
  // that shared block at the latest.
  std::vector<records::DeepFork> forks;
  // The block from which the scan holds every row (listing_start): no
  // listing rewinds below it, nor lists from a cursor whose next rows may
  // lie below it.
  uint32_t scan_start = 1;
  // The rows up to the horizon that come after the cursor, in order: the
  // page and at most one row more (which tells that there are more).
  std::vector<DepositRecord> rows;
};
util::Result<ListingQuery> prepare_listing(const wallet::Wallet& w, std::optional<std::string_view> cursor_text,
                                           uint32_t minconf, uint64_t limit);

// What the listings read of a wallet, taken at one moment and never changed
// afterwards, so that listings can share it without holding the wallet.
struct DepositView {
  bool has_state = false;  // the wallet has a scan state
  bool has_tip = false;    // and that has a tip
  uint32_t tip_height = 0;
  std::string tip_hash;
  records::RpcConfig settings;
  std::vector<records::DeepFork> forks;
  uint32_t scan_start = 1;          // as in ListingQuery
  std::vector<DepositRecord> rows;  // deposit_rows of the wallet
};
std::shared_ptr<const DepositView> deposit_view(const wallet::Wallet& w);
// prepare_listing and pending_deposits over a view: the same answers as over
// the wallet the view was taken from.
util::Result<ListingQuery> prepare_listing(const DepositView& v, std::optional<std::string_view> cursor_text,
                                           uint32_t minconf, uint64_t limit);
util::Result<DepositPage> finish_listing(ListingQuery query);

// One page of deposits after a cursor (absent or empty: from the first row).
util::Result<DepositPage> list_deposits(const wallet::Wallet& w, std::optional<std::string_view> cursor_text,
                                        uint32_t minconf, uint64_t limit);

// The rows with fewer than minconf confirmations; never asks the node.
std::vector<DepositRecord> pending_deposits(const wallet::Wallet& w, uint32_t minconf);
std::vector<DepositRecord> pending_deposits(const DepositView& v, uint32_t minconf);

}  // namespace exchange
