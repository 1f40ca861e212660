// A node that will not answer "getblockhash" for some heights (a pruned or
// busy node, or one that refuses a request): each such call answers a
// JSON-RPC error, every other height the chain's hash.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "testnode/chain.hpp"
#include "testnode/test_node.hpp"

namespace testsupport {

// The error code and message the node answers for a refused height.
inline constexpr int64_t kRefusedCode = -8;
inline std::string refused_message(uint32_t height) {
  return "block " + std::to_string(height) + " is not available";
}

// From now on `node` refuses getblockhash for every height `refused` holds
// (until its scripts are cleared), and asks `chain` for the others.
inline void refuse_hashes(testnode::TestNode& node, const std::shared_ptr<testnode::RegtestChain>& chain,
                          std::function<bool(uint32_t)> refused) {
  node.on("getblockhash", [c = chain, refused = std::move(refused)](const testnode::Json& params)
                              -> testnode::CallResult {
    if (params.is_array() && !params.empty() && params[0].is_number_unsigned()) {
      const auto height = params[0].get<uint32_t>();
      if (refused(height)) return testnode::NodeError{kRefusedCode, refused_message(height)};
    }
    return c->call("getblockhash", params);
  });
}

// The message of a round whose check the node did not answer at `height`.
inline std::string unchecked_round(uint32_t height) {
  return "node RPC error " + std::to_string(kRefusedCode) + ": getblockhash for block " + std::to_string(height) +
         ": " + refused_message(height) +
         "; the round could not check the chain it read, so it kept nothing of it and the next round reads it again";
}

// The message of a deposit listing refused because the node would not
// answer `height`, a block it holds.
inline std::string refused_listing(uint32_t height) {
  return "node RPC error " + std::to_string(kRefusedCode) + ": getblockhash for block " + std::to_string(height) +
         ": " + refused_message(height) + "; the node would not answer block " + std::to_string(height) +
         ": list again from the same cursor";
}

}  // namespace testsupport
