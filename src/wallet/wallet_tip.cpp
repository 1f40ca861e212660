// Whether the wallet's scan tip is still a block of the node's chain. The
// anchors of a shielded transaction are the tree roots of that tip: after a
// reorganisation replaced it, the node no longer knows them and refuses the
// transaction for good. One question to the node settles it before a build.
#include <optional>
#include <string>
#include <utility>
#include <vector>
#include <variant>

#include "rpc/client.hpp"
#include "util/text.hpp"
#include "wallet/wallet.hpp"

namespace wallet {

namespace {

using util::WalletError;

enum class TipOnNode {
  Kept,     // the node's block at the tip height is the tip
  Left,     // another block there, or none (above the node's tip)
  Unasked,  // the node could not be asked
  Refused,  // the node holds a block there but would not answer it
};

struct TipCheck {
  TipOnNode on = TipOnNode::Kept;
  // The node's error, for Refused.
  std::optional<WalletError> refusal;
};

// One batch asks the node's block count and its block at the tip height. A
// node that cannot be reached leaves the tip unchecked, and the transaction
// goes the way of any other built while the node is away (recorded, and
// sent again once the node answers). A node that answers with an error for
// a height it holds says nothing of its chain: the payment fails with that
// error, and nothing of it is recorded.
TipCheck tip_on_node(const records::WalletData& data) {
  if (!data.sapling || !data.sapling->tip) return {};
  const records::ScanPoint& tip = *data.sapling->tip;
  auto client = rpc::NodeClient::create(data.rpc);
  if (!client) return {TipOnNode::Unasked};
  auto hash = client->hash_within_count(tip.height);
  if (!hash) {
    if (hash.error().kind != util::ErrorKind::Rpc) return {TipOnNode::Unasked};
    WalletError e = std::move(hash).error();
    const std::string h = std::to_string(tip.height);
    e.text += "; the node would not answer block " + h + ", the wallet's tip, so nothing was sent or recorded: try again";
    return {TipOnNode::Refused, std::move(e)};
  }
  if (!*hash) return {TipOnNode::Left};
  const bool same = util::ascii_lower(**hash) == util::ascii_lower(tip.block_hash);
  return {same ? TipOnNode::Kept : TipOnNode::Left};
}

}  // namespace

util::Result<bool> Wallet::sync_if_tip_left() {
  TipCheck check = tip_on_node(data_);
  if (check.on == TipOnNode::Refused) return util::fail(std::move(*check.refusal));
  if (check.on != TipOnNode::Left) return false;
  // A round already under way (the exchange server's sync thread runs its
  // rounds without the wallet) started from the tip the node has left: its
  // shielded results must not take the wallet back there.
  bump_scan_generation();
  if (auto synced = sync_unreported(); !synced) return util::fail(payment_sync_error(std::move(synced).error()));
  return true;
}

util::Status Wallet::keep_anchor_on_node_chain(const PreviewEntry& entry) {
  // A transaction of transparent parts only names no anchor.
  if (!std::holds_alternative<tx::Plan>(entry.plan)) return {};
  if (!VE_TRYV(sync_if_tip_left())) return {};
  VE_TRY(check_fresh());
  // The chain moved again while the wallet followed it.
  TipCheck again = tip_on_node(data_);
  if (again.on == TipOnNode::Refused) return util::fail(std::move(*again.refusal));
  if (again.on == TipOnNode::Left) return util::fail(WalletError::preview_stale("the chain changed"));
  return {};
}

}  // namespace wallet
