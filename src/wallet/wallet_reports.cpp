// The reports the command line shows: balance and history after a sync, and
// the rows of the transparent addresses.
#include "wallet/wallet.hpp"

namespace wallet {

util::Result<BalanceSummary> Wallet::balance_after_sync() {
  VE_TRY(sync_if_auto());
  return balance();
}

util::Result<std::vector<HistoryEntry>> Wallet::history_after_sync(size_t limit) {
  VE_TRY(sync_if_auto());
  return history(limit);
}

std::vector<address::AddressRow> Wallet::transparent_address_rows() const {
  std::vector<address::AddressRow> rows;
  rows.reserve(transparent_addresses_.size());
  for (const auto& a : transparent_addresses_) rows.push_back(transparent_address_info(a));
  return rows;
}

}  // namespace wallet
