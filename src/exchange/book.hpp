// The deposit address book, the index of a deposit address, and what one
// address has received.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "exchange/deposits.hpp"
#include "records/exchange.hpp"
#include "util/error.hpp"
#include "wallet/wallet.hpp"

namespace exchange {

inline constexpr size_t kMaxLabelBytes = 256;

// Allocates the next diversifier index, makes its address of the kind and
// appends it to the book; saves.
util::Result<records::BookEntry> new_deposit_address(wallet::Wallet& w, records::AddressKind kind,
                                                     std::optional<std::string_view> label);

// The external diversifier index of a Sapling or unified address of this
// wallet (the book is not consulted).
util::Result<uint64_t> deposit_index_of(const wallet::Wallet& w, std::string_view text);

struct ReceivedSummary {
  std::string address;
  uint64_t diversifier_index = 0;
  std::optional<std::string> label;
  bool in_address_book = false;
  uint32_t minconf = 0;
  uint64_t received = 0;
  uint64_t pending = 0;
  std::vector<DepositRecord> deposits;
};

// An address text, or "#" and a diversifier index.
util::Result<ReceivedSummary> received_by_address(const wallet::Wallet& w, std::string_view text, uint32_t minconf);

// What the receipts of one text need of the wallet besides its rows: the
// index, how it was asked for, and the book's entry at the index.
struct ReceiptTarget {
  uint64_t index = 0;
  bool hash_form = false;
  std::string trimmed;
  std::optional<records::BookEntry> entry;
};
util::Result<ReceiptTarget> receipt_target(const wallet::Wallet& w, std::string_view text);
// The summary of a target from the rows of a view (received_by_address
// without the wallet).
ReceivedSummary received_from_view(const DepositView& v, ReceiptTarget target, uint32_t minconf);

}  // namespace exchange
