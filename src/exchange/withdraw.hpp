// Withdrawals and shields for an exchange, made idempotent by a request id
// the caller chooses: the record of a request is saved before its
// transaction leaves the wallet, and a repeated request id answers that
// record instead of building a second transaction. Also what became of a
// transaction the wallet sent.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "records/exchange.hpp"
#include "util/error.hpp"
#include "wallet/preview.hpp"
#include "wallet/wallet.hpp"

namespace exchange {

// One payee of a withdrawal as the caller asked for it.
struct PaymentRequest {
  std::string address;
  uint64_t amount = 0;
  std::optional<std::string> memo;

  bool operator==(const PaymentRequest&) const = default;
};

// What became of a transaction.
struct WithdrawalStatus {
  // The asked txid, trimmed and in lower case.
  std::string txid;
  // "mined", "pending", "rejected", "expired" or "unknown".
  std::string status;
  // Only for "mined".
  std::optional<uint32_t> height;
  // At least 1 for "mined"; 0 otherwise.
  uint32_t confirmations = 0;
  bool final = false;
  // The pending record's while the wallet holds one, else the send record's.
  std::optional<uint32_t> expiry_height;
  // The request id and the node's refusal of the send record with this txid.
  std::optional<std::string> request_id;
  std::optional<std::string> error;

  bool operator==(const WithdrawalStatus&) const = default;
};

using wallet::kFinalConfirmations;
// The most inputs a shield takes when the caller names no limit.
inline constexpr uint32_t kDefaultShieldInputs = 150;

// The request id without surrounding white space, or InvalidAmount when it
// is not 1 to 128 characters of A-Z a-z 0-9 - _ . :
util::Result<std::string> check_request_id(std::string_view text);

// Pays the requests from shielded notes, once per request id: a request id
// already recorded for the same payments returns its record (sending its
// transaction again while it is pending); for other payments, or for a
// shield, it is refused.
util::Result<records::SendRecord> withdraw(wallet::Wallet& wallet, std::string_view request_id,
                                           std::span<const PaymentRequest> requests);

// Shields the wallet's mature mined coins of every address into the wallet's
// own shielded address (Sapling before NU1, Orchard from it on; at most
// max_inputs of them, 150 when none is given), once per request id.
util::Result<records::SendRecord> shield(wallet::Wallet& wallet, std::string_view request_id,
                                         std::optional<uint32_t> max_inputs);

// Records a signed transaction under the request id, saves, broadcasts it and
// settles the record by the node's answer. On a node rejection the record
// keeps the node's text and the rejection is returned.
util::Result<records::SendRecord> record_and_broadcast(wallet::Wallet& wallet, std::string_view request_id,
                                                       std::vector<records::Payment> payments, bool shield,
                                                       uint64_t fee, const wallet::SignedTx& signed_tx);

// Sends a recorded transaction again while it is pending. Errors are
// ignored; nothing is saved.
void rebroadcast_if_pending(const wallet::Wallet& wallet, const records::SendRecord& record);

// The status of a txid from the wallet's scan, pending records and send
// records; never fails.
WithdrawalStatus withdrawal_status(const wallet::Wallet& wallet, std::string_view txid);

}  // namespace exchange
