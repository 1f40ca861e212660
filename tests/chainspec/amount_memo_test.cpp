/*
 * Checks how amount text becomes zatoshis and back, the range rules of the signed ZatBalance and
 * unsigned ZatAmount types, how memo fields decode and re-encode, and how a txid is shown as text.
 * Each test calls the library directly with literal inputs and expected results. The only shared
 * piece is field_of, which builds a zero-filled memo field from a few leading bytes.
 */
#include <gtest/gtest.h>

#include "chainspec/amount.hpp"
#include "chainspec/memo.hpp"
#include "chainspec/txid.hpp"
#include "util/text.hpp"

using namespace chainspec;

// Each row pairs an input with its zatoshi value, or nullopt when it must be refused. Accepted
// text has at most eight fraction digits and is scaled by 10^8, so "1.5" is 100000000 + 50000000 =
// 150000000. Surrounding whitespace, including the two Unicode spaces, is trimmed first. Signs,
// exponents, commas, a second point, a ninth fraction digit and anything above MAX_MONEY
// ("21000000") are refused.
TEST(ParseAmount, Table) {
  struct Row {
    std::string in;
    std::optional<uint64_t> want;
  };
  const Row rows[] = {
      {"1", 100000000},
      {"1.5", 150000000},
      {".5", 50000000},
      {"5.", 500000000},
      {"0.00000001", 1},
      {"0", 0},
      {"0.0", 0},
      {"007", 700000000},
      {"  2.5 ", 250000000},
      {"\t2.5\n", 250000000},
      {"\xC2\xA0" "2.5\xE3\x80\x80", 250000000},  // U+00A0 and U+3000 around it
      {"21000000", MAX_MONEY},
      {"21000000.00000000", MAX_MONEY},
      {"21000000.00000001", std::nullopt},
      {"0.123456789", std::nullopt},
      {"+1", std::nullopt},
      {"-1", std::nullopt},
      {"1.2.3", std::nullopt},
      {"1,5", std::nullopt},
      {"1e8", std::nullopt},
      {".", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"\xD9\xA1", std::nullopt},  // Arabic-Indic digit one
      {"184467440737.09551615", std::nullopt},
      {"184467440738", std::nullopt},
      {"99999999999999999999", std::nullopt},
  };
  // A refused row must fail with InvalidAmount, so no other error kind counts as a pass.
  for (const auto& r : rows) {
    auto got = util::parse_amount(r.in);
    if (r.want) {
      ASSERT_TRUE(got.has_value()) << "'" << r.in << "': " << got.error().message();
      EXPECT_EQ(*got, *r.want) << r.in;
    } else {
      ASSERT_FALSE(got.has_value()) << "'" << r.in << "' gave " << *got;
      EXPECT_EQ(got.error().kind, util::ErrorKind::InvalidAmount);
    }
  }
}

// The error message quotes the input after trimming, not the raw text with its tabs and spaces.
TEST(ParseAmount, ErrorCarriesTrimmedText) {
  auto r = util::parse_amount("  1.2.3\t");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "invalid amount: 1.2.3");
}

// Formatting always writes eight fraction digits. UINT64_MAX still formats, but that text parses
// as invalid (see the table), so the round-trip values stay within 0..MAX_MONEY.
TEST(FormatAmount, ValuesAndRoundTrip) {
  EXPECT_EQ(util::format_amount(0), "0.00000000");
  EXPECT_EQ(util::format_amount(1), "0.00000001");
  EXPECT_EQ(util::format_amount(MAX_MONEY), "21000000.00000000");
  EXPECT_EQ(util::format_amount(UINT64_MAX), "184467440737.09551615");
  for (uint64_t z : {uint64_t{0}, uint64_t{1}, uint64_t{99999999}, uint64_t{100000000}, uint64_t{123456789012}, MAX_MONEY})
    EXPECT_EQ(util::parse_amount(util::format_amount(z)).value(), z);
}

// ZatBalance spans -MAX_MONEY..MAX_MONEY. from_i64 reports Underflow below that range and Overflow
// above it, and checked_add or checked_sub return empty when the result would leave it, e.g. -max
// - 1.
TEST(Amounts, RangeChecks) {
  const int64_t max = static_cast<int64_t>(MAX_MONEY);
  EXPECT_EQ(ZatBalance::from_i64(-max - 1).error(), AmountError::Underflow);
  EXPECT_EQ(ZatBalance::from_i64(max + 1).error(), AmountError::Overflow);
  EXPECT_EQ(ZatBalance::from_i64(-max)->value(), -max);
  const auto lo = *ZatBalance::from_i64(-max);
  EXPECT_FALSE(lo.checked_sub(*ZatBalance::from_i64(1)));
  EXPECT_EQ(lo.checked_add(*ZatBalance::from_i64(max))->value(), 0);
  // ZatAmount spans 0..MAX_MONEY. checked_mul must fail for MAX_MONEY * UINT64_MAX, where a plain
  // 64-bit product would wrap around to a small number.
  EXPECT_EQ(ZatAmount::from_u64(MAX_MONEY + 1).error(), AmountError::Overflow);
  EXPECT_EQ(ZatAmount::from_nonnegative_i64(-1).error(), AmountError::Underflow);
  const auto m = *ZatAmount::from_u64(MAX_MONEY);
  EXPECT_EQ(m.checked_mul(1)->value(), MAX_MONEY);
  EXPECT_FALSE(ZatAmount::from_u64(1)->checked_mul(MAX_MONEY + 1));
  EXPECT_FALSE(m.checked_mul(UINT64_MAX));
  EXPECT_FALSE(m.checked_add(*ZatAmount::from_u64(1)));
}

