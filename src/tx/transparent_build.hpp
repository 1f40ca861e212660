// Transparent-only transactions: built, signed and checked against their
// plan; and the parser of transaction id texts every builder uses.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "address/address.hpp"
#include "chainspec/network.hpp"
#include "chainspec/txid.hpp"
#include "tx/plan.hpp"
#include "tx/transparent_plan.hpp"
#include "util/error.hpp"
#include "wallet/input_keys.hpp"

namespace tx {

using KeyHash20 = std::array<uint8_t, 20>;

// A transaction id text (display order, either case of hex) as its stored
// bytes; Internal "bad txid {}" for anything but 64 hex digits.
util::Result<chainspec::TxId> txid_from_hex(std::string_view text);

// Builds and signs the version-5 transaction of a transparent plan for the
// target height: inputs in plan order, the payment first, the change (to the
// P2PKH script of `change_hash`) second. Returns (txid text, bytes) after
// verify_signed_transparent has passed.
util::Result<std::pair<std::string, std::vector<uint8_t>>> build_transparent(
    chainspec::Network network, uint32_t target, uint32_t expiry, const TransparentPlan& plan,
    const address::TransparentAddr& to, const std::optional<KeyHash20>& change_hash, const wallet::InputKeys& keys);

// Reads the signed bytes again and compares them with the plan.
util::Status verify_signed_transparent(std::span<const uint8_t> bytes, const TransparentPlan& plan,
                                       const address::TransparentAddr& to,
                                       const std::optional<KeyHash20>& change_hash);

}  // namespace tx
