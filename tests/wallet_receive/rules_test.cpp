// The network-upgrade rules for the next block, the run switches and the
// node settings.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "fixture.hpp"

using chainspec::Network;
using receive_test::RegtestHeights;
using receive_test::tip_info;

namespace {

// Returns an owned std::string so that the SCOPED_TRACE labels below can join it with other text
// using "+".
std::string name_of(Network net) { return std::string(chainspec::network_name(net)); }

}  // namespace

// Each pair of rows straddles one boundary. NU1 turns active at its height (Testnet 16529, Regtest
// 100). "Before NU2" turns false exactly at the NU2 height (Testnet 52063, Regtest 200, Mainnet
// 1). The UINT32_MAX rows check the top of the height range.
TEST(NetworkPredicates, ActivationBoundaries) {
  // The Regtest rows expect NU1 at 100 and NU2 at 200, the two values given here. The Testnet and
  // Mainnet rows use their own fixed heights.
  RegtestHeights g(100, 200);
  struct Row {
    Network net;
    uint32_t height;
    bool nu1_active;
    bool before_nu2;
  };
  // On Mainnet, height 0 is before both upgrades and height 1 already has NU1 active and NU2
  // reached, so both switch at the same block.
  const Row rows[] = {
      {Network::Testnet, 0, false, true},          {Network::Testnet, 16528, false, true},
      {Network::Testnet, 16529, true, true},       {Network::Testnet, 52062, true, true},
      {Network::Testnet, 52063, true, false},      {Network::Testnet, UINT32_MAX, true, false},
      {Network::Mainnet, 0, false, true},          {Network::Mainnet, 1, true, false},
      {Network::Mainnet, UINT32_MAX, true, false}, {Network::Regtest, 99, false, true},
      {Network::Regtest, 100, true, true},         {Network::Regtest, 199, true, true},
      {Network::Regtest, 200, true, false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(name_of(r.net) + " at " + std::to_string(r.height));
    EXPECT_EQ(chainspec::nu1_active_at(r.net, r.height), r.nu1_active);
    EXPECT_EQ(chainspec::before_nu2_at(r.net, r.height), r.before_nu2);
  }
  // scheduled_nu2_height returns an optional height. Each value here is the first height in the
  // table where before_nu2 becomes false.
  EXPECT_EQ(chainspec::scheduled_nu2_height(Network::Testnet), 52063u);
  EXPECT_EQ(chainspec::scheduled_nu2_height(Network::Mainnet), 1u);
  EXPECT_EQ(chainspec::scheduled_nu2_height(Network::Regtest), 200u);
}

// Regtest heights of 0 mean "not scheduled", not "active from genesis". At every height tried, up
// to UINT32_MAX, NU1 stays off and the chain stays before NU2.
TEST(NetworkPredicates, UnscheduledRegtestUpgradesNeverActivate) {
  RegtestHeights g(0, 0);
  for (uint32_t h : {0u, 1u, 1000000u, UINT32_MAX}) {
    EXPECT_FALSE(chainspec::nu1_active_at(Network::Regtest, h)) << h;
    EXPECT_TRUE(chainspec::before_nu2_at(Network::Regtest, h)) << h;
  }
  // An unscheduled NU2 is reported as nullopt rather than as height 0.
  EXPECT_EQ(chainspec::scheduled_nu2_height(Network::Regtest), std::nullopt);
}

// Every wallet predicate at once, for a network and the tip of the last node
// answer; the Regtest heights and the switches vary by row.
TEST(WalletUpgradeRules, PredicatesAskAboutTheNextBlock) {
  // Testnet rows always expect this suffix. Mainnet expects none, and the Regtest suffix depends
  // on the row.
  const std::string testnet_suffix = " from block 52063 (NU2)";
  struct Row {
    Network net;
    // Only fed to RegtestHeights; these are 0 in the Testnet and Mainnet rows.
    uint32_t nu1, nu2;  // Regtest only
    bool orchard_only, shielded_only;
    uint32_t tip;
    bool orchard;
    // The first element is whether NU1 is active at the next block. The second is the NU1 height,
    // or 0 when Regtest has none scheduled.
    std::pair<bool, uint32_t> nu1_status;
    bool sapling;
    // The first element is whether NU2 is scheduled and still ahead of the next block. The second
    // is the NU2 height, or 0. An unscheduled NU2 therefore gives {false, 0} even though Sapling
    // stays allowed.
    std::pair<bool, uint32_t> nu2_status;
    std::string suffix;
  };
  // Every row is read as "tip + 1". For example, Testnet tip 52062 means the next block is 52063,
  // the NU2 height, so Sapling becomes false and the NU2 status flips to {false, 52063}.
  const Row rows[] = {
      // Testnet around NU1 (16529) and NU2 (52063).
      {Network::Testnet, 0, 0, false, false, 0, false, {false, 16529}, true, {true, 52063}, testnet_suffix},
      {Network::Testnet, 0, 0, false, false, 16527, false, {false, 16529}, true, {true, 52063}, testnet_suffix},
      {Network::Testnet, 0, 0, false, false, 16528, true, {true, 16529}, true, {true, 52063}, testnet_suffix},
      {Network::Testnet, 0, 0, false, false, 52061, true, {true, 16529}, true, {true, 52063}, testnet_suffix},
      {Network::Testnet, 0, 0, false, false, 52062, true, {true, 16529}, false, {false, 52063}, testnet_suffix},
      // The next block of the highest tip is not height 0 again.
      {Network::Testnet, 0, 0, false, false, UINT32_MAX, true, {true, 16529}, false, {false, 52063}, testnet_suffix},
      // Mainnet is Orchard only at every tip, a fresh wallet's 0 included.
      {Network::Mainnet, 0, 0, false, false, 0, true, {true, 1}, false, {false, 1}, ""},
      {Network::Mainnet, 0, 0, false, false, 1, true, {true, 1}, false, {false, 1}, ""},
      {Network::Mainnet, 0, 0, false, false, 5000000, true, {true, 1}, false, {false, 1}, ""},
      {Network::Mainnet, 0, 0, false, false, UINT32_MAX, true, {true, 1}, false, {false, 1}, ""},
      // Regtest before any node check: neither upgrade is ever active.
      {Network::Regtest, 0, 0, false, false, 0, false, {false, 0}, true, {false, 0}, ""},
      {Network::Regtest, 0, 0, false, false, 1000000, false, {false, 0}, true, {false, 0}, ""},
      // The shielded-only switch opens Orchard without any NU1; the NU1
      // status still tells the truth.
      {Network::Regtest, 0, 0, false, true, 0, true, {false, 0}, true, {false, 0}, ""},
      // Regtest NU1 at 100.
      {Network::Regtest, 100, 0, false, false, 98, false, {false, 100}, true, {false, 0}, ""},
      {Network::Regtest, 100, 0, false, false, 99, true, {true, 100}, true, {false, 0}, ""},
      // NU2 from genesis: already active, and no block to name.
      {Network::Regtest, 0, 1, false, false, 0, false, {false, 0}, false, {false, 1}, ""},
      // NU2 at 2 is the lowest height the refusals name.
      {Network::Regtest, 0, 2, false, false, 0, false, {false, 0}, true, {true, 2}, " from block 2 (NU2)"},
      // NU2 at 200: named until the Orchard-only switch is set.
      {Network::Regtest, 0, 200, false, false, 198, false, {false, 0}, true, {true, 200}, " from block 200 (NU2)"},
      {Network::Regtest, 0, 200, false, false, 199, false, {false, 0}, false, {false, 200}, " from block 200 (NU2)"},
      {Network::Regtest, 0, 200, true, false, 0, false, {false, 0}, false, {false, 200}, ""},
      // The Orchard-only switch without any scheduled NU2.
      {Network::Regtest, 0, 0, true, false, 0, false, {false, 0}, false, {false, 0}, ""},
  };
  // Each row gets a freshly seeded wallet, so switches set by one row never leak into the next.
  for (const auto& r : rows) {
    SCOPED_TRACE(name_of(r.net) + " nu1 " + std::to_string(r.nu1) + " nu2 " + std::to_string(r.nu2) + " tip " +
                 std::to_string(r.tip) + (r.orchard_only ? " orchard-only" : "") +
                 (r.shielded_only ? " shielded-only" : ""));
    RegtestHeights g(r.nu1, r.nu2);
    auto o = receive_test::seeded(r.net);
    ASSERT_TRUE(o->w);
    auto& w = *o->w;
    // set_orchard_only returns a result that can be a refusal, so it is called only for rows that
    // want it. All such rows are Regtest rows.
    if (r.orchard_only) {
      ASSERT_TRUE(w.set_orchard_only(true));
    }
    // This is set on every row, including to false, so the row fully decides the switch.
    w.set_shielded_only(r.shielded_only);
    // The node answer becomes the tip. Example: Testnet tip 16528 gives next block 16529, which is
    // the NU1 height, so Orchard is allowed.
    w.set_chain_info(tip_info(r.tip));
    // Orchard is allowed when NU1 is active at the next block, or when the shielded-only switch is
    // on. The Orchard-only switch alone, with NU1 unscheduled, still gives false.
    EXPECT_EQ(w.orchard_allowed_next(), r.orchard);
    EXPECT_EQ(w.nu1_status_next(), r.nu1_status);
    EXPECT_EQ(w.sapling_allowed_next(), r.sapling);
    EXPECT_EQ(w.nu2_status_next(), r.nu2_status);
    // The suffix names the NU2 block only when NU2 is scheduled at height 2 or above and the
    // Orchard-only switch is off. NU2 at 1 (Regtest row, Mainnet) gives an empty suffix.
    EXPECT_EQ(w.nu2_suffix(), r.suffix);
  }
}

// tip_height prefers the node answer and falls back to the stored transparent height. Stored 16528
// gives next block 16529, where NU1 is active, so Orchard is allowed.
TEST(WalletUpgradeRules, TipIsTheNodeAnswerElseTheStoredTransparentHeight) {
  auto o = receive_test::seeded(Network::Testnet);
  auto& w = *o->w;
  w.data().transparent.height = 16528;
  EXPECT_EQ(w.tip_height(), 16528u);
  EXPECT_TRUE(w.orchard_allowed_next());

  // A node answer counts even when it is below the stored height.
  w.set_chain_info(tip_info(16527));
  // Example: answer 16527 gives next block 16528, which is before NU1, so Orchard is refused even
  // though the stored height is higher.
  EXPECT_EQ(w.tip_height(), 16527u);
  EXPECT_FALSE(w.orchard_allowed_next());

  // Other node settings forget the answer: back to the stored height.
  ASSERT_TRUE(w.set_node(records::RpcConfig::own_node(Network::Mainnet)));  // another port
  // With the answer gone, the tip is 16528 again and Orchard is allowed once more.
  EXPECT_FALSE(w.chain_info().has_value());
  EXPECT_TRUE(w.orchard_allowed_next());
}

// The switch starts off on every network. Turning it on is refused only on Mainnet, with an
// Internal error, and a refusal leaves the switch off.
TEST(RunSwitches, UnshieldedCoinbaseIsRefusedOnMainnetOnly) {
  const std::string refusal =
      "internal error: Mainnet consensus requires mined coins to be shielded first; the unshielded-coinbase "
      "exception is Testnet/Regtest only";
  for (Network net : {Network::Testnet, Network::Regtest, Network::Mainnet}) {
    SCOPED_TRACE(name_of(net));
    auto o = receive_test::seeded(net);
    auto& w = *o->w;
    EXPECT_FALSE(w.allow_unshielded_coinbase());
    // The result converts to bool for success, and .error() holds the refusal details.
    auto on = w.set_allow_unshielded_coinbase(true);
    if (net == Network::Mainnet) {
      ASSERT_FALSE(on);
      EXPECT_EQ(on.error().kind, util::ErrorKind::Internal);
      EXPECT_EQ(on.error().message(), refusal);
      EXPECT_FALSE(w.allow_unshielded_coinbase());
    } else {
      ASSERT_TRUE(on);
      EXPECT_TRUE(w.allow_unshielded_coinbase());
    }
    // Turning it off is always accepted.
    EXPECT_TRUE(w.set_allow_unshielded_coinbase(false));
    EXPECT_FALSE(w.allow_unshielded_coinbase());
  }
}

// On Testnet and Mainnet both values are refused, false included, and the switch stays off. On
// Regtest the switch directly controls sapling_allowed_next.
TEST(RunSwitches, OrchardOnlyIsForRegtest) {
  const std::string refusal =
      "internal error: set_orchard_only is for Regtest; Mainnet and the Testnet follow their own rule";
  for (Network net : {Network::Testnet, Network::Mainnet}) {
    for (bool value : {true, false}) {
      SCOPED_TRACE(name_of(net) + (value ? " on" : " off"));
      auto o = receive_test::seeded(net);
      auto r = o->w->set_orchard_only(value);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind, util::ErrorKind::Internal);
      EXPECT_EQ(r.error().message(), refusal);
      EXPECT_FALSE(o->w->orchard_only());
    }
  }
  auto o = receive_test::seeded(Network::Regtest);
  ASSERT_TRUE(o->w->set_orchard_only(true));
  EXPECT_TRUE(o->w->orchard_only());
  EXPECT_FALSE(o->w->sapling_allowed_next());
  ASSERT_TRUE(o->w->set_orchard_only(false));
  EXPECT_FALSE(o->w->orchard_only());
  EXPECT_TRUE(o->w->sapling_allowed_next());
}

