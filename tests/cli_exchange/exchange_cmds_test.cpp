/*
 * Runs the exchange commands through the command line on a test chain. They book deposit addresses
 * with labels, list the book, list received deposits a page at a time from a cursor
 * "v1:height:hash", and total what one address has received by confirmations. Each test makes a
 * wallet, mines blocks paying an address's Orchard receiver, and compares the exact output. The
 * fixture adds helpers that take an address from the command line and build the block that pays
 * it.
 */
#include <gtest/gtest.h>

#include "address/address.hpp"
#include "cli_reports/reports_support.hpp"
#include "support/refused_hashes.hpp"

namespace {

using namespace clitest;
using namespace reportstest;

class ExchangeCmds : public ProgramTest {
 protected:
  // A new deposit address from the command line, and its Orchard receiver
  // (none, with the test failed, where it has none).
  std::pair<std::string, std::optional<address::OrchardAddress>> deposit_address() {
    // The command's output ends with a newline, which is dropped before decoding.
    std::string ua = ok({"deposit-address"});
    ua.pop_back();
    auto receivers = address::decode_unified(kNet, ua);
    // Fails on a decoding error, an empty result or an address without an Orchard receiver; in
    // that case it returns no receiver.
    EXPECT_TRUE(receivers && *receivers && (*receivers)->orchard) << ua;
    if (!receivers || !*receivers) return {ua, std::nullopt};
    return {ua, (*receivers)->orchard};
  }

