// The network-dependent lines of `balance` (mined coins to shield, frozen
// Sapling notes, the move to Orchard), read from stored state without a
// node: the wallet is built in this process with its auto-sync off.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <string>

#include "bin/vozador-ezoraz/commands.hpp"
#include "bin/vozador-ezoraz/terminal.hpp"
#include "support/wallet_support.hpp"

namespace {

using chainspec::Network;

// What `body` writes to standard output.
std::string captured_output(const std::function<util::Status()>& body, util::Status& result) {
  // Flushes standard output first, so that anything still in stdio's buffer goes to the real
  // output and not into the capture file; then saves descriptor 1 with dup so it can be restored
  // afterwards.
  std::fflush(stdout);
  const int saved = ::dup(1);
  std::FILE* tmp = std::tmpfile();
  ::dup2(::fileno(tmp), 1);
  // The body runs while descriptor 1 points at the temporary file. cli::finish_output is also
  // called before the restore, so it acts on that same file.
  result = body();
  (void)cli::finish_output();
  ::dup2(saved, 1);
  ::close(saved);
  // After descriptor 1 is restored, the file is rewound and read back in 4096-byte chunks until
  // fread returns 0; closing the tmpfile deletes it.
  std::string out;
  std::rewind(tmp);
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, tmp)) > 0;) out.append(buf, n);
  std::fclose(tmp);
  return out;
}

// An unspent Sapling note with the given value. Its txid and nullifier are fixed strings of
// repeated digits, and only the value matters to the balance lines.
records::NoteRec sapling_note(uint64_t value) {
  records::NoteRec n;
  n.txid = std::string(64, 'c');
  n.value = value;
  n.nullifier = std::string(64, 'd');
  return n;
}

// A mined (coinbase) transparent output at the given height. The row loop places it 200 blocks
// below the stored tip, so it is past the 100 confirmations and counts as mature rather than
// immature.
records::StoredUtxo mined_output(uint64_t value, uint32_t height) {
  records::StoredUtxo u;
  u.address = "t";
  u.txid = std::string(64, 'e');
  u.satoshis = value;
  u.height = height;
  u.coinbase = true;
  return u;
}

// Each row builds stored wallet data at one height on one network and compares the whole `balance`
// report. The rows come in pairs one block apart: 16527/16528 and 52061/52062. This shows the
// mined-coin hint and the Sapling line switching exactly there.
TEST(BalanceLines, DependOnTheNetworkAndTheHeight) {
  struct Row {
    std::string name;
    Network net;
    uint32_t height;
    uint64_t mined;          // a mature mined output
    uint64_t sapling_note;   // an unspent Sapling note
    std::string mined_line;  // after the immature line
    std::string sapling;     // the spendable Sapling amount shown
    std::string sapling_line;  // after the Orchard line
    std::string total;
  };
  // Shown while the next block, one past the stored tip, is still at or below 16529: tip 16527
  // gives next block 16528.
  const std::string testnet_hint =
      "Mined, must be shielded: 2.00000000 TLN  (Mainnet rule; on Testnet until block 16529, "
      "--testnet-allow-unshielded-coinbase spends it directly)\n";
  const std::string shield_hint =
      "Mined, must be shielded: 2.00000000 TLN  (shield it first: vozador-ezoraz shield)\n";
  const std::string move =
      "  Move the Sapling balance to Orchard before block 52063 (NU2), after which Sapling notes can never be spent: "
      "vozador-ezoraz move-to-orchard\n";
  // Spendable Sapling, or the total, when nothing spendable is held. A frozen note is left out of
  // both, as the "testnet at NU2" and "mainnet sapling" rows show.
  const std::string zero = "0.00000000";
  const Row rows[] = {
      {"testnet before NU1", Network::Testnet, 16527, 200000000, 0, testnet_hint, zero, "", "2.00000000"},
      {"testnet at NU1", Network::Testnet, 16528, 200000000, 0, shield_hint, zero, "", "2.00000000"},
      {"mainnet", Network::Mainnet, 500, 200000000, 0, shield_hint, zero, "", "2.00000000"},
      {"testnet before NU2", Network::Testnet, 52061, 0, 100000000, "", "1.00000000", move, "1.00000000"},
      {"testnet at NU2", Network::Testnet, 52062, 0, 100000000, "", zero,
       "Sapling, frozen:   1.00000000 TLN (cannot be spent: Tovalin Testnet is Orchard only from block 52063)\n", zero},
      {"mainnet sapling", Network::Mainnet, 500, 0, 100000000, "", zero,
       "Sapling, frozen:   1.00000000 TLN (cannot be spent: Tovalin Mainnet is Orchard only)\n", zero},
  };
  for (const auto& row : rows) {
    // The mined output goes in only when the row has one, and the Sapling state is replaced by a
    // fresh one. Its tip is set to the same height as the transparent tip, so both pools report
    // the row's height.
    auto d = testsupport::seeded_data(row.net);
    d.transparent.height = row.height;
    if (row.mined != 0) d.transparent.utxos.push_back(mined_output(row.mined, row.height - 200));
    d.sapling = records::SaplingState{};
    d.sapling->tip = records::ScanPoint{};
    d.sapling->tip->height = row.height;
    if (row.sapling_note != 0) d.sapling->tip->notes.push_back(sapling_note(row.sapling_note));
    auto w = testsupport::open_temp_wallet(std::move(d));
    (*w)->set_auto_sync(false);

    util::Status result;
    // run_balance writes its report to standard output, so the call goes through captured_output.
    // Its Status is checked separately, so a failing run is reported with its message rather than
    // as a text mismatch.
    const std::string out = captured_output([&] { return cli::run_balance(w->w.value()); }, result);
    ASSERT_TRUE(result) << row.name << ": " << result.error().message();
    // Transparent spendable and the Orchard figures stay zero in every row. Only the inserted
    // mined line, the Sapling amount, the line after Orchard and the total vary.
    EXPECT_EQ(out, "Height:            " + std::to_string(row.height) +
                       "\nSpendable:         0.00000000 TLN\n"
                       "Immature coinbase: 0.00000000 TLN (needs 100 confirmations)\n" +
                       row.mined_line +
                       "Pending change:    0.00000000 TLN\n"
                       "Shielded (Sapling): " + row.sapling + " TLN spendable, 0.00000000 TLN pending\n"
                       "Shielded (Orchard): 0.00000000 TLN spendable, 0.00000000 TLN pending\n" +
                       row.sapling_line + "Total:             " + row.total + " TLN\n")
        << row.name;
  }
}

}  // namespace
