/*
 * Constructors and checked arithmetic for the zat amount types. Each factory refuses a value
 * outside its range with Overflow or Underflow, and each checked operation returns nothing rather
 * than a result past MAX_MONEY, so every ZatAmount stays within 0..MAX_MONEY and every ZatBalance
 * within ±MAX_MONEY.
 */
#include "chainspec/amount.hpp"

namespace chainspec {

namespace {
// MAX_MONEY as a signed value, so the int64_t inputs of both types are compared without mixing
// signedness.
constexpr int64_t kMax = static_cast<int64_t>(MAX_MONEY);
}

std::expected<ZatAmount, AmountError> ZatAmount::from_u64(uint64_t v) {
  if (v > MAX_MONEY) return std::unexpected(AmountError::Overflow);
  return ZatAmount(v);
}

std::expected<ZatAmount, AmountError> ZatAmount::from_nonnegative_i64(int64_t v) {
  if (v < 0) return std::unexpected(AmountError::Underflow);
  if (v > kMax) return std::unexpected(AmountError::Overflow);
  return ZatAmount(static_cast<uint64_t>(v));
}

std::optional<ZatAmount> ZatAmount::checked_add(ZatAmount o) const {
  // Both operands are at most MAX_MONEY, so the sum cannot wrap 64 bits.
  const uint64_t s = v_ + o.v_;
  if (s > MAX_MONEY) return std::nullopt;
  return ZatAmount(s);
}

std::optional<ZatAmount> ZatAmount::checked_mul(uint64_t k) const {
  uint64_t p;
  // The builtin catches a 64-bit wrap first, and only a product that fit is then compared with
  // MAX_MONEY; for example, 3 * MAX_MONEY fits in 64 bits but is refused by the second test.
  if (__builtin_mul_overflow(v_, k, &p) || p > MAX_MONEY) return std::nullopt;
  return ZatAmount(p);
}

std::expected<ZatBalance, AmountError> ZatBalance::from_i64(int64_t v) {
  if (v < -kMax) return std::unexpected(AmountError::Underflow);
  if (v > kMax) return std::unexpected(AmountError::Overflow);
  return ZatBalance(v);
}

std::optional<ZatBalance> ZatBalance::checked_add(ZatBalance o) const {
  // Both values lie within ±MAX_MONEY, so the sum lies within ±2·MAX_MONEY and cannot wrap int64_t
  // before the range test.
  const int64_t s = v_ + o.v_;
  if (s < -kMax || s > kMax) return std::nullopt;
  return ZatBalance(s);
}

std::optional<ZatBalance> ZatBalance::checked_sub(ZatBalance o) const {
  const int64_t s = v_ - o.v_;
  if (s < -kMax || s > kMax) return std::nullopt;
  return ZatBalance(s);
}

}  // namespace chainspec