  // A block paying each of `values` to `to`.
  static testnode::CoinbaseSpec paying(const address::OrchardAddress& to, std::initializer_list<uint64_t> values) {
    // One Orchard output for each value, all to the same address and in the order given.
    testnode::CoinbaseSpec spec;
    for (const uint64_t value : values) {
      testnode::ShieldedOut o;
      o.address = to;
      o.value = value;
      spec.orchard.push_back(o);
    }
    return spec;
  }
};

TEST_F(ExchangeCmds, BookCommandsOnAnEmptyAndAFilledBook) {
  make_wallet();
  chain->mine();
  EXPECT_EQ(ok({"deposit-addresses"}), "");
  EXPECT_EQ(ok({"deposit-addresses", "--json"}), "[]\n");

  const std::string ua = ok({"deposit-address", "--label", "alice"});
  ASSERT_FALSE(ua.empty());
  EXPECT_TRUE(ua.starts_with("quregtest1")) << ua;
  // The kind is accepted in upper case. The JSON is one line, with the newline in the label
  // written as \n.
  const std::string js = ok({"deposit-address", "--kind", "SAPLING", "--label", "two\nlines", "--json"});
  EXPECT_EQ(std::count(js.begin(), js.end(), '\n'), 1) << js;
  EXPECT_TRUE(js.starts_with("{\"index\":")) << js;
  EXPECT_NE(js.find("\"kind\":\"sapling\""), std::string::npos) << js;
  EXPECT_NE(js.find("\"label\":\"two\\nlines\""), std::string::npos) << js;

  ok({"deposit-address", "--kind", "sapling", "--label", "\x1b[2Jwiped"});
  // Labels may come from exchange clients: shown without control characters.
  const auto lines = lines_of(ok({"deposit-addresses"}));
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_TRUE(lines[0].ends_with(" Unified  " + ua.substr(0, ua.size() - 1) + "  [alice]")) << lines[0];
  // The first non-space character at offset 5 means a one-digit index pushed to the right edge of
  // 6 columns.
  EXPECT_EQ(lines[0].substr(0, 6).find_first_not_of(' '), 5u) << "index right-aligned in 6 columns";
  EXPECT_NE(lines[1].find(" Sapling  qregtestsapling1"), std::string::npos) << lines[1];
  EXPECT_TRUE(lines[1].ends_with("  [two lines]")) << lines[1];
  // Only the escape character is removed; the printable rest of the sequence stays.
  EXPECT_TRUE(lines[2].ends_with("  [[2Jwiped]")) << lines[2];

  expect_error(run({"deposit-address", "--kind", "transparent"}),
               "invalid address: unknown address kind transparent: use sapling or unified");
}

TEST_F(ExchangeCmds, DepositsAndReceivedAfterASync) {
  make_wallet();
  chain->mine();
  std::string ua = ok({"deposit-address", "--label", "bob"});
  ua.pop_back();
  // std::stoul reads the index at the start of the book's only line.
  const std::string index = std::to_string(std::stoul(ok({"deposit-addresses"})));
  auto receivers = address::decode_unified(kNet, ua);
  ASSERT_TRUE(receivers && *receivers && (*receivers)->orchard);
  testnode::CoinbaseSpec spec;
  testnode::ShieldedOut o;
  o.address = *(*receivers)->orchard;
  o.value = 150000000;
  const std::string memo = "order 17";
  // The memo field has a fixed size: the text goes first and the rest is filled with zeros.
  std::copy(memo.begin(), memo.end(), o.memo.begin());
  std::fill(o.memo.begin() + memo.size(), o.memo.end(), 0);
  spec.orchard.push_back(o);
  chain->mine(spec);
  // The deposit is in block 2 and the tip is 4, so it has 4 - 2 + 1 = 3 confirmations.
  chain->mine_n(2);

  // No sync was run since the block was mined: the command syncs first.
  const auto lines = lines_of(ok({"deposits", "--minconf", "1"}));
  ASSERT_EQ(lines.size(), 2u) << ok({"deposits", "--minconf", "1"});
  EXPECT_NE(lines[0].find(":orchard:0        2    3 conf 1.50000000 TLN orchard " + ua + " [bob] memo: order 17"),
            std::string::npos)
      << lines[0];
  EXPECT_TRUE(lines[1].starts_with("next cursor: v1:4:")) << lines[1];

  const std::string page = ok({"deposits", "--minconf", "3", "--json"});
  EXPECT_NE(page.find("\"deposits\": [\n    {\n      \"id\": "), std::string::npos) << page;
  EXPECT_NE(page.find("\"memo\": \"order 17\",\n      \"spent\": false"), std::string::npos) << "no memo_hex key";
  EXPECT_NE(page.find("\"catching_up\": false\n}"), std::string::npos) << "no reorg key";
  const std::string empty = ok({"deposits", "--minconf", "100", "--json"});
  EXPECT_NE(empty.find("\"deposits\": [],\n  \"next_cursor\": null,"), std::string::npos) << empty;

  // With three confirmations the deposit counts fully at --minconf 3. At --minconf 4 it is listed
  // as pending instead.
  EXPECT_EQ(ok({"received", "#" + index, "--minconf", "3"}),
            ua + " (index " + index + ", bob): 1.50000000 TLN with 3+ confirmations, 0.00000000 TLN pending, 1 deposits\n");
  EXPECT_EQ(ok({"received", ua, "--minconf", "4"}),
            ua + " (index " + index + ", bob): 0.00000000 TLN with 4+ confirmations, 1.50000000 TLN pending, 1 deposits\n");
  expect_error(run({"deposits", "--minconf", "1", "--cursor", "v1:x"}), "invalid amount: invalid cursor v1:x");
}

// The command line answers as the server does when the node will not
// answer the cursor's block: the node's error, no reorganisation notice;
// once the node answers, the same command pages on.
TEST_F(ExchangeCmds, DepositsWhileTheNodeWillNotAnswerTheCursorBlock) {
  make_wallet();
  chain->mine();
  const auto [ua, orchard] = deposit_address();
  ASSERT_TRUE(orchard);
  chain->mine(paying(*orchard, {1000, 2000}));
  chain->mine_n(2);

  // With --limit 1 the page holds the first of block 2's two outputs, and the cursor stops at
  // block 2.
  const auto first = lines_of(ok({"deposits", "--minconf", "1", "--limit", "1"}));
  ASSERT_EQ(first.size(), 3u);
  ASSERT_TRUE(first[1].starts_with("next cursor: v1:2:")) << first[1];
  const std::string cursor = first[1].substr(std::string("next cursor: ").size());
  const std::vector<std::string> args{"deposits", "--minconf", "1", "--limit", "1", "--cursor", cursor};

  testsupport::refuse_hashes(node, chain, [](uint32_t h) { return h == 2; });
  expect_error(run(args), testsupport::refused_listing(2));

  node.clear_scripts();
  const auto again = lines_of(ok(args));
  ASSERT_EQ(again.size(), 2u);
  // The second page lists a different deposit id, so the cursor resumed past the output already
  // listed.
  EXPECT_NE(again[0].substr(0, again[0].find(' ')), first[0].substr(0, first[0].find(' ')));
  EXPECT_TRUE(again[1].starts_with("next cursor: v1:4:")) << again[1];
}

// The exchange booked the deposit of block 105 at one confirmation and
// stored the cursor at 105; another is mined at block 113. A rescan given
// block 140 starts the scan at 120, above both: the listing from the stored
// cursor is refused with the rescan that reaches it, after which the same
// command lists the deposit of block 113 once.
TEST_F(ExchangeCmds, DepositsFromACursorBelowARescansStartWaitForARescanThatReachesIt) {
  make_wallet();
  chain->mine();
  const auto [ua, orchard] = deposit_address();
  ASSERT_TRUE(orchard);
  // Blocks 2 to 104 carry nothing, so the payment lands in block 105.
  chain->mine_n(103);
  chain->mine(paying(*orchard, {1000}));
  const std::string cursor = "v1:105:" + chain->block_hash(105);
  const auto booked = lines_of(ok({"deposits", "--minconf", "1"}));
  ASSERT_EQ(booked.size(), 2u);
  EXPECT_TRUE(booked[0].starts_with(coinbase_txid(105) + ":orchard:0 ")) << booked[0];
  EXPECT_EQ(booked[1], "next cursor: " + cursor);

  chain->mine_n(7);
  chain->mine(paying(*orchard, {2000}));
  // The second payment is in block 113 and the tip reaches 150.
  chain->mine_n(37);
  ASSERT_EQ(chain->height(), 150u);
  EXPECT_EQ(ok({"rescan", "--birthday", "140"}), "Rescanned from block 120 to height 150\n");
  const std::vector<std::string> args{"deposits", "--minconf", "1", "--cursor", cursor};
  expect_error(run(args),
               "not ready to list deposits: the cursor is at block 105, and deposits after it may lie below block 120 "
               "where the scan starts: with the server stopped, run the command line's rescan --birthday 106 or "
               "lower, then list from this cursor again");

  // The scan now starts at 86, which is below the cursor's block 105, so the listing from the
  // cursor is allowed.
  EXPECT_EQ(ok({"rescan", "--birthday", "106"}), "Rescanned from block 86 to height 150\n");
  const auto listed = lines_of(ok(args));
  ASSERT_EQ(listed.size(), 2u);
  // 150 - 113 + 1 = 38 confirmations.
  EXPECT_EQ(listed[0], coinbase_txid(113) + ":orchard:0      113   38 conf 0.00002000 TLN orchard " + ua) << listed[0];
  EXPECT_EQ(listed[1], "next cursor: v1:150:" + chain->block_hash(150));
}

}  // namespace
