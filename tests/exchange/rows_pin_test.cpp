// The deposit rows, pending rows and receipts of one fixture wallet, pinned
// byte for byte: book and non-book receivers, Sapling and unified (Orchard)
// addresses, change notes, another wallet's notes, a book entry whose text is
// no address, two entries at one index, and the unified texts before and
// after Sapling stops being payable. The expected answers were written by
// the listing as it derived every address on every call; however the rows
// are made, they must stay exactly these.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <tuple>
#include <vector>

#include "exchange/book.hpp"
#include "exchange/deposits.hpp"
#include "exchange_support.hpp"

namespace {

using Json = nlohmann::json;

const std::filesystem::path kExpected = std::filesystem::path(VE_TESTS_DIR) / "exchange" / "rows_pin_expected.json";

class RowsPin : public extest::ExchangeWallet {
 protected:
  void add_book(uint64_t index, records::AddressKind kind, std::string address, std::optional<std::string> label) {
    records::BookEntry e;
    e.index = index;
    e.kind = kind;
    e.address = std::move(address);
    e.label = std::move(label);
    e.created = 1'700'000'000 + index;
    e.created_height = 900;
    tw->data().exchange.addresses.push_back(std::move(e));
  }

  // The fixture: every kind of receiver the rows tell apart.
  void fill() {
    const auto other = keys::WalletKeys::from_seed(std::vector<uint8_t>(64, 7), extest::kTestnet);
    ASSERT_TRUE(other);
    const uint64_t s2 = static_cast<uint64_t>(sapling_index_at(2));
    const uint64_t s9 = static_cast<uint64_t>(sapling_index_at(9));
    const uint64_t s20 = static_cast<uint64_t>(sapling_index_at(20));
    // Book: a unified entry (both receivers), a Sapling entry, an entry
    // whose text is no address, two entries at one index (the later wins),
    // and an entry nothing was paid to.
    add_book(s2, records::AddressKind::Unified, w().unified_address_at(s2)->address, "alice");
    add_book(s9, records::AddressKind::Sapling, address::encode_sapling(extest::kTestnet, sapling_at(s9)), "bob");
    add_book(5, records::AddressKind::Unified, "book-address", std::nullopt);
    add_book(s20, records::AddressKind::Unified, w().unified_address_at(s20)->address, "carol (old)");
    add_book(s20, records::AddressKind::Unified, w().unified_address_at(s20)->address, "carol");
    add_book(40, records::AddressKind::Unified, w().unified_address_at(40)->address, "dave");

    state().note_blocks[900] = std::string(64, '9');
    state().note_blocks[950] = std::string(63, '5') + "0";
    // Book receivers of both pools.
    add_sapling(sapling_at(s2), 900, 1000, extest::txid_of(1), 0, extest::text_memo("order 1"));
    add_orchard(orchard_at(s2), 900, 1001, extest::txid_of(1), 1);
    add_sapling(sapling_at(s9), 950, 1002, extest::txid_of(2), 3, extest::memo_hex({0xFF, 0x01}));
    add_orchard(orchard_at(5), 950, 1003, extest::txid_of(3), 0).spent_in = extest::txid_of(9);
    add_orchard(orchard_at(s20), 990, 1004, extest::txid_of(4), 2);
    add_sapling(sapling_at(s20), 990, 1005, extest::txid_of(4), 7);
    // Receivers outside the book, several notes to one of them.
    add_sapling(sapling_at(30), 960, 1006, extest::txid_of(5), 1).spent_in = extest::txid_of(8);
    add_sapling(sapling_at(30), 961, 1007, extest::txid_of(6), 0);
    add_orchard(orchard_at(31), 970, 1008, extest::txid_of(7), 0, extest::text_memo("hi"));
    add_orchard(orchard_at(31), 1001, 1009, extest::txid_of(7), 1);  // above the scanned height
    add_orchard(orchard_at(0), 980, 1010, extest::txid_of(10), 0);
    // Change, another wallet's receivers and undecodable receivers: no rows.
    add_sapling(*w().keys().sapling_internal_address(), 900, 1011, extest::txid_of(11), 0).internal = true;
    add_orchard(*w().keys().orchard_internal_address(), 900, 1012, extest::txid_of(11), 1).internal = true;
    add_orchard(*w().keys().orchard_internal_address(), 900, 1013, extest::txid_of(11), 2);
    add_sapling(other->keys.sapling_address_at(0)->second, 900, 1014, extest::txid_of(12), 0);
    add_orchard(*other->keys.orchard_address_at(2), 900, 1015, extest::txid_of(12), 1);
    add_sapling(sapling_at(3), 900, 1016, extest::txid_of(13), 0).recipient = "zz";
    add_orchard(orchard_at(3), 900, 1017, extest::txid_of(13), 1).recipient.pop_back();
  }

