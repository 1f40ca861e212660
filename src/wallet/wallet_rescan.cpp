// How low a rescan must start. A rescan forgets what the wallet saw of the
// chain below its start: a payment mined there is never seen mined again,
// the sync lets it go as expired unmade once the chain passes its expiry,
// and the exchange reads "expired" and pays it a second time. So a reset of
// the scan may not start above the lowest block that a payment the wallet
// still answers for may be in.
#include <algorithm>
#include <optional>
#include <string>
#include <utility>

#include "wallet/wallet.hpp"

namespace wallet {

namespace {

// A transaction that expires at `expiry` was built for a target height of at
// least expiry - kExpiryDelta, and a reorganisation may mine it up to the
// window lower still; the block it is mined in, when known, counts as well.
// Never below block 1, which is also the answer for an expiry of 0 (no expiry
// at all).
uint32_t lowest_block(uint32_t expiry, std::optional<uint32_t> mined) {
  int64_t lowest = int64_t{expiry} - chainspec::kExpiryDelta - kReorgWindow;
  if (mined) lowest = std::min<int64_t>(lowest, *mined);
  return static_cast<uint32_t>(std::max<int64_t>(lowest, 1));
}

}  // namespace

util::Status Wallet::check_rescan_start(uint32_t start) const {
  std::optional<std::pair<uint32_t, const std::string*>> floor;
  auto take = [&](const std::string& txid, uint32_t expiry) {
    const uint32_t lowest = lowest_block(expiry, mined_height(data_, txid));
    if (!floor || lowest < floor->first) floor.emplace(lowest, &txid);
  };

  // Every payment not yet final, nor given up.
  for (const auto& p : data_.pending) take(p.txid, p.expiry_height);
  // Every withdrawal and shield a rescan could turn to "expired": mined, or
  // still reading "pending". One that reads "expired" already (unmined, the
  // scan at or past its expiry and the window) does not constrain, nor does
  // a rejected one, which the node refused when it was sent.
  const uint32_t scanned = data_.sapling && data_.sapling->tip ? data_.sapling->tip->height : 0;
  for (const auto& [id, send] : data_.exchange.sends) {
    if (send.rejected) continue;
    if (!mined_height(data_, send.txid) && uint64_t{scanned} >= uint64_t{send.expiry_height} + kReorgWindow) continue;
    take(send.txid, send.expiry_height);
  }

  if (!floor || start <= floor->first) return {};
  const std::string lowest = std::to_string(floor->first);
  return util::fail(util::WalletError::refused("cannot rescan from block " + std::to_string(start) + ": payment " +
                                               *floor->second + " may be in block " + lowest +
                                               " or later; rescan from block " + lowest + " or lower"));
}

}  // namespace wallet
