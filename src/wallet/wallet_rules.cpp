// The network-upgrade rules as they apply to the next block, the run
// switches, and the node settings.
#include <string>
#include <utility>

#include "rpc/url.hpp"
#include "wallet/wallet.hpp"

namespace wallet {

// Prefers the node's block count. Before any answer, or after set_node clears it, the wallet's
// transparent scan height is used instead.
uint32_t Wallet::tip_height() const { return chain_info_ ? chain_info_->blocks : data_.transparent.height; }

uint32_t Wallet::next_height() const {
  const uint32_t tip = tip_height();
  // Saturates at UINT32_MAX; wrapping to 0 would place the next block before every upgrade.
  return tip == UINT32_MAX ? tip : tip + 1;
}

bool Wallet::orchard_allowed_next() const {
  // The shielded-only switch acts as if NU1 were active for payee rules. Spending Orchard notes
  // checks nu1_active_at directly instead.
  return shielded_only_ || chainspec::nu1_active_at(network(), next_height());
}

std::pair<bool, uint32_t> Wallet::nu1_status_next() const {
  const uint32_t nu1 = chainspec::nu1_height(network());
  // A zero NU1 height leaves the flag false. The height is returned as well, for use in messages.
  return {nu1 != 0 && next_height() >= nu1, nu1};
}

bool Wallet::sapling_allowed_next() const {
  return !orchard_only_ && chainspec::before_nu2_at(network(), next_height());
}

std::pair<bool, uint32_t> Wallet::nu2_status_next() const {
  const auto nu2 = chainspec::scheduled_nu2_height(network());
  if (!nu2) return {false, 0};
  // With no NU2 scheduled, the result is false with height 0.
  return {!orchard_only_ && next_height() < *nu2, *nu2};
}

std::string Wallet::nu2_suffix() const {
  if (orchard_only_) return {};
  const uint32_t nu2 = chainspec::nu2_height(network());
  // Testnet always names the height, Regtest only when NU2 is at block 2 or higher, and Mainnet
  // never.
  const bool named = network() == chainspec::Network::Testnet ||
                     (network() == chainspec::Network::Regtest && nu2 >= 2);
  if (!named) return {};
  return " from block " + std::to_string(nu2) + " (NU2)";
}

util::Status Wallet::set_allow_unshielded_coinbase(bool on) {
  if (on && network() == chainspec::Network::Mainnet)
    return util::fail(util::WalletError::internal(
        "Mainnet consensus requires mined coins to be shielded first; the unshielded-coinbase exception is "
        "Testnet/Regtest only"));
  allow_unshielded_coinbase_ = on;
  return {};
}

util::Status Wallet::set_orchard_only(bool on) {
  if (network() != chainspec::Network::Regtest)
    return util::fail(
        util::WalletError::internal("set_orchard_only is for Regtest; Mainnet and the Testnet follow their own rule"));
  orchard_only_ = on;
  return {};
}

util::Status Wallet::set_node(records::RpcConfig settings) {
  VE_TRY(rpc::check_node_url(settings));
  // Only a changed configuration drops the cached chain info and the genesis check; the settings
  // are saved either way.
  if (!(settings == data_.rpc)) {
    // Another node: its answers no longer describe the chain, and the next
    // round checks the new node's genesis block again.
    chain_info_.reset();
    node_checked_ = false;
  }
  data_.rpc = std::move(settings);
  return save();
}

rpc::NodeStatus Wallet::node_status() const { return rpc::node_status(data_.rpc, network()); }

}  // namespace wallet