namespace {
// The head bytes go at the start of a zeroed kMemoSize array; the rest of the field stays zero.
std::array<uint8_t, kMemoSize> field_of(std::initializer_list<uint8_t> head) {
  std::array<uint8_t, kMemoSize> f{};
  std::copy(head.begin(), head.end(), f.begin());
  return f;
}
}  // namespace

// A leading 0xF6 with all other bytes zero is an empty memo, while any later non-zero byte makes
// it a future form. An all-zero field is empty text. Text keeps an inner zero byte but drops the
// trailing zeros. 0xF5, 0xF7 and 0xFE lead to future forms, and 0xFF keeps the following bytes as
// arbitrary data.
TEST(Memo, DecodeTable) {
  EXPECT_EQ(Memo::decode(field_of({0xF6})).value(), Memo(MemoEmpty{}));
  auto f6_future = field_of({0xF6});
  f6_future[511] = 1;
  EXPECT_TRUE(std::holds_alternative<MemoFuture>(Memo::decode(f6_future)->value()));
  EXPECT_EQ(Memo::decode(field_of({})).value(), Memo(MemoText{""}));  // 512 zero bytes
  EXPECT_EQ(Memo::decode(field_of({'h', 'i', 0, 'x'})).value(), Memo(MemoText{std::string("hi\0x", 4)}));
  EXPECT_EQ(Memo::decode(field_of({'o', 'k'})).value(), Memo(MemoText{"ok"}));
  for (uint8_t b : {0xF5, 0xF7, 0xFE})
    EXPECT_TRUE(std::holds_alternative<MemoFuture>(Memo::decode(field_of({b}))->value())) << int(b);
  auto arb = Memo::decode(field_of({0xFF, 7}));
  ASSERT_TRUE(std::holds_alternative<MemoArbitrary>(arb->value()));
  EXPECT_EQ(std::get<MemoArbitrary>(arb->value()).bytes[0], 7);
  auto bad = Memo::decode(field_of({'a', 0xC3, 0x28}));
  ASSERT_FALSE(bad);
  // The UTF-8 error carries offset 1, the position of 0xC3, where the invalid sequence begins.
  EXPECT_EQ(bad.error(), (MemoError{MemoError::Kind::InvalidUtf8, 1}));
}

// from_text accepts up to 512 bytes, and the TooLong error carries the rejected length, 513.
// from_bytes pads a short input with zeros to a full field.
TEST(Memo, FromTextAndFields) {
  EXPECT_TRUE(Memo::from_text("")->is_empty());
  EXPECT_EQ(*Memo::from_text(std::string(512, 'a'))->text(), std::string(512, 'a'));
  EXPECT_EQ(Memo::from_text(std::string(513, 'a')).error(), (MemoError{MemoError::Kind::TooLong, 513}));
  EXPECT_EQ(MemoField::empty().bytes(), field_of({0xF6}));
  EXPECT_EQ(MemoField::from_bytes({}).value().bytes(), field_of({}));
  std::vector<uint8_t> big(513, 1);
  EXPECT_EQ(MemoField::from_bytes(big).error(), (MemoError{MemoError::Kind::TooLong, 513}));
  // Every decoded form encodes back to the field it came from.
  auto f6_future = field_of({0xF6, 1});
  for (const auto& f : {field_of({0xF6}), field_of({'x', 'y'}), field_of({0xFF, 9}), f6_future}) {
    auto m = Memo::decode(f);
    ASSERT_TRUE(m);
    EXPECT_EQ(MemoField::encode(*m).bytes(), f);
  }
}

// With bytes set to 0..31 by index, reversed_hex writes them from last to first: 0x1f comes first
// and 0x00 last, 64 hex characters in all.
TEST(TxIdText, ReversedHex) {
  TxId id;
  for (size_t i = 0; i < 32; ++i) id.bytes[i] = static_cast<uint8_t>(i);
  const std::string t = id.reversed_hex();
  EXPECT_EQ(t.size(), 64u);
  EXPECT_EQ(t.substr(0, 6), "1f1e1d");
  EXPECT_EQ(t.substr(58), "020100");
  EXPECT_EQ(id.debug(), "TxId(\"" + t + "\")");
}