// The wallet's current settings are assumed to equal own_node(Regtest). Setting them again keeps
// the chain answer and the checked flag, but the file is still written.
TEST(SetNode, EqualSettingsKeepTheNodeStateButStillSave) {
  auto o = receive_test::seeded(Network::Regtest);
  auto& w = *o->w;
  w.set_chain_info(tip_info(500));
  w.set_node_checked(true);
  // The file must be absent here, so that its presence afterwards can only come from set_node.
  ASSERT_FALSE(std::filesystem::exists(o->path()));

  ASSERT_TRUE(w.set_node(records::RpcConfig::own_node(Network::Regtest)));
  ASSERT_TRUE(w.chain_info().has_value());
  EXPECT_EQ(w.chain_info()->blocks, 500u);
  EXPECT_TRUE(w.node_checked());
  auto stored = receive_test::read_back(o->path());
  ASSERT_TRUE(stored) << "set_node did not save";
  EXPECT_EQ(stored->rpc, records::RpcConfig::own_node(Network::Regtest));
}

// Each variant changes one member of base (url, cookie path, cookie presence, timeout, mode), or
// is a whole custom config. Each one must drop the node answer and the checked flag, and must be
// stored.
TEST(SetNode, AnyDifferentMemberForgetsTheNodeAndIsStored) {
  const records::RpcConfig base = records::RpcConfig::own_node(Network::Regtest);
  auto other_url = base;
  other_url.url = "http://127.0.0.1:19999";
  auto other_cookie = base;
  other_cookie.cookie_path = "/elsewhere/.cookie";
  auto no_cookie = base;
  no_cookie.cookie_path.reset();
  auto other_timeout = base;
  other_timeout.timeout_secs = base.timeout_secs + 1;
  auto other_mode = base;
  other_mode.mode = records::NodeMode::Custom;
  // custom returns a result because it can refuse the URL. Here an https URL on a non-loopback
  // host is accepted.
  auto custom = records::RpcConfig::custom("https://node.example/rpc/");
  ASSERT_TRUE(custom);

  for (const auto& next : {other_url, other_cookie, no_cookie, other_timeout, other_mode, *custom}) {
    SCOPED_TRACE(next.describe());
    // Guards that each variant really differs under operator==. Otherwise the reset checks below
    // would prove nothing.
    ASSERT_FALSE(next == base);
    auto o = receive_test::seeded(Network::Regtest);
    auto& w = *o->w;
    w.set_chain_info(tip_info(500));
    w.set_node_checked(true);
    ASSERT_TRUE(w.set_node(next));
    EXPECT_FALSE(w.chain_info().has_value());
    EXPECT_FALSE(w.node_checked());
    EXPECT_EQ(w.data().rpc, next);
    auto stored = receive_test::read_back(o->path());
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->rpc, next);
  }
}

