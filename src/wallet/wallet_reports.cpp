// The reports the command line shows: balance and history after a sync, and
// the rows of the transparent addresses.
#include "wallet/wallet.hpp"

namespace wallet {

// A report sends nothing: the sync's failure stays its own.
util::Result<BalanceSummary> Wallet::balance_after_sync() {
  if (auto_sync_) VE_TRY(sync());
  return balance();
}

util::Result<std::vector<HistoryEntry>> Wallet::history_after_sync(size_t limit) {
  if (auto_sync_) VE_TRY(sync());
  return history(limit);
}

std::vector<address::AddressRow> Wallet::transparent_address_rows() const {
  std::vector<address::AddressRow> rows;
  rows.reserve(transparent_addresses_.size());
  for (const auto& a : transparent_addresses_) rows.push_back(transparent_address_info(a));
  return rows;
}

}  // namespace wallet
