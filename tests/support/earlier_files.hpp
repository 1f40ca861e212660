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

// `data` as the previous release writes it: that release keeps the members
// it knows and drops the others (the top and the cleared forks of the chain
// watch, the fork's block near its top, a recovery under way and an unknown
// L, the unsettled mark and the change of the withdrawal records). None when
// that release cannot read the file at all: it needs the hash of a fork's top
// (`top_hash`), which this version writes for no standing fork.
std::optional<records::WalletData> as_previous_release(const records::WalletData& data);

}  // namespace testsupport
