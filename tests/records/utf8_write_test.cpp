// The writer keeps nothing back from the reader: a text member that would
// not read back as UTF-8 makes writing the wallet record fail, and every
// text it accepts reads back as written.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "records/utf8_cases.hpp"
#include "support.hpp"

using namespace records;

namespace {

WalletData base() {
  WalletData d;
  d.seed_phrase = util::secret_text("abandon art");
  d.network = chainspec::Network::Regtest;
  d.rpc.url = "http://127.0.0.1:18732";
  return d;
}

// Places where a text member sits, nested at different depths, as map keys
// and as values.
struct Place {
  const char* what;
  std::function<void(WalletData&, const std::string&)> put;
};

std::vector<Place> places() {
  return {
      {"labels value", [](WalletData& d, const std::string& t) { d.labels["qmA"] = t; }},
      {"labels key", [](WalletData& d, const std::string& t) { d.labels[t] = "x"; }},
      {"imported label",
       [](WalletData& d, const std::string& t) {
         ImportedKey k;
         k.secret_hex = util::secret_text(std::string(64, 'a'));
         k.address = "qmA";
         k.label = t;
         d.imported.push_back(std::move(k));
       }},
      {"node URL", [](WalletData& d, const std::string& t) { d.rpc.url = t; }},
      {"pending recipient",
       [](WalletData& d, const std::string& t) {
         PendingTx p;
         p.to = t;
         d.pending.push_back(std::move(p));
       }},
      {"deposit address label",
       [](WalletData& d, const std::string& t) {
         BookEntry b;
         b.address = "qs1";
         b.label = t;
         d.exchange.addresses.push_back(std::move(b));
       }},
      {"withdrawal memo under a request id",
       [](WalletData& d, const std::string& t) {
         SendRecord s;
         s.request_id = t;
         Payment p;
         p.to = "qs1";
         p.memo = t;
         s.payments.push_back(std::move(p));
         d.exchange.sends[t] = std::move(s);
       }},
  };
}

std::expected<std::string, std::string> write(const WalletData& d) {
  util::SecretText buf;
  auto st = d.write_json(buf);
  if (!st) return std::unexpected(st.error());
  return std::string(buf.begin(), buf.end());
}

}  // namespace

TEST(RecordUtf8, TheReaderRefusesEachBadSequence) {
  // What the writer must keep out: the reader's refusal of the same bytes.
  for (const auto& c : recordtest::bad_utf8()) {
    const std::string text = "\"" + c.text + "\"";  // the reader keeps a view of it
    JsonReader r(text);
    std::string out;
    auto st = r.read_string(out);
    ASSERT_FALSE(st) << c.what;
    EXPECT_EQ(st.error().message, "invalid unicode code point") << c.what;
  }
}

TEST(RecordUtf8, WritingFailsForTextTheReaderWouldRefuse) {
  for (const auto& place : places()) {
    for (const auto& c : recordtest::bad_utf8()) {
      WalletData d = base();
      place.put(d, c.text);
      auto out = write(d);
      ASSERT_FALSE(out) << place.what << ", " << c.what;
      EXPECT_EQ(out.error(), kInvalidUtf8Text) << place.what << ", " << c.what;
    }
  }
}

TEST(RecordUtf8, AcceptedTextReadsBackAsWritten) {
  for (const auto& place : places()) {
    WalletData d = base();
    for (const auto& c : recordtest::good_utf8()) place.put(d, c.text);
    auto out = write(d);
    ASSERT_TRUE(out) << place.what << ": " << out.error();
    auto back = WalletData::from_json_text(*out);
    ASSERT_TRUE(back) << place.what << ": " << back.error();
    EXPECT_EQ(*back, d) << place.what;
  }
}

TEST(RecordUtf8, OneBadTextAmongManyGoodOnesIsStillFound) {
  // The writer remembers a bad text however much follows it.
  WalletData d = base();
  d.labels["qmA"] = "\xC3\xA9t\xC3\xA9";
  d.labels["qmB"] = "\xE2\x82";  // written before the lists below
  for (int i = 0; i < 200; ++i) {
    PendingTx p;
    p.to = "qs1" + std::to_string(i);
    d.pending.push_back(std::move(p));
  }
  auto out = write(d);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), kInvalidUtf8Text);

  // A fresh writer starts clean.
  d.labels.erase("qmB");
  EXPECT_TRUE(write(d));
}
