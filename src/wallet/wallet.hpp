// One open wallet file in memory: its stored state, the file it came from,
// the lock held on it, and the state the sync and the wallet's operations
// keep beside it.
//
// Member functions are defined in separate files by topic (wallet_save.cpp,
// ...); this header keeps the members in the groups below.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "address/row.hpp"
#include "chainspec/network.hpp"
#include "keys/phrase.hpp"
#include "keys/wallet_keys.hpp"
#include "records/wallet_data.hpp"
#include "rpc/node.hpp"
#include "storage/wallet_lock.hpp"
#include "sync/scan_progress.hpp"
#include "sync/sync_types.hpp"
#include "transparent/keys.hpp"
#include "tx/inputs.hpp"
#include "tx/plan.hpp"
#include "util/error.hpp"
#include "util/secret.hpp"
#include "viewkey/viewkey.hpp"
#include "wallet/balance.hpp"
#include "wallet/preview.hpp"
#include "wallet/recipient.hpp"
#include "wallet/receiver_memory.hpp"

namespace wallet {

// The deepest reorganisation the wallet follows (see chainspec).
using chainspec::kReorgDepth;

// Confirmations from which a transaction counts as final: its block lies
// more than the reorganisation depth below the tip, so no reorganisation the
// wallet follows can replace it.
inline constexpr uint32_t kFinalConfirmations = kReorgDepth + 1;

// The height at which the wallet's chain view holds the transaction mined:
// its scanned record first (the scan follows the chain through
// reorganisations), then its transparent record; none when neither holds
// it mined.
std::optional<uint32_t> mined_height(const records::WalletData& data, const std::string& txid);
// The block of the transaction once it is final there: its scanned block
// lies the reorganisation depth below the scan's tip, or its transparent
// record is deep. A transparent height that is not yet deep may have been
// read on a chain a reorganisation replaced, so nothing rests on it.
std::optional<uint32_t> final_height(const records::WalletData& data, const std::string& txid);

// ---- Rescan bounds (wallet_rescan.cpp) -----------------------------------------
// The scan knows the wallet's payments by id; a payment can be mined only
// within its window, from the block it was built for less the
// reorganisation window up to its expiry height. A scan that starts at or
// below the window sees it mined wherever it is.

// The block the scan really starts at (never below 1).
uint32_t scan_start(const records::WalletData& data);
// The reorganisation window below `block`, never below 1: where a fresh
// scan given `block` starts, and where the window of a payment built for
// `block` starts.
uint32_t window_below(uint32_t block);
// The lowest block the payment can be mined in: the kept window, else (a
// record signed before windows were kept) the lowest its expiry allows.
uint32_t payment_window(const records::PendingTx& p);
uint32_t payment_window(const records::SendRecord& s);
// The scan as it stands sees the pending payment mined on any chain the
// node may still move to, so that not seeing it is an answer: it starts at
// or below the payment's window and has known ids over it, or (a payment
// signed before the scan knew ids) it holds every note the payment spends;
// `held_nullifiers` is scanned_nullifiers(data), or none for a record
// signed with the lookup.
bool scan_judges(const records::WalletData& data, const records::PendingTx& p,
                 const std::unordered_set<std::string_view>* held_nullifiers);
// The same for a withdrawal or shield without a pending record (one found
// mined after it was given up, which a reorganisation took away again, or a
// final one whose block and window an earlier release's writer dropped):
// the scan has known ids over its whole window, the lowest its expiry
// allows where it kept none.
bool scan_judges(const records::WalletData& data, const records::SendRecord& send);
// A final withdrawal or shield that an older release also marked given up
// keeps its block: the mark goes and the alarm of a payment mined after it
// read "expired" is raised (the exchange may have paid it again), kept in
// the record until a round has told it. Returns whether it was so.
bool keep_final_over_given_up(records::SendRecord& send);
// A withdrawal or shield marked given up without the window the scan that
// gave it up covered (an earlier release's writer drops it): until a scan
// that knows ids from its window on judges it again, it reads "pending" and
// bounds rescans.
bool send_unjudged(const records::SendRecord& send);
// The withdrawal or shield, which has no pending record, reads "expired":
// it is not final nor shown mined, and was given up (or, a record of an
// earlier version, reads so as that version read it).
bool send_reads_expired(const records::WalletData& data, const records::SendRecord& send);
// The nullifier of every note the scan holds. Views into `data`.
std::unordered_set<std::string_view> scanned_nullifiers(const records::WalletData& data);
// The lowest window of a payment the wallet still answers for (pending, or
// a withdrawal neither final nor reading "expired", nor rejected with its
// expiry past), and its id.
struct RescanBound {
  uint32_t block = 1;
  std::string txid;
};
std::optional<RescanBound> lowest_bound(const records::WalletData& data);
// Where a scan that is given no block starts: the window below the
// birthday, or the lowest bound where that lies lower.
uint32_t start_without_block(const records::WalletData& data, uint32_t birthday);
// Refused when a rescan given `given` would start above the lowest bound;
// the refusal names the payment and the block to rescan from.
util::Status check_rescan_start(const records::WalletData& data, uint32_t given);
// A payment past its expiry and the window, unmined, that the scan
// cannot judge: it is held until a rescan from `rescan_from`.
struct HeldPayment {
  std::string txid;
  uint32_t rescan_from = 1;
  bool operator==(const HeldPayment&) const = default;
};
std::vector<HeldPayment> held_payments(const records::WalletData& data);

// ---- Verdicts and the chain beyond the scan (wallet_verdicts.cpp) -----------
// The outputs ("{txid}:{index}") and note nullifiers no payment may spend:
// those of pending payments and of unsettled verdicts.
std::unordered_set<std::string> locked_outpoints(const records::WalletData& data);
std::unordered_set<std::string> locked_nullifiers(const records::WalletData& data);
// A locator that is empty (a file written before it was kept) takes the
// blocks of the scan state, thinned.
void seed_locator(records::WalletData& data);
// The withdrawals and shields by txid (views into `data`), so that a round
// finds those it names in one pass.
using SendsByTxid = std::unordered_multimap<std::string_view, records::SendRecord*>;
SendsByTxid sends_by_txid(records::WalletData& data);
// Whether two deeper reorganisations put overlapping blocks at stake: a
// cleared one that overlaps another becomes one range with it.
bool forks_overlap(const records::DeepFork& a, const records::DeepFork& b);
// Whether two records of a deeper reorganisation put the same blocks at
// stake: the same L (or both not known) and the same top.
bool same_fork(const records::DeepFork& a, const records::DeepFork& b);
// The block a rescan given a block must start at or below while a
// reorganisation deeper than the wallet follows stands: L + 1, or lower
// where the L + 1 of a cleared one it overlaps lies lower. None while no
// such reorganisation stands, or while its L is not known.
std::optional<uint32_t> fork_start_block(const records::WalletData& data);
// The block a rescan must start at or below while a reorganisation deeper
// than the wallet follows stands: L + 1, or lower where the lowest bound of
// a payment or the L + 1 of a cleared one it overlaps lies lower.
// `rescan --birthday` with it is always taken. None while no such
// reorganisation stands, or while its L is not known.
std::optional<uint32_t> fork_rescan_block(const records::WalletData& data);
// The text that names a standing deeper reorganisation and what settles
// it: the rescan to run, or, while a scan from L + 1 or lower follows the
// node's chain (the fork's `on_node`), the block it must pass; `node_tip`
// when known.
// Empty while none stands.
std::string fork_text(const records::WalletData& data, std::optional<uint32_t> node_tip);
// Whether a sync's error is the one a standing deeper reorganisation
// raises; the same for the message of one.
bool is_fork_error(const util::WalletError& e);
bool is_fork_message(std::string_view message);
// A sync's error message without the advice of a standing deeper
// reorganisation, once a rescan answered it: the notices it carries
// after it, or none.
std::optional<std::string> without_fork_advice(std::string message);
// Whether the scan starts at or below `block` and knows the wallet's
// payments by id from there.
bool scan_knows_from(const records::WalletData& data, uint64_t block);

// A payment of the wallet that was not made after all. Either it never
// left the wallet (its raw transaction never reached the wallet file, so no
// node can have it), or no chain can take it any more (it expired unmined,
// and even a reorganisation as deep as the wallet allows for cannot bring
// back a block below its expiry height). Its coins are spendable again.
struct UnmadePayment {
  std::string txid;
  std::string to;
  uint64_t amount = 0;
  bool never_sent = false;
  // Why the chain will not take it; empty when it was never sent.
  std::string reason;

