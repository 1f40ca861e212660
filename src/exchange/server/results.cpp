// Parameter readers and the answer values of the server's methods. Every
// object is a map ordered by member name, so it goes out in that order.
#include <limits>
#include <string>
#include <utility>

#include "exchange/server/methods.hpp"

namespace server {

// ---- Parameter readers ------------------------------------------------------

namespace {

// The member's value, or null when it is missing or null.
const Json* member(const Json& params, std::string_view name) {
  // A params value that is not an object (an array from a positional call, a string) yields no
  // member at all, so every parameter reads as absent and required ones then fail with "is
  // required".
  if (!params.is_object()) return nullptr;
  auto it = params.find(name);
  // Null counts as missing, so a client that sends "minconf": null gets the default, just as if it
  // left the member out.
  if (it == params.end() || it->is_null()) return nullptr;
  return &*it;
}

InvalidParams invalid(std::string text) { return InvalidParams{std::move(text)}; }

}  // namespace

// For example, {"address": 5} fails with "address must be a string", while {} and {"address":
// null} both fail with "address is required".
ParamResult<std::string> param_required_str(const Json& params, std::string_view name) {
  const Json* v = member(params, name);
  if (!v) return std::unexpected(invalid(std::string(name) + " is required"));
  if (!v->is_string()) return std::unexpected(invalid(std::string(name) + " must be a string"));
  return v->get<std::string>();
}

ParamResult<std::optional<std::string>> param_str(const Json& params, std::string_view name) {
  const Json* v = member(params, name);
  if (!v) return std::optional<std::string>();
  if (!v->is_string()) return std::unexpected(invalid(std::string(name) + " must be a string"));
  return std::optional<std::string>(v->get<std::string>());
}

ParamResult<std::optional<uint32_t>> param_u32(const Json& params, std::string_view name) {
  const Json* v = member(params, name);
  if (!v) return std::optional<uint32_t>();
  // The reader keeps integers written without sign, fraction or exponent as
  // unsigned; everything else (-1, 1.0, 1e3, "7", true) is some other kind.
  if (!v->is_number_unsigned() || v->get<uint64_t>() > std::numeric_limits<uint32_t>::max())
    return std::unexpected(invalid(std::string(name) + " must be a non-negative integer"));
  // The cast keeps every bit because larger values were refused above: 4294967295 passes, while
  // 4294967296 fails.
  return std::optional<uint32_t>(static_cast<uint32_t>(v->get<uint64_t>()));
}

// A stored default of 0 is raised to 1, so the default path never gives minconf 0.
uint32_t default_minconf(const ServerState& state) { return state.default_minconf == 0 ? 1 : state.default_minconf; }

// Only absence takes the default; an explicit {"minconf": 0} is returned as 0, while {} with a
// stored default of 0 gives 1.
ParamResult<uint32_t> param_minconf(const ServerState& state, const Json& params, std::string_view name) {
  auto v = param_u32(params, name);
  // The reader's error is passed on unchanged, so the client sees the same "must be a non-negative
  // integer" text.
  if (!v) return std::unexpected(std::move(v).error());
  return v->value_or(default_minconf(state));
}

InvalidParams err_payments_not_array() { return invalid("payments must be an array"); }

// An empty array passes and yields an empty list; a missing, null or non-array member gets the one
// shared "payments must be an array" error.
ParamResult<std::vector<exchange::PaymentRequest>> param_payments(const Json& params) {
  const Json* list = member(params, "payments");
  if (!list || !list->is_array()) return std::unexpected(err_payments_not_array());
  std::vector<exchange::PaymentRequest> out;
  out.reserve(list->size());
  size_t i = 0;
  for (const Json& e : *list) {
    const std::string at = "payments[" + std::to_string(i) + "]";
    exchange::PaymentRequest p;
    // An element that is not an object is reported as a bad address, because the address is the
    // first member looked at.
    const Json* address = e.is_object() ? member(e, "address") : nullptr;
    if (!address || !address->is_string()) return std::unexpected(invalid(at + ".address"));
    p.address = address->get<std::string>();
    // The element is known to be an object here; amounts such as -1, 1.5 or "100" are refused, and
    // there is no bound below the 64-bit maximum.
    const Json* amount = member(e, "amount");
    if (!amount || !amount->is_number_unsigned()) return std::unexpected(invalid(at + ".amount (zatoshis, integer)"));
    p.amount = amount->get<uint64_t>();
    // A missing or null memo leaves p.memo as default-constructed; only a present non-string memo
    // is an error.
    if (const Json* memo = member(e, "memo")) {
      if (!memo->is_string()) return std::unexpected(invalid(at + ".memo must be a string"));
      p.memo = memo->get<std::string>();
    }
    out.push_back(std::move(p));
    // Because the loop stops at the first bad element, i is also that element's position; e.g. a
    // bad third element is reported as payments[2].
    ++i;
  }
  return out;
}

// ---- Converters -------------------------------------------------------------

namespace {

template <class T>
Json or_null(const std::optional<T>& v) {
  // An absent value becomes an explicit null, so the member is always present; the fields written
  // only when set (rejected, shield, error, request_id, label) are missing instead.
  return v ? Json(*v) : Json(nullptr);
}

}  // namespace

// The dumped text is thrown away; dumping with the default error handler throws on text that is
// not UTF-8, which is what this check catches. Each call serializes the whole value once more.
util::Result<Json> writable(Json value) {
  try {
    (void)value.dump();
  } catch (const Json::exception& e) {
    return util::fail(util::WalletError::internal(e.what()));
  }
  return value;
}

util::Result<Json> send_record_to_value(const records::SendRecord& r) {
  Json payments = Json::array();
  for (const auto& p : r.payments) {
    Json o = Json::object();
    o["amount"] = p.amount;
    o["memo"] = or_null(p.memo);
    o["to"] = p.to;
    payments.push_back(std::move(o));
  }
  Json o = Json::object();
  o["created"] = r.created;
  o["expiry_height"] = r.expiry_height;
  o["fee"] = r.fee;
  o["payments"] = std::move(payments);
  // raw_hex is always written here; callers that must not return it remove it afterwards with
  // strip_raw_hex.
  o["raw_hex"] = r.raw_hex;
  if (r.rejected) o["rejected"] = *r.rejected;
  o["request_id"] = r.request_id;
  // shield is written only when true, so clients see the member missing rather than false.
  if (r.shield) o["shield"] = true;
  o["txid"] = r.txid;
  return writable(std::move(o));
}

util::Result<Json> withdrawal_status_to_value(const exchange::WithdrawalStatus& s) {
  Json o = Json::object();
  o["confirmations"] = s.confirmations;
  if (s.error) o["error"] = *s.error;
  o["expiry_height"] = or_null(s.expiry_height);
  o["final"] = s.final;
  o["height"] = or_null(s.height);
  if (s.request_id) o["request_id"] = *s.request_id;
  o["status"] = s.status;
  o["txid"] = s.txid;
  return writable(std::move(o));
}

util::Status put_deposits(Json& object, const std::vector<exchange::DepositRecord>& rows) {
  // On a converter error VE_TRYV returns early and the object gets no deposits member.
  object["deposits"] = VE_TRYV(deposits_to_value(rows));
  return {};
}

void put_reorg(Json& object, const exchange::ReorgNotice& reorg) {
  Json o = Json::object();
  o["cursor_height"] = reorg.cursor_height;
  o["rewind_cursor"] = reorg.rewind_cursor;
  object["reorg"] = std::move(o);
}

void put_view(Json& object, bool incoming) { object["view"] = incoming ? "incoming" : "full"; }

void put_address_book(Json& object, uint64_t entries) { object["address_book"] = entries; }

void strip_raw_hex(Json& object) {
  // Values that are not objects are left untouched, since erasing by key applies only to objects.
  if (object.is_object()) object.erase("raw_hex");
}

util::Result<Json> deposit_page_to_value(const exchange::DepositPage& p) {
  Json o = Json::object();
  o["catching_up"] = p.catching_up;
  // A deposit list that fails the check fails the whole page; nothing partial is returned.
  VE_TRY(put_deposits(o, p.deposits));
  o["final"] = p.final;
  o["horizon_height"] = p.horizon_height;
  o["minconf"] = p.minconf;
  o["more"] = p.more;
  o["next_cursor"] = or_null(p.next_cursor);
  if (p.reorg) put_reorg(o, *p.reorg);
  o["scanned_height"] = p.scanned_height;
  return writable(std::move(o));
}

util::Result<Json> address_verdict_to_value(const exchange::AddressVerdict& v) {
  Json o = Json::object();
  o["address"] = v.address;
  o["can_withdraw_to"] = v.can_withdraw_to;
  o["kind"] = v.kind;
  o["own_index"] = or_null(v.own_index);
  o["pays_pool"] = or_null(v.pays_pool);
  o["reason"] = or_null(v.reason);
  o["valid"] = v.valid;
  return writable(std::move(o));
}

util::Result<Json> received_to_value(const exchange::ReceivedSummary& s) {
  Json o = Json::object();
  o["address"] = s.address;
  VE_TRY(put_deposits(o, s.deposits));
  o["diversifier_index"] = s.diversifier_index;
  o["in_address_book"] = s.in_address_book;
  o["label"] = or_null(s.label);
  o["minconf"] = s.minconf;
  o["pending"] = s.pending;
  o["received"] = s.received;
  return writable(std::move(o));
}

util::Result<Json> balance_to_value(const exchange::ExchangeBalance& b) {
  Json o = Json::object();
  o["minconf"] = b.minconf;
  o["orchard"] = b.orchard;
  o["pending_change"] = or_null(b.pending_change);
  o["sapling"] = b.sapling;
  o["scanned_height"] = or_null(b.scanned_height);
  o["spendable_now"] = or_null(b.spendable_now);
  o["spends_visible"] = b.spends_visible;
  o["total"] = b.total;
  o["unconfirmed"] = b.unconfirmed;
  // The view kind goes out as "incoming" or "full" text, never as the enum value.
  put_view(o, b.view == exchange::ViewKind::Incoming);
  o["watch_only"] = b.watch_only;
  return writable(std::move(o));
}

namespace {

Json book_entry_object(const records::BookEntry& e) {
  Json o = Json::object();
  o["address"] = e.address;
  o["created"] = e.created;
  o["created_height"] = e.created_height;
  o["index"] = e.index;
  o["kind"] = std::string(records::address_kind_json(e.kind));
  if (e.label) o["label"] = *e.label;
  return o;
}

}  // namespace

util::Result<Json> book_entry_to_value(const records::BookEntry& entry) { return writable(book_entry_object(entry)); }

util::Result<Json> book_entries_to_value(const std::vector<records::BookEntry>& entries) {
  Json arr = Json::array();
  // Entries are not checked one by one; the single writable check over the array means one bad
  // label fails the whole list.
  for (const auto& e : entries) arr.push_back(book_entry_object(e));
  return writable(std::move(arr));
}

util::Result<Json> deposits_to_value(const std::vector<exchange::DepositRecord>& rows) {
  // Both the row converter's own error and a failure of the writable check on its output come back
  // as errors from here.
  return writable(VE_TRYV(exchange::DepositRecord::list_to_json(rows)));
}

}  // namespace server
