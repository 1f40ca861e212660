// The anchors of a shielded build: roots of the trees the last scanned block
// left.
#include "orchard_pool/orchard.hpp"
#include "sapling/merkle.hpp"
#include "wallet/wallet.hpp"

namespace wallet {

namespace {

const records::ScanPoint* tip_of(const records::WalletData& d) {
  return d.sapling && d.sapling->tip ? &*d.sapling->tip : nullptr;
}

util::WalletError not_scanned() { return util::WalletError::internal("not scanned"); }

}  // namespace

util::Result<std::array<uint8_t, 32>> Wallet::sapling_anchor() const {
  const records::ScanPoint* tip = tip_of(data_);
  if (!tip) return util::fail(not_scanned());
  auto tree = VE_TRYV(sapling::tree_from_hex(tip->tree));
  return tree.root();
}

util::Result<std::array<uint8_t, 32>> Wallet::orchard_anchor() const {
  const records::ScanPoint* tip = tip_of(data_);
  if (!tip) return util::fail(not_scanned());
  auto tree = VE_TRYV(orchard_pool::tree_from_hex(tip->orchard_tree));
  return tree.root();
}

}  // namespace wallet