  bool operator==(const UnmadePayment&) const = default;
};

class Wallet {
 public:
  // ---- Construction (wallet_open.cpp) ----------------------------------------

  // Opens an existing wallet file: lock, decrypt, parse, build, and upgrade a
  // version-1 file.
  static util::Result<Wallet> open(const std::filesystem::path& path, std::string_view passphrase);
  // Creates a seeded wallet file; the birthday comes from the node when not
  // given. The file exists when this returns.
  static util::Result<Wallet> create(const std::filesystem::path& path, std::string_view passphrase,
                                     chainspec::Network network, records::RpcConfig rpc,
                                     std::string_view phrase, std::optional<uint32_t> birthday);
  // A wallet with a fresh 24-word phrase, returned beside it for the caller
  // to show once.
  static util::Result<std::pair<Wallet, util::SecretText>> create_new(const std::filesystem::path& path,
                                                                      std::string_view passphrase,
                                                                      chainspec::Network network,
                                                                      records::RpcConfig rpc);
  // Creates from the user's phrase and syncs once (its outcome dropped).
  static util::Result<Wallet> restore(const std::filesystem::path& path, std::string_view passphrase,
                                      std::string_view phrase, chainspec::Network network, records::RpcConfig rpc,
                                      uint32_t birthday);
  // Creates a watch-only wallet from a viewing-key text; does not sync.
  static util::Result<Wallet> create_watch_only(const std::filesystem::path& path, std::string_view passphrase,
                                                chainspec::Network network, records::RpcConfig rpc,
                                                std::string_view key_text, uint32_t birthday);
  // The one constructor road: takes over the stored state and the held lock
  // and derives every key (seed keys, or the watch-only key; transparent
  // keys of both chains and the imported keys).
  static util::Result<Wallet> from_data(std::filesystem::path path, util::SecretText passphrase,
                                        records::WalletData data, storage::WalletLock lock);
  // Upgrades a version-1 file: backup beside it, scan state reset, saved.
  util::Status migrate_v1(uint32_t version);
  // A file written before the scan knew the wallet's payments by id: the
  // scan has known them from its stored tip on. A scan whose first point
  // lies within the reorganisation window below its tip (or that has no tip
  // yet) starts again the window lower, so that a reorganisation below its
  // first block is followed like any other; never above a bound. Returns
  // whether anything changed; does not save.
  bool upgrade_scan_start();

