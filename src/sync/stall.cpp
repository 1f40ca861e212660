#include <string>

#include "sync/sync_types.hpp"

namespace chainsync {

namespace {

// Rounds alike in a row before the sync gives up: the first and three more.
constexpr unsigned kIdleRoundsAllowed = 3;

std::string optional_height_text(const std::optional<uint32_t>& h) {
  return h ? "Some(" + std::to_string(*h) + ")" : std::string("None");
}

}  // namespace

std::optional<util::WalletError> StallWatch::observe(const SyncOutcome& out, size_t addresses) {
  const bool same = previous_ && previous_->scanned_height == out.scanned_height &&
                    previous_->node_height == out.node_height && previous_addresses_ == addresses &&
                    previous_->unspent_outputs == out.unspent_outputs;
  idle_ = same ? idle_ + 1 : 0;
  all_stale_ = (same ? all_stale_ : true) && out.stale;
  all_changed_ = (same ? all_changed_ : true) && out.stale && out.stale_changed;
  previous_ = out;
  previous_addresses_ = addresses;
  if (idle_ < kIdleRoundsAllowed) return std::nullopt;
  // A stale round reports where the wallet already stood, which may well be
  // the node's height: "no progress" at that height would read as a fault.
  const std::string rounds = std::to_string(kIdleRoundsAllowed + 1) + " sync rounds in a row";
  const std::string last = out.stale_why.empty() ? "" : " (the last: " + out.stale_why + ")";
  if (all_changed_)
    return util::WalletError::internal("the node's chain changed during each of " + rounds +
                                       ", so none of them was applied" + last + "; try again");
  if (all_stale_) return util::WalletError::internal("none of " + rounds + " was applied" + last + "; try again");
  return util::WalletError::internal("sync made no progress (scanned " + optional_height_text(out.scanned_height) +
                                     ", node " + std::to_string(out.node_height) + "); try again");
}

}  // namespace chainsync
