// Whether the wallet's scan tip is still a block of the node's chain. The
// anchors of a shielded transaction are the tree roots of that tip: after a
// reorganisation replaced it, the node no longer knows them and refuses the
// transaction for good. One question to the node settles it before a build.
#include <string>
#include <variant>

#include "rpc/client.hpp"
#include "wallet/wallet.hpp"

namespace wallet {

namespace {

using util::WalletError;

enum class TipOnNode {
  Kept,     // the node's block at the tip height is the tip
  Left,     // another block there, or none: the node has left the tip
  Unasked,  // the node could not be asked
};

// Asked once, without retries: a node that cannot be reached leaves the
// tip unchecked, and the transaction goes the way of any other built while
// the node is away (recorded, and sent again once the node answers).
TipOnNode tip_on_node(const records::WalletData& data) {
  if (!data.sapling || !data.sapling->tip) return TipOnNode::Kept;
  const records::ScanPoint& tip = *data.sapling->tip;
  auto client = rpc::NodeClient::create(data.rpc);
  if (!client) return TipOnNode::Unasked;
  auto hash = client->call_once("getblockhash", rpc::Json::array({tip.height}));
  if (!hash) return hash.error().kind == util::ErrorKind::Rpc ? TipOnNode::Left : TipOnNode::Unasked;
  const bool same = hash->is_string() && hash->get_ref<const std::string&>() == tip.block_hash;
  return same ? TipOnNode::Kept : TipOnNode::Left;
}

}  // namespace

util::Result<bool> Wallet::sync_if_tip_left() {
  if (tip_on_node(data_) != TipOnNode::Left) return false;
  // A round already under way (the exchange server's sync thread runs its
  // rounds without the wallet) started from the tip the node has left: its
  // shielded results must not take the wallet back there.
  bump_scan_generation();
  if (auto synced = sync(); !synced) return util::fail(payment_sync_error(std::move(synced).error()));
  return true;
}

util::Status Wallet::keep_anchor_on_node_chain(const PreviewEntry& entry) {
  // A transaction of transparent parts only names no anchor.
  if (!std::holds_alternative<tx::Plan>(entry.plan)) return {};
  if (!VE_TRYV(sync_if_tip_left())) return {};
  VE_TRY(check_fresh());
  // The chain moved again while the wallet followed it.
  if (tip_on_node(data_) == TipOnNode::Left) return util::fail(WalletError::preview_stale("the chain changed"));
  return {};
}

}  // namespace wallet
