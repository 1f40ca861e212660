// Placeholder bodies of the confirmation and broadcast, so that callers link
// until the real ones are merged; every one fails with "not built yet".
#include "wallet/wallet.hpp"

namespace wallet {

namespace {
util::WalletError not_built() { return util::WalletError::internal("not built yet"); }
}  // namespace

util::Result<SignedTx> Wallet::sign_preview(const Preview&) { return util::fail(not_built()); }
util::Result<BroadcastResult> Wallet::broadcast_signed(const SignedTx&) { return util::fail(not_built()); }
util::Result<BroadcastResult> Wallet::confirm_preview(const Preview&) { return util::fail(not_built()); }
util::Status Wallet::record_broadcast(const SignedTx&, const util::Result<std::string>&) {
  return util::fail(not_built());
}
util::Result<std::string> broadcast_tx(const SignedTx&, const records::RpcConfig&) { return util::fail(not_built()); }

}  // namespace wallet
