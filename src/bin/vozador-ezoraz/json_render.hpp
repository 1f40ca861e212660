// The JSON texts the command line prints: the node status and the viewing
// keys. Indented by two spaces, keys in a fixed order, no final newline.
#pragma once

#include <string>
#include <string_view>

#include "exchange/book.hpp"
#include "exchange/deposits.hpp"
#include "keys/wallet_keys.hpp"
#include "records/exchange.hpp"
#include "rpc/node.hpp"
#include "viewkey/viewkey.hpp"

namespace cli {

// The node status: every key always written, an absent value as null.
std::string status_json(const rpc::NodeStatus& status);

// Every viewing-key text of a wallet.
std::string viewing_keys_json(const viewkey::ViewingKeyExport& keys);

// The deposit renderings: a page, the receipts of one address, the address
// book (indented) and one new book entry (compact, one line).
std::string deposits_page_json(const exchange::DepositPage& page);
std::string received_json(const exchange::ReceivedSummary& summary);
std::string deposit_book_json(const std::vector<records::BookEntry>& book);
std::string deposit_address_json(const records::BookEntry& entry);

// Whether a wallet's keys can only see incoming payments: either shielded
// part is an incoming viewing key.
bool incoming_only(const keys::WalletKeys& keys);
// "Incoming" or "Full".
std::string_view viewing_key_kind_text(bool incoming);

}  // namespace cli