  Wallet(Wallet&&) noexcept = default;
  Wallet& operator=(Wallet&&) noexcept = default;
  Wallet(const Wallet&) = delete;
  Wallet& operator=(const Wallet&) = delete;
  ~Wallet() = default;

  // ---- Stored state ---------------------------------------------------------

  records::WalletData& data() { return data_; }
  const records::WalletData& data() const { return data_; }
  chainspec::Network network() const { return data_.network; }

  // Writes the whole stored state to the wallet file (version 2, fresh salt
  // and nonce) through the atomic writer. On failure the previous file stays
  // and the in-memory state is kept.
  util::Status save() const;

  // ---- The wallet file ------------------------------------------------------

  const std::filesystem::path& path() const { return path_; }
  const util::SecretText& passphrase() const { return passphrase_; }

  // ---- Keys (wallet_keys.cpp) -----------------------------------------------

  // The shielded key set; built once when the wallet is opened or created.
  const keys::WalletKeys& keys() const { return keys_; }
  // The Sapling extended spending key m/32'/coin'/0' of a seeded wallet
  // (169 bytes); null for a watch-only wallet.
  const keys::SaplingExtSk* sapling_extsk() const { return sapling_extsk_ ? &*sapling_extsk_ : nullptr; }
  // The Orchard spending key of account 0 (32 bytes) of a seeded wallet;
  // null for a watch-only wallet.
  const util::SecretBytes* orchard_sk() const { return orchard_sk_ ? &*orchard_sk_ : nullptr; }
  bool watch_only() const { return data_.watch_only.has_value(); }
  // Every viewing-key text, after checking the passphrase typed again.
  util::Result<viewkey::ViewingKeyExport> export_viewing_keys(std::span<const uint8_t> passphrase) const;

  // ---- Seed and transparent keys (wallet_seed.cpp, wallet_transparent.cpp) --

  // The 64-byte seed of the stored phrase; WatchOnly for a watch-only wallet.
  util::Result<keys::Seed> seed() const;
  // Registers a key under its P2PKH address and returns the address; a key
  // whose address is already registered keeps its first entry.
  std::string add_transparent_key(std::span<const uint8_t> secret, uint8_t chain,
                                  std::optional<uint32_t> index);
  // The row of one of the wallet's transparent addresses.
  address::AddressRow transparent_address_info(std::string_view address) const;
  // Derives the key at the chain's counter (0 external, 1 internal),
  // registers it and raises the counter; does not save. Returns (index,
  // address).
  util::Result<std::pair<uint32_t, std::string>> next_transparent_address(uint8_t chain);
  // The key map (address text to key) and its addresses in registration order.
  const std::unordered_map<std::string, transparent::TransparentKeyEntry>& transparent_keys() const {
    return transparent_keys_;
  }
  const std::vector<std::string>& transparent_addresses() const { return transparent_addresses_; }
  // Look-ahead addresses derived so far, keyed by lookahead_key(chain, index);
  // never pruned.
  static uint64_t lookahead_key(uint8_t chain, uint32_t index) {
    return (static_cast<uint64_t>(chain) << 32) | index;
  }
  std::unordered_map<uint64_t, std::string>& lookahead_cache() { return lookahead_cache_; }

  // ---- Shielded addresses (wallet_address.cpp) -----------------------------

  // The wallet's unified address at a diversifier index (below 2^88): the
  // Sapling receiver is included while Sapling is payable at the next block
  // and the Orchard-only switch is off, and may move the index up to the next
  // valid Sapling diversifier.
  util::Result<address::AddressRow> unified_address_at(keys::u128 index) const;

