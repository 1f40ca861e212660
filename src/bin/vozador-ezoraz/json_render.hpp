// The JSON texts the command line prints: the node status and the viewing
// keys. Indented by two spaces, keys in a fixed order, no final newline.
#pragma once

#include <string>
#include <string_view>

#include "keys/wallet_keys.hpp"
#include "rpc/node.hpp"
#include "viewkey/viewkey.hpp"

namespace cli {

// The node status: every key always written, an absent value as null.
std::string status_json(const rpc::NodeStatus& status);

// Every viewing-key text of a wallet.
std::string viewing_keys_json(const viewkey::ViewingKeyExport& keys);

// Whether a wallet's keys can only see incoming payments: either shielded
// part is an incoming viewing key.
bool incoming_only(const keys::WalletKeys& keys);
// "Incoming" or "Full".
std::string_view viewing_key_kind_text(bool incoming);

}  // namespace cli
