// Memo texts as the 512-byte memo field in hex.
#include <gtest/gtest.h>

#include <string>

#include "chainspec/memo.hpp"
#include "tx/memo_hex.hpp"
#include "util/hex.hpp"

namespace {

std::string field_hex(std::string bytes) {
  bytes.resize(512, '\0');
  return util::to_hex(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

}  // namespace

TEST(MemoHex, TextsAndRefusals) {
  const std::string empty = "f6" + std::string(1022, '0');
  struct Row {
    const char* label;
    std::optional<std::string> memo;
    std::string want;  // hex, or the error message
  };
  const Row rows[] = {
      {"absent", std::nullopt, empty},
      {"empty", std::string(), empty},
      {"text", std::string("Invoice 7"), field_hex("Invoice 7")},
      {"multibyte", std::string("gr\u00fc\u00df \u20ac"), field_hex("gr\u00fc\u00df \u20ac")},
      {"512 bytes", std::string(512, 'z'), field_hex(std::string(512, 'z'))},
      {"513 bytes", std::string(513, 'z'), "invalid amount: memo is longer than 512 bytes"},
      // A first byte above 0xF4 would turn the field into a memo of another
      // type; invalid UTF-8 would not read back as text.
      {"leading 0xFF", std::string("\xff" "abc"), "invalid amount: memo is not valid UTF-8"},
      {"broken sequence", std::string("ok\xc3"), "invalid amount: memo is not valid UTF-8"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.label);
    std::optional<std::string_view> memo;
    if (r.memo) memo = *r.memo;
    auto got = tx::memo_hex_from_text(memo);
    if (!got) {
      EXPECT_EQ(got.error().message(), r.want);
      continue;
    }
    EXPECT_EQ(*got, r.want);
    // Every accepted field reads back as the text (or as the empty memo).
    auto bytes = util::from_hex_array<512>(*got);
    ASSERT_TRUE(bytes);
    auto decoded = chainspec::Memo::decode(*bytes);
    ASSERT_TRUE(decoded);
    if (r.memo && !r.memo->empty()) {
      ASSERT_NE(decoded->text(), nullptr);
      EXPECT_EQ(*decoded->text(), *r.memo);
    } else {
      EXPECT_TRUE(decoded->is_empty());
    }
  }
}