  // What deposit listings learned about the wallet's receivers; lives as
  // long as this Wallet and is never stored (receiver_memory.hpp).
  ReceiverMemory& receiver_memory() const { return *receiver_memory_; }

  // ---- Transparent key import (wallet_import.cpp) ----------------------------

  // Imports a compressed WIF key of the wallet's network under its P2PKH
  // address, stores it with the optional label and saves. A key the wallet
  // already holds gives that address's row and changes nothing. The WIF text
  // is a secret: it is read in place, never copied. A label that is not
  // valid UTF-8 is refused (InvalidAmount) before anything changes. When the
  // save fails the error is returned and the key stays imported in memory.
  util::Result<address::AddressRow> import_key(std::string_view wif,
                                               std::optional<std::string_view> label = std::nullopt);
  // The signing-key lookup handed to the transaction builders
  // (wallet/input_keys.hpp); it refers to this wallet's key map.
  class InputKeys input_keys() const;

  // ---- Receiving addresses (wallet_receive.cpp) ------------------------------

  // Every address that an output of the stored transparent history pays, and
  // every address of a stored unspent output.
  std::unordered_set<std::string> used_transparent_addresses() const;
  // The first external address that nothing has paid yet; once every one
  // has been paid, a new one (derived and saved).
  util::Result<address::AddressRow> receive_address();
  // Derives the next external address, registers it and saves.
  util::Result<address::AddressRow> new_receive_address();
  // The Sapling address at the current diversifier index (or 0; the first
  // valid one at or after it). Stores nothing.
  util::Result<address::AddressRow> sapling_address() const;
  // Allocates a diversifier index and returns its Sapling address.
  util::Result<address::AddressRow> new_sapling_address();
  // The unified address at the current diversifier index (or 0).
  util::Result<address::AddressRow> unified_address() const;
  // Allocates a diversifier index and returns its unified address.
  util::Result<address::AddressRow> new_unified_address();
  // Allocates the diversifier index above every one handed out (a valid
  // Sapling one while Sapling is payable and the wallet has a Sapling key),
  // makes it the current index and saves.
  util::Result<keys::u128> next_diversifier();
  // The OrchardOnly refusal of a Sapling address.
  util::WalletError no_sapling_address_error() const;

  // ---- Recipients and freshness (wallet_recipient.cpp) -----------------------

  // Checks a payee text (trimmed first) and its optional memo under the
  // upgrade rules of the next block and the run switches. The amount is left
  // to the caller. Changes nothing.
  util::Result<Recipient> check_recipient(std::string_view payee, std::optional<std::string_view> memo) const;
  // Adapts an Orchard recipient to the pools payable at the next block:
  // before NU1 it is paid through its unified address's Sapling receiver, or
  // refused. Other recipients come back unchanged.
  util::Result<Recipient> resolve_recipient(Recipient recipient) const;
  // NotSynced with the first reason the wallet's view of the chain is not fit
  // to pay from, judged now.
  util::Status check_fresh() const;
  // The rule behind check_fresh; `now` in Unix seconds.
  static util::Status freshness_problem(chainspec::Network network, records::NodeMode mode, const ScanView& scan,
                                        const std::optional<rpc::ChainInfo>& info, uint64_t now);
  // The expiry height of a transaction built for `target`; refused when it
  // has transparent parts and the shielded-only switch is on or NU1 is
  // active at `target`.
  util::Result<uint32_t> transparent_expiry_guard(uint32_t target, bool has_transparent) const;
  // The refusals of the payment rules, each ready to return.
  util::WalletError no_orchard_receiver_error(std::string_view payee) const;
  util::WalletError transparent_recipient_error(std::string_view payee) const;
  util::WalletError shield_pool_error() const;

  // ---- Balance and history (wallet_balance.cpp, wallet_history.cpp, wallet_reports.cpp)

  // The balance by pool and kind, from what the last sync stored.
  BalanceSummary balance() const;
  // (sum of the unspent mined outputs not yet mature, the first height at
  // which one of them matures); none when every mined output is mature.
  std::optional<std::pair<uint64_t, uint32_t>> immature_coinbase() const;
  // The transactions newest first (pending ones at the top), at most `limit`.
  std::vector<HistoryEntry> history(size_t limit) const;
  // balance() and history() after a sync while the auto-sync switch is on;
  // the sync's error is returned.
  util::Result<BalanceSummary> balance_after_sync();
  util::Result<std::vector<HistoryEntry>> history_after_sync(size_t limit);
  // The row of every transparent address, in registration order.
  std::vector<address::AddressRow> transparent_address_rows() const;

  // ---- Spendable inputs (wallet_spendable.cpp) --------------------------------