  // Everything the rows feed, as one JSON value.
  Json answers() {
    Json out = Json::object();
    out["rows"] = *exchange::DepositRecord::list_to_json(exchange::deposit_rows(w()));
    out["pending"] = *exchange::DepositRecord::list_to_json(exchange::pending_deposits(w(), 40));
    Json received = Json::array();
    const std::string asked[] = {
        w().unified_address_at(sapling_index_at(2))->address,
        address::encode_sapling(extest::kTestnet, sapling_at(sapling_index_at(9))),
        address::encode_sapling(extest::kTestnet, sapling_at(30)),
        "#" + std::to_string(static_cast<uint64_t>(sapling_index_at(30))),
        "#31",
        "#5",
        "#40",
        "#999",
        " " + w().unified_address_at(31)->address + " ",
        address::encode_sapling(extest::kTestnet, *w().keys().sapling_internal_address()),
        "#x",
    };
    for (const auto& text : asked) {
      auto r = exchange::received_by_address(w(), text, 60);
      Json one = Json::object();
      one["asked"] = text;
      if (!r) {
        one["error"] = r.error().message();
      } else {
        one["address"] = r->address;
        one["diversifier_index"] = r->diversifier_index;
        one["label"] = r->label ? Json(*r->label) : Json(nullptr);
        one["in_address_book"] = r->in_address_book;
        one["received"] = r->received;
        one["pending"] = r->pending;
        one["deposits"] = *exchange::DepositRecord::list_to_json(r->deposits);
      }
      received.push_back(std::move(one));
    }
    out["received"] = std::move(received);
    return out;
  }
};

TEST_F(RowsPin, AnswersStayByteForByte) {
  fill();
  Json got = Json::object();
  got["sapling_payable"] = answers();
  // Asked twice: what a listing keeps in memory must not change a later
  // answer.
  EXPECT_EQ(answers(), got["sapling_payable"]);
  // Past NU2 the unified texts made while listing lose their Sapling
  // receiver (book texts stay as stored).
  tw->data().transparent.height = 60'000;
  got["orchard_only"] = answers();
  // And the book grows while the wallet is open.
  add_book(31, records::AddressKind::Unified, "late-entry", "erin");
  got["book_grew"] = answers();

  if (std::getenv("VE_WRITE_PIN")) std::ofstream(kExpected) << got.dump(1) << "\n";
  std::ifstream in(kExpected);
  ASSERT_TRUE(in) << kExpected;
  std::stringstream text;
  text << in.rdbuf();
  const Json want = Json::parse(text.str());
  for (const char* part : {"sapling_payable", "orchard_only", "book_grew"})
    EXPECT_EQ(got[part].dump(1), want[part].dump(1)) << part;
}

}  // namespace

namespace {

// The rows remember what they learned about receivers and the book while
// the wallet is open; a book that is replaced or shrinks (never done by the
// program, which only appends) is read again, and two entries at different
// indices holding one receiver do not decide its index.
TEST_F(RowsPin, RowsFollowABookThatChangesOtherwiseThanByGrowing) {
  const uint64_t s2 = static_cast<uint64_t>(sapling_index_at(2));
  add_orchard(orchard_at(s2), 900, 1, extest::txid_of(1), 0);
  add_orchard(orchard_at(7), 901, 2, extest::txid_of(2), 0);
  auto unified = [&](uint64_t index) { return *address::encode_unified(extest::kTestnet, orchard_at(index), std::nullopt); };
  auto shown = [&] {
    std::vector<std::tuple<uint64_t, bool, std::optional<std::string>>> out;
    for (const auto& r : exchange::deposit_rows(w())) out.emplace_back(r.diversifier_index, r.in_address_book, r.label);
    return out;
  };
  using Row = std::tuple<uint64_t, bool, std::optional<std::string>>;
  add_book(s2, records::AddressKind::Unified, w().unified_address_at(s2)->address, "alice");
  EXPECT_EQ(shown(), (std::vector<Row>{{s2, true, "alice"}, {7, false, std::nullopt}}));

  // Replaced by an entry of the same count: the other index is in the book.
  tw->data().exchange.addresses.clear();
  add_book(7, records::AddressKind::Unified, unified(7), "bob");
  EXPECT_EQ(shown(), (std::vector<Row>{{s2, false, std::nullopt}, {7, true, "bob"}}));

  // Emptied.
  tw->data().exchange.addresses.clear();
  EXPECT_EQ(shown(), (std::vector<Row>{{s2, false, std::nullopt}, {7, false, std::nullopt}}));

  // One receiver's text under two indices: its own index still decides.
  add_book(40, records::AddressKind::Unified, unified(8), "carol");
  add_book(41, records::AddressKind::Unified, unified(8), "dave");
  add_orchard(orchard_at(8), 902, 3, extest::txid_of(3), 0);
  EXPECT_EQ(shown(), (std::vector<Row>{{s2, false, std::nullopt}, {7, false, std::nullopt}, {8, false, std::nullopt}}));
}

}  // namespace
