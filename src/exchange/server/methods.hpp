// The method table's parts: the readers of named parameters and the
// converters of operation results into answer values. Private to the server.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "exchange/book.hpp"
#include "exchange/deposits.hpp"
#include "exchange/server/server.hpp"
#include "exchange/verdict.hpp"
#include "exchange/withdraw.hpp"
#include "records/exchange.hpp"
#include "util/error.hpp"

namespace server {

// ---- The listings' rows ------------------------------------------------------

// What a deposit view was taken at: the server's change count and what else
// the rows depend on that can move without the server changing the wallet
// (the pools payable at the next block), beside a few cheap marks of the
// scan state and the book as a second guard.
struct DepositViewKey {
  uint64_t changes = 0;
  bool sapling_payable = false;
  uint64_t scan_generation = 0;
  bool has_tip = false;
  uint32_t tip_height = 0;
  std::string tip_hash;
  size_t sapling_notes = 0;
  size_t orchard_notes = 0;
  size_t note_blocks = 0;
  size_t book = 0;
  bool operator==(const DepositViewKey&) const = default;
};

struct DepositViewSlot {
  DepositViewKey key;
  std::shared_ptr<const exchange::DepositView> view;
};

// The deposit rows of the server's wallet as they stand; the caller holds
// wallet_mu. Made again only after the wallet changed; otherwise the last
// view is shared.
std::shared_ptr<const exchange::DepositView> current_deposit_view(ServerState& state);

// ---- Parameter readers ------------------------------------------------------
// A member that is missing or null counts as absent. The error texts are the
// ones clients read after "invalid params: ".

template <class T>
using ParamResult = std::expected<T, InvalidParams>;

// A JSON string, or "{} is required" / "{} must be a string".
ParamResult<std::string> param_required_str(const Json& params, std::string_view name);
// A JSON string or nothing; "{} must be a string" for any other value.
ParamResult<std::optional<std::string>> param_str(const Json& params, std::string_view name);
// A JSON integer 0 to 4294967295 written without sign, fraction or exponent,
// or nothing; "{} must be a non-negative integer" for any other value.
ParamResult<std::optional<uint32_t>> param_u32(const Json& params, std::string_view name);
// param_u32, the server's default minconf when absent.
ParamResult<uint32_t> param_minconf(const ServerState& state, const Json& params, std::string_view name);
// The server's default minconf (never below 1).
uint32_t default_minconf(const ServerState& state);

InvalidParams err_payments_not_array();
// The payments array of a withdrawal, element by element; the first bad
// element stops the reading. Amounts, addresses and memos are passed on as
// they stand for the withdrawal to judge.
ParamResult<std::vector<exchange::PaymentRequest>> param_payments(const Json& params);

// ---- Result converters ------------------------------------------------------
// Each fails Internal with the JSON writer's text when the writer refuses a
// value (text that is not UTF-8).

util::Result<Json> send_record_to_value(const records::SendRecord& record);
util::Result<Json> withdrawal_status_to_value(const exchange::WithdrawalStatus& status);
util::Result<Json> deposit_page_to_value(const exchange::DepositPage& page);
util::Result<Json> address_verdict_to_value(const exchange::AddressVerdict& verdict);
util::Result<Json> received_to_value(const exchange::ReceivedSummary& summary);
util::Result<Json> balance_to_value(const exchange::ExchangeBalance& balance);
util::Result<Json> book_entry_to_value(const records::BookEntry& entry);
util::Result<Json> book_entries_to_value(const std::vector<records::BookEntry>& entries);
util::Result<Json> deposits_to_value(const std::vector<exchange::DepositRecord>& rows);

// ---- Member writers ---------------------------------------------------------

util::Status put_deposits(Json& object, const std::vector<exchange::DepositRecord>& rows);
void put_reorg(Json& object, const exchange::ReorgNotice& reorg);
// "incoming" when the flag is set, else "full".
void put_view(Json& object, bool incoming);
void put_address_book(Json& object, uint64_t entries);

// Removes the member raw_hex when there is one.
void strip_raw_hex(Json& object);

// The value itself when the JSON writer accepts all of it, else Internal
// with the writer's text.
util::Result<Json> writable(Json value);

}  // namespace server