  // The transparent outputs a send may spend, in stored order. Maturity is
  // judged at the stored transparent height + 1.
  std::vector<tx::SpendableUtxo> spendable_utxos() const;
  // Unspent notes of the scan tip not named by a pending transaction, in
  // stored order; none without a scan tip.
  std::vector<records::NoteRec> spendable_sapling_notes() const;
  std::vector<records::OrchardNoteRec> spendable_orchard_notes() const;
  // The spendable notes of a pool, or none while the pool may not be spent
  // at the next block (Sapling: NU2 or the Orchard-only switch; Orchard:
  // before NU1).
  std::vector<records::NoteRec> sapling_notes_if_allowed() const;
  std::vector<records::OrchardNoteRec> orchard_notes_if_active() const;

  // ---- Planning (wallet_plan.cpp) ---------------------------------------------

  // Plans a shielded payment to the recipients (in order) from the
  // candidates: at most the 150 largest of each list, taken one at a time in
  // pool order until amount and fee are covered, with shielded change. Reads
  // the upgrade rules of the next block; changes nothing.
  util::Result<tx::Plan> plan_payment(std::span<const tx::SpendableUtxo> utxos,
                                      std::span<const records::NoteRec> sapling_notes,
                                      std::span<const records::OrchardNoteRec> orchard_notes,
                                      std::vector<Recipient> recipients) const;
  // plan_payment for one recipient paid `amount`.
  util::Result<tx::Plan> plan_send(std::span<const tx::SpendableUtxo> utxos,
                                   std::span<const records::NoteRec> sapling_notes,
                                   std::span<const records::OrchardNoteRec> orchard_notes,
                                   std::optional<Recipient> recipient, uint64_t amount) const;
  // The pool of a plan's change (and own output) at `target`: true for
  // Orchard.
  bool change_pool_orchard(uint32_t target, const tx::Plan& plan) const;

  // ---- Previews (wallet_preview.cpp) ------------------------------------------

  // Stores a shielded plan under a fresh id and returns its preview.
  util::Result<Preview> make_preview(std::string_view destination, std::string_view kind, tx::Plan plan,
                                     bool sweep);
  // Checks a transparent-only plan under the rules of the next block, stores
  // it under a fresh id and returns its preview; the change address is the
  // one at next_internal, which is not advanced here.
  util::Result<Preview> preview_transparent_plan(std::string_view destination, const address::TransparentAddr& to,
                                                 tx::TransparentPlan plan, bool sweep);
  // The expiry height of a shielded plan built for `target`, or the refusal
  // of its transparent or Sapling parts at that height.
  util::Result<uint32_t> check_preview_pools(uint32_t target, const tx::Plan& plan) const;
  // The wallet's own change receiver in Orchard (a unified address holding
  // only the internal Orchard receiver) or Sapling; empty without a full
  // viewing key of that pool.
  std::string own_receiver_text(bool orchard) const;

  // The previews waiting for confirmation, by id.
  const std::unordered_map<std::string, PreviewEntry>& previews() const { return previews_; }
  // Removes the entry of an id and returns it; none when no entry has it.
  std::optional<PreviewEntry> take_preview(std::string_view id);
  // Stores an entry under its preview's id, replacing any entry there.
  void insert_preview(PreviewEntry entry);

  // ---- Payment operations (wallet_pay.cpp) ------------------------------------

  // Each returns a stored preview; none sends. They sync first while the
  // auto-sync switch is on and refuse to plan on stale chain data.

  // Pays a recipient from transparent outputs.
  util::Result<Preview> send(std::string_view payee, uint64_t amount, std::optional<std::string_view> memo);
  // Pays a recipient from shielded notes.
  util::Result<Preview> send_from_shielded(std::string_view payee, uint64_t amount,
                                           std::optional<std::string_view> memo);
  // An exchange withdrawal: 1 to 50 payments to distinct addresses, paid from
  // shielded notes.
  util::Result<Preview> prepare_withdrawal(std::span<const records::Payment> payments);
  // Every spendable transparent output (at most 150) to one destination.
  util::Result<Preview> sweep(std::string_view destination);
  // The spendable outputs of one of the wallet's transparent addresses to
  // one destination.
  util::Result<Preview> sweep_address(std::string_view source, std::string_view destination);
  // The spendable outputs (of `source` when given) to a shielded destination.
  util::Result<Preview> sweep_to_shielded(std::optional<std::string_view> source, std::string_view destination);
  // Shields transparent and mature mined outputs (of `source` when given,
  // at most max_inputs of them, clamped to 1..150) into the wallet's own
  // receiver: Orchard when asked for and active, else Sapling.
  util::Result<Preview> shield(std::optional<std::string_view> source, bool orchard, uint32_t max_inputs);
  util::Result<Preview> shield_all(bool orchard);
  util::Result<Preview> shield_address(std::string_view source, bool orchard);
  // Moves the spendable Sapling notes (at most 150) to the wallet's own
  // Orchard receiver.
  util::Result<Preview> move_to_orchard();
  // The sync a payment runs first: sync_unreported when the auto-sync switch
  // is on, its NotSynced reading "not ready to send".
  util::Status sync_if_auto();
  // The failure of a sync a payment runs, as the payment reports it: the
  // refusal of a standing deeper reorganisation, else the sync's error with
  // its NotSynced reading "not ready to send".
  util::WalletError payment_sync_error(util::WalletError e) const;

