// Range-checked amounts in zats.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>

namespace chainspec {

// The largest amount either type accepts, in zats; ZatBalance uses its negation as the lower
// bound.
inline constexpr uint64_t MAX_MONEY = 2'100'000'000'000'000ULL;

// Overflow means above MAX_MONEY; Underflow means below zero for ZatAmount and below -MAX_MONEY
// for ZatBalance.
enum class AmountError : uint8_t { Overflow, Underflow };

// A non-negative amount, 0..MAX_MONEY.
class ZatAmount {
 public:
  constexpr ZatAmount() = default;
  static std::expected<ZatAmount, AmountError> from_u64(uint64_t v);
  static std::expected<ZatAmount, AmountError> from_nonnegative_i64(int64_t v);
  static constexpr ZatAmount zero() { return ZatAmount(); }
  std::optional<ZatAmount> checked_add(ZatAmount o) const;
  std::optional<ZatAmount> checked_mul(uint64_t k) const;
  constexpr uint64_t value() const { return v_; }
  // The defaulted comparison orders values by the stored amount.
  auto operator<=>(const ZatAmount&) const = default;

 private:
  // Private, so a non-default value can only come from the checked factories and operations, which
  // keep 0..MAX_MONEY.
  explicit constexpr ZatAmount(uint64_t v) : v_(v) {}
  uint64_t v_ = 0;
};

// A signed amount, -MAX_MONEY..MAX_MONEY (value balances, differences).
class ZatBalance {
 public:
  constexpr ZatBalance() = default;
  static std::expected<ZatBalance, AmountError> from_i64(int64_t v);
  static constexpr ZatBalance zero() { return ZatBalance(); }
  std::optional<ZatBalance> checked_add(ZatBalance o) const;
  std::optional<ZatBalance> checked_sub(ZatBalance o) const;
  constexpr int64_t value() const { return v_; }
  auto operator<=>(const ZatBalance&) const = default;

 private:
  explicit constexpr ZatBalance(int64_t v) : v_(v) {}
  int64_t v_ = 0;
};

}  // namespace chainspec