// Plain http to a non-loopback host (Custom), an ftp scheme and non-URL text are all refused as
// InvalidNodeUrl. A non-loopback https host in OwnNode mode is refused as NonLoopbackRpc. A
// refusal must leave every piece of wallet state as it was.
TEST(SetNode, RefusedUrlChangesNothing) {
  struct Row {
    std::string url;
    records::NodeMode mode;
    util::ErrorKind kind;
  };
  const Row rows[] = {
      {"http://node.example:18732", records::NodeMode::Custom, util::ErrorKind::InvalidNodeUrl},
      {"ftp://127.0.0.1:18732", records::NodeMode::Public, util::ErrorKind::InvalidNodeUrl},
      {"not a url", records::NodeMode::Custom, util::ErrorKind::InvalidNodeUrl},
      {"https://node.example:18732", records::NodeMode::OwnNode, util::ErrorKind::NonLoopbackRpc},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.url);
    auto o = receive_test::seeded(Network::Regtest);
    auto& w = *o->w;
    w.set_chain_info(tip_info(500));
    w.set_node_checked(true);
    const records::RpcConfig before = w.data().rpc;
    // Only url and mode are set, and every other member keeps its default.
    records::RpcConfig bad;
    bad.url = r.url;
    bad.mode = r.mode;
    auto res = w.set_node(bad);
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().kind, r.kind);
    EXPECT_EQ(w.data().rpc, before);
    EXPECT_TRUE(w.chain_info().has_value());
    EXPECT_TRUE(w.node_checked());
    // A refused call writes no file.
    EXPECT_FALSE(std::filesystem::exists(o->path()));
  }
}