  // ---- Shielded building (wallet_anchor.cpp) ----------------------------------

  // The roots of the Sapling and the Orchard commitment tree of the tip scan
  // point: the anchors of a shielded build. Internal "not scanned" without a
  // tip; the tree readers' errors pass unchanged.
  util::Result<std::array<uint8_t, 32>> sapling_anchor() const;
  util::Result<std::array<uint8_t, 32>> orchard_anchor() const;

  // ---- Confirmation and broadcast (wallet_confirm.cpp) ------------------------

  // Takes the stored preview out (whatever happens next), checks the
  // caller's copy, its age, the chain view and every input again, builds,
  // signs and checks the transaction, and records it as pending (saved,
  // raw hex still empty).
  util::Result<SignedTx> sign_preview(const Preview& preview);
  // Saves the raw hex into the pending record, sends it, and settles the
  // record by the node's answer (a rejection removes it).
  util::Result<BroadcastResult> broadcast_signed(const SignedTx& signed_tx);
  // sign_preview, then broadcast_signed.
  util::Result<BroadcastResult> confirm_preview(const Preview& preview);
  // Settles the pending record of a broadcast by its outcome and saves.
  util::Status record_broadcast(const SignedTx& signed_tx, const util::Result<std::string>& outcome);

  // ---- The node's chain under the scan tip (wallet_tip.cpp) -------------------

  // Asks the node once for its block at the scan tip's height and syncs when
  // that is not the tip (a reorganisation replaced it), unreported (the
  // payment's caller shows nothing of it); true when it synced.
  // A node that cannot be asked leaves the tip unchecked. A payment asks, so
  // the sync's NotSynced reads "not ready to send".
  util::Result<bool> sync_if_tip_left();
  // Before a shielded build: the anchors are the roots of the scan tip, which
  // must be a block of the node's chain. Syncs once when the node has left
  // the tip and judges the freshness again; a tip left again meanwhile is
  // PreviewStale "the chain changed". Transparent-only plans name no anchor.
  util::Status keep_anchor_on_node_chain(const PreviewEntry& entry);

  // ---- Payments not made (wallet_unmade.cpp) --------------------------------

  // Releases the pending record of `txid` whose raw hex is still empty: no
  // node can have its transaction, and nothing will send it (its raw-hex
  // save failed and that failure is being reported). Its inputs and
  // nullifiers are spendable again and the payment is noted as never sent.
  // Does not save.
  void release_unsent(std::string_view txid);
  // At open, while this process holds the wallet lock, no process that
  // could still send a pending record without raw hex is running: each such
  // record takes the raw hex of the exchange record of its transaction when
  // one holds it, and is released otherwise. Returns whether anything
  // changed; does not save.
  bool settle_unsent();
  // Notes a payment that was not made (for the owner to tell the user).
  // At most kMaxUnmadeNotes are kept, the newest.
  void note_unmade(const records::PendingTx& p, bool never_sent, std::string reason);
  // The same for a withdrawal or shield that has no pending record any more
  // (an unsettled final one given up).
  void note_unmade(const records::SendRecord& s, std::string reason);
  // The payments noted as not made since the last call, oldest first.
  std::vector<UnmadePayment> take_unmade_payments() { return std::exchange(unmade_, {}); }
  static constexpr size_t kMaxUnmadeNotes = 64;

  // ---- Upgrade rules and run switches (wallet_rules.cpp) ---------------------

  // The tip height: the last node answer's, else the stored transparent
  // height. Every rule asks about the next block (tip + 1).
  uint32_t tip_height() const;
  uint32_t next_height() const;
  // Orchard payable at the next block (or the shielded-only switch).
  bool orchard_allowed_next() const;
  // (NU1 active at the next block, NU1 height; 0 when not scheduled).
  std::pair<bool, uint32_t> nu1_status_next() const;
  // Sapling payable at the next block, unless the Orchard-only switch is on.
  bool sapling_allowed_next() const;
  // (NU2 still ahead at the next block, NU2 height).
  std::pair<bool, uint32_t> nu2_status_next() const;
  // " from block {} (NU2)" where a refusal names the NU2 height, else "".
  std::string nu2_suffix() const;

