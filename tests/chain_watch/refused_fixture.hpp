// A wallet on the regtest chain whose node will not answer "getblockhash"
// for some heights, and what the tests read of its rounds: the heights the
// node was asked, the wallet file's bytes, and the text of a deeper
// reorganisation whose shared block the node would not answer.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "chain_watch/watch_fixture.hpp"
#include "support/files.hpp"
#include "support/refused_hashes.hpp"
#include "sync/round_stops.hpp"

namespace refusedtest {

using namespace synctest;
using testsupport::unchecked_round;

// The text of a reorganisation deeper than the wallet follows below `top`
// while the node will not answer the block `unanswered`, below which the
// last block both chains share lies.
inline std::string unknown_shared_text(uint32_t top, uint32_t unanswered) {
  return "chain reorganized deeper than 20 blocks below height " + std::to_string(top) +
         "; the node does not answer getblockhash for block " + std::to_string(unanswered) +
         ", so the wallet cannot find the last block its chain shares with the node's: use a node that answers it";
}

using testsupport::file_bytes;

// The heights the node was asked "getblockhash" for since its request log
// was last cleared, batch items included, in order.
inline std::vector<uint32_t> hashes_asked(const testnode::TestNode& node) {
  std::vector<uint32_t> out;
  for (const auto& p : node.params_of("getblockhash"))
    if (p.is_array() && !p.empty()) out.push_back(p[0].get<uint32_t>());
  return out;
}

// The lowest of `heights` (0 when there is none).
inline uint32_t lowest(const std::vector<uint32_t>& heights) {
  uint32_t low = 0;
  for (const uint32_t h : heights)
    if (low == 0 || h < low) low = h;
  return low;
}

class RefusedChain : public SyncTest {
 protected:
  // The chain mined to `tip` and the wallet synced there.
  void synced_at(uint32_t tip) {
    chain->mine_n(tip - chain->height());
    ASSERT_TRUE(sync_ok().caught_up);
    ASSERT_EQ(w->data().chain.top, tip);
  }

  // Replaces the node's blocks above `shared` with a branch up to `tip`.
  void reorganise(uint32_t shared, uint32_t tip) {
    chain->reorg(chain->height() - shared, std::vector<CoinbaseSpec>(tip - shared, CoinbaseSpec{}));
    ASSERT_EQ(chain->height(), tip);
  }

  // From now on the node will not hash the heights `refused` holds.
  void refuse(std::function<bool(uint32_t)> refused) {
    testsupport::refuse_hashes(node, chain, std::move(refused));
  }
  // The node answers every height again.
  void answer_all() { node.clear_scripts(); }

  // Every block the locator keeps up to the node's tip is the node's.
  void expect_locator_on_node() const {
    for (const auto& [h, hash] : w->data().chain.locator) {
      if (h <= chain->height()) {
        EXPECT_EQ(hash, chain->block_hash(h)) << "block " << h;
      }
    }
  }

  // The scan ends on the node's tip block.
  void expect_scan_at_node_tip() const {
    ASSERT_TRUE(w->data().sapling && w->data().sapling->tip);
    EXPECT_EQ(w->data().sapling->tip->height, chain->height());
    EXPECT_EQ(w->data().sapling->tip->block_hash, chain->block_hash(chain->height()));
  }
};

}  // namespace refusedtest
