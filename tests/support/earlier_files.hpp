// Wallet files as earlier releases of the wallet write them, for the tests
// that open them.
#pragma once

#include <optional>

#include "records/wallet_data.hpp"

namespace testsupport {

// `data` as an older release writes it: that release keeps only the members
// it knows (no payment windows, lowest notes, final blocks, spent coins or
// alarms in the withdrawal records; no windows in the pending records; no
// start, lookup block, highest tip or recent hashes in the scan state; no
// deep marks in the transparent records; no chain watch), a final
// withdrawal keeps no raw transaction, and the scan keeps the blocks of the
// notes it found only.
records::WalletData as_older_release(const records::WalletData& data);

// `data` as the previous release writes it, once it has opened the file:
// that release keeps the members it knows and drops the others (the change
// and the untold notices of the withdrawal records; an unknown L, with its
// bound, and a named block the node would not answer, of a fork). Its open
// joins the range this version writes in the fork field of the release
// before it (the lowest L and the highest top of the cleared forks) to the
// cleared forks, so that they come back as one range, unless a standing
// fork has the same L. It reads a fork whose L is not known as one whose L
// is 0. None when that release cannot read the file at all (it needs a
// fork's L and top).
std::optional<records::WalletData> as_previous_release(const records::WalletData& data);

}  // namespace testsupport