  util::Status set_allow_unshielded_coinbase(bool on);
  bool allow_unshielded_coinbase() const { return allow_unshielded_coinbase_; }
  // Regtest only.
  util::Status set_orchard_only(bool on);
  bool orchard_only() const { return orchard_only_; }
  // The command line checks the network before setting it.
  void set_shielded_only(bool on) { shielded_only_ = on; }
  bool shielded_only() const { return shielded_only_; }
  void set_auto_sync(bool on) { auto_sync_ = on; }
  bool auto_sync() const { return auto_sync_; }

  // Stores new node settings (and forgets the node when they differ) and
  // saves.
  util::Status set_node(records::RpcConfig settings);
  // The node's status under the stored settings; never fails.
  rpc::NodeStatus node_status() const;

  // ---- Sync state -----------------------------------------------------------

  // Counts scan-state resets (rescan, reset, version-1 upgrade); not stored.
  uint64_t scan_generation() const { return scan_generation_; }
  void bump_scan_generation() { ++scan_generation_; }

  // Shared with each sync snapshot; the running scan stores into it.
  const chainsync::ScanProgressRef& scan_progress() const { return scan_progress_; }

  // On after a successful node check, off when the node settings change.
  bool node_checked() const { return node_checked_; }
  void set_node_checked(bool on) { node_checked_ = on; }

  // The last successful node check (its chain name left empty); none until
  // a round is applied, and again after the node settings change.
  const std::optional<rpc::ChainInfo>& chain_info() const { return chain_info_; }
  void set_chain_info(std::optional<rpc::ChainInfo> info) { chain_info_ = std::move(info); }

  // ---- A deeper reorganisation (wallet_verdicts.cpp) --------------------------

  // While a reorganisation deeper than the wallet follows stands the wallet
  // answers nothing about money (balances, payments, their status,
  // deposits): NotSynced naming what settles it. None otherwise.
  std::optional<util::WalletError> fork_refusal() const;
  // The same text for a warning; empty while none stands.
  std::string fork_warning() const;

  // ---- Sync (wallet_sync.cpp) -----------------------------------------------

  // Copies what one round needs, with the transparent look-ahead.
  util::Result<chainsync::SyncSnapshot> sync_snapshot();
  // Merges a round's report and saves when something changed.
  util::Result<chainsync::SyncOutcome> apply_sync(chainsync::ScanReport report);
  // Resets the shielded scan state for a given block (which becomes the
  // birthday) and saves; the scan starts the reorganisation window below
  // it. Refused, with nothing changed, when that start lies above the
  // window of a payment the wallet still answers for (a pending payment, or
  // a withdrawal or shield not final that is mined or still reads
  // "pending"); the refusal names the payment and the block to rescan from.
  // Without a block the birthday is taken, and the scan starts at the
  // lowest such window instead when that lies lower (the birthday stays).
  // A scan given a block above the node's next block (`node_tip` + 1), or,
  // without a block, a birthday there, would leave nothing in view until
  // the node reaches it: refused, naming the node's height, with nothing
  // changed. Returns the block the scan starts at.
  util::Result<uint32_t> reset_scan(std::optional<uint32_t> given, uint32_t node_tip);
  // The node's tip under `rpc`: one question, asked without the wallet.
  static util::Result<uint32_t> node_tip(const records::RpcConfig& rpc);
  // Rounds until one is caught up. The budget bounds each round's shielded
  // scan. A node whose chain does not let the scan go on (below the wallet's
  // first block, or far behind the wallet) fails it with NotSynced "not
  // ready to sync: ...".
  util::Result<chainsync::SyncOutcome> sync(std::chrono::milliseconds budget = chainsync::kRoundBudget,
                                            const chainsync::RoundOptions& options = {});
  // The sync of a command that answers something else (a balance, a
  // listing, a payment), whose outcome is not shown: as sync(), but the
  // notices no round has told yet (those it raises included: payments found
  // mined after they read "expired", final verdicts unsettled, payments
  // given up again) are neither named, on its outcome or its error, nor
  // cleared: the records keep them for a sync whose outcome is shown, or a
  // round of the server.
  util::Result<chainsync::SyncOutcome> sync_unreported();
  // Asks the node's tip, resets (refused as reset_scan is; a node out of
  // reach refuses it too), saves, then syncs.
  util::Result<chainsync::SyncOutcome> rescan(std::optional<uint32_t> start,
                                              std::chrono::milliseconds budget = chainsync::kRoundBudget,
                                              const chainsync::RoundOptions& options = {});

 private:
  // ---- The wallet file ------------------------------------------------------
  // Declared first, so the lock is released only after everything else.
  storage::WalletLock lock_;
  std::filesystem::path path_;
  util::SecretText passphrase_;

  // ---- Stored state ---------------------------------------------------------
  records::WalletData data_;

  // ---- Keys -----------------------------------------------------------------
  keys::WalletKeys keys_;
  std::optional<keys::SaplingExtSk> sapling_extsk_;
  std::optional<util::SecretBytes> orchard_sk_;

