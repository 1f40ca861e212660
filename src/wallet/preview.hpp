// What a payment operation returns instead of sending: the preview the
// caller shows or confirms, and the entry the wallet keeps for it until it
// is confirmed.
#pragma once

#include "records/rpc_config.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "address/address.hpp"
#include "records/exchange.hpp"
#include "tx/plan.hpp"

namespace wallet {

struct Preview {
  // 32 lower-case hex digits of 16 random bytes.
  std::string id;
  // The destination as the operation names it: the recipient's text, the
  // first payment's address of a withdrawal, or the wallet's own receiver
  // for a shield or a move.
  std::string to;
  // "transparent", "shielded", "shield" or "move".
  std::string kind;
  // "orchard" or "sapling" (the pool of the wallet's own output); empty for
  // a transparent-only plan.
  std::string pool;
  // Every payment of a withdrawal, in the caller's order; empty otherwise.
  std::vector<records::Payment> payments;
  // The address the change goes to; none without change.
  std::optional<std::string> change_to;
  // The first recipient's text memo, as display text.
  std::optional<std::string> memo;
  uint64_t amount = 0;  // paid to all recipients
  uint64_t fee = 0;
  uint64_t change = 0;
  uint64_t input_total = 0;
  uint64_t dust = 0;
  uint32_t transparent_inputs = 0;
  uint32_t expiry_height = 0;
  uint32_t shielded_spends = 0;  // Sapling and Orchard together
  uint32_t orchard_spends = 0;
  // Made by a sweep, a shield or a move.
  bool sweep = false;

  bool operator==(const Preview&) const = default;
};

// A transparent-only plan with what its build needs besides.
struct TransparentPreviewPlan {
  tx::TransparentPlan plan;
  address::TransparentAddr to;
  bool has_change = false;
  // The internal-chain index the change address was derived at (the
  // wallet's next_internal then); meaningful only with change.
  uint32_t change_index = 0;

  bool operator==(const TransparentPreviewPlan&) const = default;
};

// What the wallet keeps for a preview, under its id.
struct PreviewEntry {
  std::variant<tx::Plan, TransparentPreviewPlan> plan;
  Preview preview;  // the copy handed out
  uint64_t created = 0;  // Unix seconds
  uint32_t target_height = 0;  // the planning height + 1 when it was made
};

// A confirmed preview, signed and recorded as pending, not yet broadcast.
struct SignedTx {
  std::string txid;  // display order
  std::string raw_hex;
  Preview preview;
  uint32_t expiry_height = 0;
  // Its pending record's window and lowest note.
  uint32_t window_from = 0;
  uint32_t lowest_note = 0;
};

// What the node said to a broadcast.
struct BroadcastResult {
  std::string txid;  // as the node answered it
  Preview preview;
};

// Sends a signed transaction to the node of `settings`; the node's txid
// must be the transaction's own. Changes nothing in the wallet.
util::Result<std::string> broadcast_tx(const SignedTx& signed_tx, const records::RpcConfig& settings);

}  // namespace wallet
