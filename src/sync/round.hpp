// One sync round against the node, run without the wallet.
#pragma once

#include <chrono>
#include <optional>

#include "chainspec/network.hpp"
#include "keys/wallet_keys.hpp"
#include "records/tx_info.hpp"
#include "rpc/client.hpp"
#include "sync/sync_types.hpp"
#include "util/error.hpp"

namespace chainsync {

// Node check, transparent history and unspent outputs, the mempool when
// transactions are pending, the shielded scan within `budget`, and the
// rebroadcast of pending transactions. Never fails: each step's failure is
// kept in the report.
ScanReport run_round(SyncSnapshot snapshot, std::chrono::milliseconds budget, const RoundOptions& options = {});

// The wallet's record of one verbose "getrawtransaction" answer.
util::Result<records::TxInfo> tx_from_verbose(chainspec::Network network, const rpc::Json& answer,
                                              const keys::WalletKeys& keys);

// Internal "transaction {txid}: {message of e}".
util::WalletError err_transaction(std::string_view txid, util::WalletError e);

// Same txids with equal records.
bool tx_maps_equal(const records::TxMap& a, const records::TxMap& b);

}  // namespace chainsync