  // ---- Transparent key map --------------------------------------------------
  std::unordered_map<std::string, transparent::TransparentKeyEntry> transparent_keys_;
  std::vector<std::string> transparent_addresses_;
  std::unordered_map<uint64_t, std::string> lookahead_cache_;

  // ---- Sync state -----------------------------------------------------------
  uint64_t scan_generation_ = 0;
  chainsync::ScanProgressRef scan_progress_;
  bool node_checked_ = false;
  std::optional<rpc::ChainInfo> chain_info_;

  // ---- Run switches (never stored) ------------------------------------------
  bool auto_sync_ = true;
  bool allow_unshielded_coinbase_ = false;
  bool shielded_only_ = false;
  bool orchard_only_ = false;
  // Whether the rounds applied now tell the notices not yet told (and clear
  // them): off during sync_unreported.
  bool tells_alarms_ = true;

  Wallet(records::WalletData data, std::filesystem::path path, util::SecretText passphrase,
         storage::WalletLock lock);
  // Derives the seed keys, or builds a watch-only wallet's key set.
  util::Status load_seed_keys(std::span<const uint8_t> seed);
  util::Status load_watch_only_keys();

  // ---- Rescan bounds (wallet_rescan.cpp, wallet_sync.cpp) ---------------------
  // Keeps each withdrawal's verdict in its record: final (its block kept,
  // its raw transaction dropped, an unsettled one settled), or given up as
  // an earlier version read it, and clears the "expired" flag of one the
  // scan shows mined after all, raising its alarm (kept in the record until
  // a round has told it). Returns whether a record changed, and the ids
  // made final.
  struct SettledSends {
    bool changed = false;
    std::unordered_set<std::string> made_final;
  };
  SettledSends settle_sends();
  // Takes what a round that read one chain learned beyond its scan: a
  // deeper reorganisation (recorded, or merged into the standing one), a
  // followed one (the locator trimmed), the scan's blocks and the node's
  // hashes into the locator, and the top. Returns whether anything changed.
  bool apply_watch(const chainsync::ChainWatchReport& watch);
  // Final verdicts whose block the scan has passed without their
  // transaction: unsettled, each named with its block for the operator.
  std::vector<std::string> unsettle_verdicts();
  // A standing deeper reorganisation is settled by a scan from L + 1 or
  // lower on the node's chain that passed its top, or is over when the node
  // went back to the chain it replaced. Returns whether it cleared.
  bool clear_fork(const chainsync::ChainWatchReport& watch, bool scan_refused);
  // What the send spends, from its pending record `pending`; kept once.
  void keep_spent(records::SendRecord& send, const records::PendingTx* pending) const;
  // The sends named (all when none are) that are final or unsettled and
  // keep nothing of what they spent take it from the scan state, through
  // one index by spending transaction. Returns whether anything changed.
  bool keep_final_spends(const std::unordered_set<std::string>* only = nullptr);
  // A file of the version that kept a block per verdict: its marks mapped
  // to this one's (a withdrawn given-up verdict given up again, a withdrawn
  // final one unsettled, its refusal text back, a standing L a fork, the
  // last fork kept for the listing, the top). Returns whether anything
  // changed; sets `restart` when that version dropped the scan's record of
  // an unsettled payment whose block the scan passed.
  bool map_earlier_marks(bool& restart);
  // Shared by reset_scan and rescan: resets the scan state for `given`
  // (refused, with nothing changed, when the scan would start above a
  // bound), else for the birthday, starting at the lowest bound instead
  // when that lies lower. Returns the block the scan starts at. Does not
  // save.
  util::Result<uint32_t> reset_scan_state(std::optional<uint32_t> given, uint32_t node_tip);
  // Empties the scan state (the diversifier members stay) and the
  // transparent state: a fresh scan from `start` for the given `birthday`.
  void restart_scan(uint32_t birthday, uint32_t start);

  // ---- Previews -------------------------------------------------------------
  std::unordered_map<std::string, PreviewEntry> previews_;

  // ---- Payments not made, not yet taken by the owner ------------------------
  std::vector<UnmadePayment> unmade_;

  // ---- Deposit attribution (never stored) -------------------------------------
  std::unique_ptr<ReceiverMemory> receiver_memory_ = std::make_unique<ReceiverMemory>();
};

// The refusal of an operation that needs a spending key in a watch-only
// wallet; `subject` says what was asked ("sending needs a spending key").
util::WalletError watch_only_refusal(std::string_view subject);

// Removes every entry whose txid is not in `keep` (an empty set empties the
// map).
void retain_entries_in_set(records::TxMap& map, const std::unordered_set<std::string>& keep);
// For lists of equal length: some pair at the same position differs in
// address, txid, script, satoshis, outputIndex or height (coinbase is not
// compared).
bool stored_utxos_differ(const std::vector<records::StoredUtxo>& a, const std::vector<records::StoredUtxo>& b);

}  // namespace wallet
