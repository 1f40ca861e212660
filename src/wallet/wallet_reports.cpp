// The reports the command line shows: balance and history after a sync, and
// the rows of the transparent addresses.
#include "wallet/wallet.hpp"

namespace wallet {

namespace {

// A report sends nothing: the sync's failure stays its own, but for the
// error of a standing deeper reorganisation, which the caller warns of.
util::Status report_sync(Wallet& w) {
  if (!w.auto_sync()) return {};
  auto synced = w.sync_unreported();
  if (!synced && !(w.data().chain.fork && is_fork_error(synced.error()))) return util::fail(std::move(synced).error());
  return {};
}

}  // namespace

util::Result<BalanceSummary> Wallet::balance_after_sync() {
  VE_TRY(report_sync(*this));
  return balance();
}

util::Result<std::vector<HistoryEntry>> Wallet::history_after_sync(size_t limit) {
  VE_TRY(report_sync(*this));
  return history(limit);
}

std::vector<address::AddressRow> Wallet::transparent_address_rows() const {
  std::vector<address::AddressRow> rows;
  rows.reserve(transparent_addresses_.size());
  for (const auto& a : transparent_addresses_) rows.push_back(transparent_address_info(a));
  return rows;
}

}  // namespace wallet
