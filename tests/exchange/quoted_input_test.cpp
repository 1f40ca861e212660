// Texts typed by a user or sent by an exchange client come back quoted in
// refusals. A megabyte of input, or escape sequences that would steer the
// terminal or a log viewer, must come back bounded and clean.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "address/address.hpp"
#include "exchange/book.hpp"
#include "exchange/deposits.hpp"
#include "exchange/verdict.hpp"
#include "exchange_support.hpp"
#include "keys/phrase.hpp"
#include "util/text.hpp"

namespace {

using extest::ExchangeWallet;

// The message of a failed result ("" when it did not fail).
template <class R>
std::string message_of(const R& r) {
  return r ? std::string() : r.error().message();
}

// No C0 control, no DEL, no C1 control (as UTF-8), and valid UTF-8.
bool clean(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7F) return false;
    if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) <= 0x9F) return false;
  }
  return util::utf8_valid_prefix(s) == s.size();
}

struct Road {
  const char* name;
  // The start the message keeps whatever the input.
  std::string head;
  std::function<std::string(wallet::Wallet&, const std::string&)> run;
};

class QuotedInput : public ExchangeWallet {};

TEST_F(QuotedInput, EveryRoadQuotesABoundedCleanText) {
  // The input's words, then list words up to twelve: the input's first word is the unknown one.
  auto phrase_around = [](const std::string& t) {
    std::string p = t;
    for (size_t n = util::split_unicode_space(t).size(); n < 12; ++n) p += " abandon";
    return p;
  };

  const std::vector<Road> roads = {
      {"payment address", "invalid address: ",
       [](wallet::Wallet& w, const std::string& t) { return message_of(w.check_recipient(t, std::nullopt)); }},
      {"Zcash unified address", "invalid address: u1",
       [](wallet::Wallet& w, const std::string& t) { return message_of(w.check_recipient("u1" + t, std::nullopt)); }},
      {"transparent address", "invalid address: ",
       [](wallet::Wallet&, const std::string& t) {
         return message_of(address::decode_transparent(extest::kTestnet, t));
       }},
      {"payment twice", "invalid address: ",
       [](wallet::Wallet& w, const std::string& t) {
         const std::vector<records::Payment> p = {{t, 1000, std::nullopt}, {t, 1000, std::nullopt}};
         return message_of(w.prepare_withdrawal(p));
       }},
      {"sweep source", "invalid address: ",
       [](wallet::Wallet& w, const std::string& t) { return message_of(w.sweep_address(t, "x")); }},
      {"shield source", "invalid address: ",
       [](wallet::Wallet& w, const std::string& t) { return message_of(w.shield_address(t, true)); }},
      {"validate_address reason", "invalid address: ",
       [](wallet::Wallet& w, const std::string& t) {
         const auto v = exchange::validate_address(w, t);
         return v.kind == "invalid" ? v.reason.value_or("") : std::string();
       }},
      {"received_by_address", "invalid address: ",
       [](wallet::Wallet& w, const std::string& t) { return message_of(exchange::received_by_address(w, t, 1)); }},
      {"received_by_address index", "invalid address: #",
       [](wallet::Wallet& w, const std::string& t) {
         return message_of(exchange::received_by_address(w, "#" + t, 1));
       }},
      {"deposit cursor", "invalid amount: invalid cursor ",
       [](wallet::Wallet& w, const std::string& t) {
         return message_of(exchange::list_deposits(w, std::string_view(t), 1, 10));
       }},
      {"address kind", "invalid address: unknown address kind ",
       [](wallet::Wallet&, const std::string& t) { return message_of(address::parse_address_kind(t)); }},
      {"amount", "invalid amount: ",
       [](wallet::Wallet&, const std::string& t) { return message_of(util::parse_amount("1" + t)); }},
      {"seed phrase word", "invalid seed phrase: mnemonic contains an unknown word: ",
       [&](wallet::Wallet&, const std::string& t) { return message_of(keys::normalize_phrase(phrase_around(t))); }},
  };

  struct Input {
    const char* name;
    std::string text;
    // A text the message must still show (the cleaned head of the input).
    std::string shown;
  };
  const std::vector<Input> inputs = {
      {"1 MB", std::string(1 << 20, 'z'), std::string(150, 'z')},
      // OSC title, CSI colour, the one-byte CSI U+009B, DEL, a line break. In
      // lower case: some roads lower the text before quoting it.
      {"escapes", "x\x1b]0;owned\x07\x1b[31m\xc2\x9b" "0m\x7f\r\nmore", "x]0;owned[31m0m"},
  };

  for (const auto& road : roads) {
    for (const auto& in : inputs) {
      SCOPED_TRACE(std::string(road.name) + " / " + in.name);
      const std::string m = road.run(w(), in.text);
      ASSERT_FALSE(m.empty()) << "the input is refused";
      EXPECT_TRUE(m.starts_with(road.head)) << m.substr(0, 300);
      EXPECT_LT(m.size(), 1500u);
      EXPECT_TRUE(clean(m)) << m.substr(0, 300);
      EXPECT_NE(m.find(in.shown), std::string::npos) << m.substr(0, 300);
    }
  }
}

}  // namespace
