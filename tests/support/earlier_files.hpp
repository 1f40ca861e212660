// Wallet files as earlier versions of the wallet write them, for the tests
// that open them.
#pragma once

#include "records/wallet_data.hpp"

namespace testsupport {

// `data` as the previous release writes it: that release keeps only the
// members it knows (no payment windows, lowest notes, final blocks, spent
// coins or alarms in the withdrawal records; no windows in the pending
// records; no start, lookup block, highest tip or recent hashes in the scan
// state; no deep marks in the transparent records; no chain watch), a
// final withdrawal keeps no raw transaction, and the scan keeps the blocks
// of the notes it found only.
records::WalletData as_previous_release(const records::WalletData& data);

}  // namespace testsupport
