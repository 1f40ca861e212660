// The method table: one name, its parameters read and checked, the exchange
// operation it stands for run on the shared wallet, and its answer value.
#include <algorithm>
#include <array>
#include <exception>
#include <mutex>
#include <string>
#include <utility>
#include <variant>

#include "address/address.hpp"
#include "chainspec/network.hpp"
#include "exchange/server/methods.hpp"

namespace server {

namespace {

enum class Method : uint8_t {
  GetInfo,
  Balance,
  Send,
  Shield,
  Rescan,
  TxStatus,
  ListDeposits,
  PendingDeposits,
  ValidateAddress,
  NewDepositAddress,
  ReceivedByAddress,
  ListDepositAddresses,
  FinalConfirmations,
};

struct Name {
  std::string_view name;
  Method method;
};

// Whole-string, case-sensitive names; two pairs share an answer.
constexpr std::array<Name, 15> kMethods{{
    {"getinfo", Method::GetInfo},
    {"sync_status", Method::GetInfo},
    {"balance", Method::Balance},
    {"send", Method::Send},
    {"shield", Method::Shield},
    {"rescan", Method::Rescan},
    {"tx_status", Method::TxStatus},
    {"confirmations", Method::TxStatus},
    {"list_deposits", Method::ListDeposits},
    {"pending_deposits", Method::PendingDeposits},
    {"validate_address", Method::ValidateAddress},
    {"new_deposit_address", Method::NewDepositAddress},
    {"received_by_address", Method::ReceivedByAddress},
    {"list_deposit_addresses", Method::ListDepositAddresses},
    {"final_confirmations", Method::FinalConfirmations},
}};

std::optional<Method> find_method(std::string_view name) {
  for (const auto& m : kMethods)
    if (m.name == name) return m.method;
  return std::nullopt;
}

constexpr std::string_view kRescanNote =
    "the background sync scans again from the block in start: 20 blocks below the birthday, or lower where a "
    "payment the wallet answers for may lie; list_deposits answers catching_up until it has passed your cursor";

// Lets a parameter reader's or an operation's failure leave the method.
#define SV_PARAM(expr)                                                         \
  ({                                                                           \
    auto sv_r_ = (expr);                                                       \
    if (!sv_r_) return std::unexpected(ServerError(std::move(sv_r_).error())); \
    std::move(*sv_r_);                                                         \
  })
#define SV_TRY(expr)                                                                 \
  do {                                                                               \
    auto sv_r_ = (expr);                                                             \
    if (!sv_r_) return std::unexpected(ServerError(std::move(sv_r_).error()));       \
  } while (0)

bool incoming_view(const wallet::Wallet& w) {
  const auto& k = w.keys();
  return std::holds_alternative<keys::SaplingIncoming>(k.sapling()) ||
         std::holds_alternative<keys::OrchardIncoming>(k.orchard());
}

// The answer of send and shield, new or replayed: the record without its
// raw transaction, with the transaction's status now. Under the wallet lock.
DispatchResult send_answer(const wallet::Wallet& w, const records::SendRecord& record) {
  Json answer = SV_PARAM(send_record_to_value(record));
  strip_raw_hex(answer);
  answer["status"] = SV_PARAM(withdrawal_status_to_value(exchange::withdrawal_status(w, record.txid)));
  return answer;
}

// The pending payments past their expiry that the scan cannot judge, each
// with the block a rescan must start at to judge it.
Json held_payments_value(const records::WalletData& data) {
  Json list = Json::array();
  for (const wallet::HeldPayment& h : wallet::held_payments(data)) {
    Json o = Json::object();
    o["rescan_from"] = h.rescan_from;
    o["txid"] = h.txid;
    list.push_back(std::move(o));
  }
  return list;
}

// The withdrawals and shields found mined after they had read "expired",
// in request id order: the exchange may have paid them twice.
Json mined_after_expired_value(const records::WalletData& data) {
  Json list = Json::array();
  for (const auto& [id, send] : data.exchange.sends)
    if (send.mined_after_expired) list.push_back(send.txid);
  return list;
}

// The withdrawals and shields whose final verdict a scan unsettled, having
// passed its block without the transaction, in request id order: the
// exchange may have booked a payment the chain then did not hold.
Json verdicts_withdrawn_value(const records::WalletData& data) {
  Json list = Json::array();
  for (const auto& [id, send] : data.exchange.sends)
    if (send.verdict_withdrawn) list.push_back(send.txid);
  return list;
}

// A reorganisation deeper than the wallet follows, while it stands: the
// last block the node's chain keeps of the wallet's, the highest block the
// wallet had read on the chain it replaced, and the block to rescan from.
Json deep_reorganisation_value(const records::WalletData& data) {
  const auto& fork = data.chain.fork;
  if (!fork) return Json(nullptr);
  // While L is not known no rescan is named: the node must answer the
  // block it would not.
  const auto from = wallet::fork_rescan_block(data);
  Json o = Json::object();
  o["last_shared"] = fork->shared_known() ? Json(fork->last_shared) : Json(nullptr);
  o["rescan_from"] = from ? Json(*from) : Json(nullptr);
  o["top"] = fork->top_height;
  if (!fork->shared_known()) o["unanswered"] = fork->unanswered;
  return o;
}

// Nothing about money is answered while a deeper reorganisation stands.
// The refusal names what waits: the answers that list deposits are not
// ready to list them, the others keep the payments' words. Under the wallet
// lock.
util::Status money_answers(const wallet::Wallet& w, util::NotReadyTo waiting) {
  if (auto refused = w.fork_refusal()) {
    refused->not_ready_to = waiting;
    return util::fail(std::move(*refused));
  }
  return {};
}

DispatchResult status_answer(ServerState& state) {
  std::lock_guard wallet_lock(state.wallet_mu);
  SyncStatus sync;
  {
    std::lock_guard status_lock(state.status_mu);
    sync = state.status;
  }
  const wallet::Wallet& w = state.wallet;
  const auto& data = w.data();
  const auto& scan = data.sapling;
  const auto& info = w.chain_info();

  // Nothing reads caught up while a deeper reorganisation stands.
  const bool fork_stands = data.chain.fork.has_value();
  Json sync_value = Json::object();
  sync_value["caught_up"] = sync.caught_up && !fork_stands;
  sync_value["last_error"] = sync.last_error ? Json(*sync.last_error) : Json(nullptr);
  sync_value["last_ok"] = sync.last_ok ? Json(*sync.last_ok) : Json(nullptr);
  sync_value["rounds"] = sync.rounds;

  Json o = Json::object();
  put_address_book(o, data.exchange.addresses.size());
  o["birthday"] = scan ? scan->birthday : 1u;
  o["caught_up"] = !fork_stands && scan && scan->tip && info && scan->tip->height == info->blocks &&
                   data.transparent.height == info->blocks;
  o["deep_reorganisation"] = deep_reorganisation_value(data);
  o["default_minconf"] = default_minconf(state);
  o["final_confirmations"] = kFinalConfirmations;
  o["held_payments"] = held_payments_value(data);
  o["mined_after_expired"] = mined_after_expired_value(data);
  o["network"] = std::string(chainspec::network_name(w.network()));
  o["node_tip"] = info ? Json(info->blocks) : Json(nullptr);
  o["scan_start"] = wallet::scan_start(data);
  o["scanned_height"] = scan && scan->tip ? Json(scan->tip->height) : Json(nullptr);
  o["sync"] = std::move(sync_value);
  o["verdicts_withdrawn"] = verdicts_withdrawn_value(data);
  o["version"] = std::string(kServerVersion);
  put_view(o, incoming_view(w));
  o["watch_only"] = w.watch_only();
  return SV_PARAM(writable(std::move(o)));
}

DispatchResult send(ServerState& state, const Json& params) {
  const std::string request_id = SV_PARAM(param_required_str(params, "request_id"));
  const auto payments = SV_PARAM(param_payments(params));
  std::lock_guard lock(state.wallet_mu);
  ++state.wallet_changes;
  const records::SendRecord record = SV_PARAM(exchange::withdraw(state.wallet, request_id, payments));
  return send_answer(state.wallet, record);
}

DispatchResult shield(ServerState& state, const Json& params) {
  const std::string request_id = SV_PARAM(param_required_str(params, "request_id"));
  const auto max_inputs = SV_PARAM(param_u32(params, "max_inputs"));
  std::lock_guard lock(state.wallet_mu);
  ++state.wallet_changes;
  const records::SendRecord record = SV_PARAM(exchange::shield(state.wallet, request_id, max_inputs));
  return send_answer(state.wallet, record);
}

DispatchResult rescan(ServerState& state) {
  // The node is asked for its tip without the wallet's lock, so that a slow
  // node holds no other request.
  records::RpcConfig rpc;
  {
    std::lock_guard lock(state.wallet_mu);
    if (!state.wallet.data().sapling)
      return std::unexpected(ServerError(util::WalletError::internal("no sapling state")));
    rpc = state.wallet.data().rpc;
  }
  const uint32_t node_tip = SV_PARAM(wallet::Wallet::node_tip(rpc));
  std::lock_guard lock(state.wallet_mu);
  if (!(state.wallet.data().rpc == rpc))
    return std::unexpected(
        ServerError(util::WalletError::internal("the node settings changed during the rescan; rescan again")));
  // A refused reset changes nothing; one that reset the scan changed the
  // wallet, even when saving it failed afterwards.
  const uint64_t generation = state.wallet.scan_generation();
  util::Result<uint32_t> reset = state.wallet.reset_scan(std::nullopt, node_tip);
  if (state.wallet.scan_generation() != generation) {
    ++state.wallet_changes;
    // The scan starts over: the sync status no longer reads caught up, as
    // getinfo's own caught_up does not, until a round catches up again, and
    // no longer repeats the advice to rescan that this rescan answered.
    std::lock_guard status_lock(state.status_mu);
    state.status.caught_up = false;
    if (state.status.last_error) state.status.last_error = wallet::without_fork_advice(*state.status.last_error);
  }
  const uint32_t start = SV_PARAM(std::move(reset));
  // The birthday stays what it was; the scan may start below it.
  Json o = Json::object();
  o["birthday"] = state.wallet.data().sapling->birthday;
  o["note"] = std::string(kRescanNote);
  o["start"] = start;
  return o;
}

DispatchResult balance(ServerState& state, const Json& params) {
  std::lock_guard lock(state.wallet_mu);
  const uint32_t minconf = SV_PARAM(param_minconf(state, params, "minconf"));
  SV_TRY(money_answers(state.wallet, util::NotReadyTo::Send));
  return SV_PARAM(balance_to_value(exchange::balance(state.wallet, minconf)));
}

DispatchResult tx_status(ServerState& state, const Json& params) {
  std::lock_guard lock(state.wallet_mu);
  const std::string txid = SV_PARAM(param_required_str(params, "txid"));
  SV_TRY(money_answers(state.wallet, util::NotReadyTo::Send));
  return SV_PARAM(withdrawal_status_to_value(exchange::withdrawal_status(state.wallet, txid)));
}

// The listings read their parameters and take the deposit view under the
// wallet's mutex, then page, ask the node and build the answer without it:
// the mutex is held for a time that does not grow with the wallet.
DispatchResult list_deposits(ServerState& state, const Json& params) {
  std::unique_lock lock(state.wallet_mu);
  const uint32_t limit = SV_PARAM(param_u32(params, "limit")).value_or(100);
  const auto cursor = SV_PARAM(param_str(params, "cursor"));
  const uint32_t minconf = SV_PARAM(param_minconf(state, params, "minconf"));
  SV_TRY(money_answers(state.wallet, util::NotReadyTo::ListDeposits));
  const auto view = current_deposit_view(state);
  lock.unlock();
  exchange::ListingQuery query = SV_PARAM(exchange::prepare_listing(
      *view, cursor ? std::optional<std::string_view>(*cursor) : std::nullopt, minconf, limit));
  const auto page = SV_PARAM(exchange::finish_listing(std::move(query)));
  return SV_PARAM(deposit_page_to_value(page));
}

DispatchResult pending_deposits(ServerState& state, const Json& params) {
  std::unique_lock lock(state.wallet_mu);
  const uint32_t minconf = SV_PARAM(param_minconf(state, params, "minconf"));
  SV_TRY(money_answers(state.wallet, util::NotReadyTo::ListDeposits));
  const auto view = current_deposit_view(state);
  lock.unlock();
  Json o = Json::object();
  SV_TRY(put_deposits(o, exchange::pending_deposits(*view, minconf)));
  o["minconf"] = minconf;
  return o;
}

DispatchResult validate_address(ServerState& state, const Json& params) {
  std::lock_guard lock(state.wallet_mu);
  const std::string address = SV_PARAM(param_required_str(params, "address"));
  return SV_PARAM(address_verdict_to_value(exchange::validate_address(state.wallet, address)));
}

DispatchResult new_deposit_address(ServerState& state, const Json& params) {
  std::lock_guard lock(state.wallet_mu);
  ++state.wallet_changes;
  const auto kind_text = SV_PARAM(param_str(params, "kind"));
  records::AddressKind kind =
      state.wallet.keys().has_orchard() ? records::AddressKind::Unified : records::AddressKind::Sapling;
  if (kind_text) kind = SV_PARAM(address::parse_address_kind(*kind_text));
  const auto label = SV_PARAM(param_str(params, "label"));
  const records::BookEntry entry = SV_PARAM(exchange::new_deposit_address(
      state.wallet, kind, label ? std::optional<std::string_view>(*label) : std::nullopt));
  return SV_PARAM(book_entry_to_value(entry));
}

DispatchResult received_by_address(ServerState& state, const Json& params) {
  std::unique_lock lock(state.wallet_mu);
  const auto address = SV_PARAM(param_str(params, "address"));
  const auto index = SV_PARAM(param_u32(params, "index"));
  const uint32_t minconf = SV_PARAM(param_minconf(state, params, "minconf"));
  std::string text;
  if (address) {
    text = *address;
  } else if (index) {
    text = "#" + std::to_string(*index);
  } else {
    return std::unexpected(ServerError(InvalidParams{"address or index is required"}));
  }
  exchange::ReceiptTarget target = SV_PARAM(exchange::receipt_target(state.wallet, text));
  SV_TRY(money_answers(state.wallet, util::NotReadyTo::ListDeposits));
  const auto view = current_deposit_view(state);
  lock.unlock();
  return SV_PARAM(received_to_value(exchange::received_from_view(*view, std::move(target), minconf)));
}

constexpr uint32_t kDefaultBookPage = 1000;
constexpr uint32_t kMaxBookPage = 10000;

DispatchResult list_deposit_addresses(ServerState& state, const Json& params) {
  std::lock_guard lock(state.wallet_mu);
  const uint32_t offset = SV_PARAM(param_u32(params, "offset")).value_or(0);
  const uint32_t limit = std::clamp(SV_PARAM(param_u32(params, "limit")).value_or(kDefaultBookPage), 1u, kMaxBookPage);
  const auto& book = state.wallet.data().exchange.addresses;
  const size_t from = std::min<size_t>(offset, book.size());
  const size_t to = from + std::min<size_t>(limit, book.size() - from);
  const std::vector<records::BookEntry> page(book.begin() + from, book.begin() + to);
  Json o = Json::object();
  o["addresses"] = SV_PARAM(book_entries_to_value(page));
  o["offset"] = offset;
  o["total"] = static_cast<uint64_t>(book.size());
  return o;
}

DispatchResult run(ServerState& state, Method method, const Json& params) {
  switch (method) {
    case Method::GetInfo: return status_answer(state);
    case Method::Balance: return balance(state, params);
    case Method::Send: return send(state, params);
    case Method::Shield: return shield(state, params);
    case Method::Rescan: return rescan(state);
    case Method::TxStatus: return tx_status(state, params);
    case Method::ListDeposits: return list_deposits(state, params);
    case Method::PendingDeposits: return pending_deposits(state, params);
    case Method::ValidateAddress: return validate_address(state, params);
    case Method::NewDepositAddress: return new_deposit_address(state, params);
    case Method::ReceivedByAddress: return received_by_address(state, params);
    case Method::ListDepositAddresses: return list_deposit_addresses(state, params);
    case Method::FinalConfirmations: return Json(kFinalConfirmations);
  }
  return std::unexpected(ServerError(MethodNotFound{}));
}

#undef SV_PARAM
#undef SV_TRY

}  // namespace

std::shared_ptr<const exchange::DepositView> current_deposit_view(ServerState& state) {
  const wallet::Wallet& w = state.wallet;
  const auto& data = w.data();
  DepositViewKey key;
  key.changes = state.wallet_changes;
  key.sapling_payable = w.sapling_allowed_next();
  key.scan_generation = w.scan_generation();
  if (data.sapling) {
    key.note_blocks = data.sapling->note_blocks.size();
    if (const auto& tip = data.sapling->tip) {
      key.has_tip = true;
      key.tip_height = tip->height;
      key.tip_hash = tip->block_hash;
      key.sapling_notes = tip->notes.size();
      key.orchard_notes = tip->orchard_notes.size();
    }
  }
  key.book = data.exchange.addresses.size();
  if (!state.deposit_view) state.deposit_view = std::make_shared<DepositViewSlot>();
  DepositViewSlot& slot = *state.deposit_view;
  if (!slot.view || !(slot.key == key)) {
    slot.view = exchange::deposit_view(w);
    slot.key = std::move(key);
  }
  return slot.view;
}

DispatchResult dispatch(ServerState& state, std::string_view method, const Json& params) {
  const std::optional<Method> m = find_method(method);
  if (!m) return std::unexpected(ServerError(MethodNotFound{}));
  try {
    return run(state, *m, params);
  } catch (const std::exception& e) {
    return std::unexpected(ServerError(util::WalletError::internal(e.what())));
  }
}

}  // namespace server
