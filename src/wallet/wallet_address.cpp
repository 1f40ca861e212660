#include "address/address.hpp"
#include "wallet/wallet.hpp"

namespace wallet {

util::Result<address::AddressRow> Wallet::unified_address_at(keys::u128 index) const {
  // The next block: after the last node check of this run, else after the
  // height the transparent scan has reached.
  const uint32_t tip = last_chain_ ? last_chain_->blocks : data_.transparent.height;
  const uint32_t next = tip == UINT32_MAX ? tip : tip + 1;
  const bool with_sapling = !orchard_only_ && keys::sapling_payable_at(network(), next);
  auto r = VE_TRYV(keys::unified_receivers_at(keys_, network(), index, with_sapling));
  address::AddressRow row;
  row.address = VE_TRYV(address::encode_unified(network(), r.orchard, r.sapling));
  row.path = std::move(r.path);
  row.kind = address::kRowUnified;
  if (r.index <= keys::u128{UINT32_MAX}) row.index = static_cast<uint32_t>(r.index);
  return row;
}

util::Status Wallet::set_orchard_only(bool on) {
  if (network() != chainspec::Network::Regtest)
    return util::fail(util::WalletError::internal("the Orchard-only switch is for Regtest only"));
  orchard_only_ = on;
  return {};
}

}  // namespace wallet
