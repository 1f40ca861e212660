// Read-only answers for an exchange: may a withdrawal pay this address, and
// the shielded funds by confirmation.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "wallet/wallet.hpp"

namespace exchange {

struct AddressVerdict {
  std::string address;  // trimmed
  std::string kind;     // "sapling", "unified", "transparent" or "invalid"
  bool valid = false;
  bool can_withdraw_to = false;
  std::optional<std::string> pays_pool;  // "sapling" or "orchard"
  std::optional<uint64_t> own_index;
  std::optional<std::string> reason;
  bool operator==(const AddressVerdict&) const = default;
};

// Never fails: every problem is a verdict with a reason.
AddressVerdict validate_address(const wallet::Wallet& w, std::string_view text);

enum class ViewKind : uint8_t { Full, Incoming };

struct ExchangeBalance {
  bool watch_only = false;
  ViewKind view = ViewKind::Full;
  bool spends_visible = true;
  std::optional<uint32_t> scanned_height;
  uint32_t minconf = 0;
  uint64_t sapling = 0;
  uint64_t orchard = 0;
  uint64_t unconfirmed = 0;
  uint64_t total = 0;
  std::optional<uint64_t> spendable_now;
  std::optional<uint64_t> pending_change;
  bool operator==(const ExchangeBalance&) const = default;
};

// Never fails; minconf 0 and 1 count every note as confirmed.
ExchangeBalance balance(const wallet::Wallet& w, uint32_t minconf);

}  // namespace exchange
