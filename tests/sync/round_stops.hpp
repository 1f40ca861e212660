// Rounds of the sync cut short where a test wants them, on the loopback
// regtest node: a break in the chain served at one block, a budget of
// nothing (the round scans one block), a node that reports a lower tip;
// and one round of a wallet as its sync and the server run them.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sync/sync_fixture.hpp"

namespace synctest {

// Serves block `h` (only that one) as the block below it: a scan reaching
// it meets a break in the chain and stops at h - 1, without an error. The
// node's other answers stay the chain's.
inline void break_at(testnode::TestNode& node, const std::shared_ptr<RegtestChain>& chain, uint32_t h) {
  node.on("getblock", [c = chain, h](const Json& params) -> testnode::CallResult {
    if (static_cast<uint32_t>(std::stoul(params[0].get<std::string>())) != h) return c->call("getblock", params);
    return Json(util::to_hex(c->raw_block(h - 1)));
  });
}

// One round of the wallet: snapshot, the round against the node, apply.
inline util::Result<SyncOutcome> one_round(wallet::Wallet& w, std::chrono::milliseconds budget) {
  auto snap = w.sync_snapshot();
  if (!snap) return util::fail(std::move(snap).error());
  return w.apply_sync(chainsync::run_round(std::move(*snap), budget));
}

// One round whose scan stops at `stop` (below the node's tip); the node's
// scripts are cleared after it.
inline util::Result<SyncOutcome> round_stopped_at(wallet::Wallet& w, testnode::TestNode& node,
                                                  const std::shared_ptr<RegtestChain>& chain, uint32_t stop) {
  break_at(node, chain, stop + 1);
  auto r = one_round(w, std::chrono::milliseconds(60'000));
  node.clear_scripts();
  return r;
}

// The getrawtransaction requests for `txid` among the node's requests.
inline size_t transaction_reads(const testnode::TestNode& node, const std::string& txid) {
  size_t n = 0;
  for (const auto& p : node.params_of("getrawtransaction"))
    if (p.is_array() && !p.empty() && p[0] == txid) ++n;
  return n;
}

}  // namespace synctest
