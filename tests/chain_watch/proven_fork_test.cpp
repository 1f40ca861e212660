// A fork the check proved is recorded whatever else the node refuses, every
// hash a round keeps is of the chain its scan read, and a fork clears when
// the node goes back to the chain it replaced, its shared block known or
// not.
//
// Refusals above the parting: w-1 is mined at 104 and final at 130; the
// node replaces every block above 103 with a branch to 131 that never mines
// it, and will not answer the hash of one block, for good or for one round:
// 125 (inside the scan's own walk down its stored blocks), 104 (the lowest
// block replaced) or 103 (the block both chains share, so that L comes out
// one lower). The first round records the fork and names the rescan; w-1
// is never answered "final".
//
// A switch between the scan and the check: synced at 90, the node mines to
// 131 and one round scans 91..131; the node switches to a chain that parts
// from it at 50 after it served the scan's last block (the check then asks
// it nothing, or asks it for blocks below the scan's run that the locator
// lacks) or before (the scan stops where the blocks no longer link). No
// hash of the new chain is kept, and the fork found names L at or below 50.
//
// Going back while the node refuses the blocks below: synced at 130, the
// node parts from the wallet's chain at 80 and refuses every block below
// 90, so the fork is recorded with L unknown and names a block of the
// replaced chain near its top. Rounds that find nothing more keep that
// block. The node then goes back to the chain the wallet read, still
// refusing below 90: the fork clears, and later rounds go on. Where it also
// refuses the named block, the fork stands and its text says so until the
// node answers it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <set>

#include "chain_watch/refused_fixture.hpp"
#include "chain_watch/watch_fixture.hpp"

namespace {

using namespace synctest;
using ::testing::HasSubstr;

// ---- Refusals above the parting ----

struct AboveRow {
  const char* id;
  uint32_t refused;
  bool for_good;
  uint32_t last_shared;  // the L the round names
};

void PrintTo(const AboveRow& r, std::ostream* os) {
  *os << "block " << r.refused << " refused " << (r.for_good ? "for good" : "for one round");
}

const AboveRow kAboveRows[] = {
    {"InTheScansWalkForGood", 125, true, 103},
    {"InTheScansWalkForOneRound", 125, false, 103},
    {"TheLowestReplacedBlock", 104, true, 103},
    {"TheSharedBlock", 103, true, 102},
};

constexpr uint32_t kAboveTop = 130, kAboveShared = 103;

class RefusedAbove : public watchtest::VerdictWatch, public ::testing::WithParamInterface<AboveRow> {};

TEST_P(RefusedAbove, TheFirstRoundRecordsTheForkAndNoMoneyIsAnswered) {
  const AboveRow row = GetParam();
  final_w1(kAboveTop);
  reorganise(kAboveShared, kAboveTop + 1);
  testsupport::refuse_hashes(node, chain, [r = row.refused](uint32_t h) { return h == r; });

  const std::string text = watchtest::deep_error(kAboveTop, row.last_shared);
  auto r = w->sync(kLongBudget);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), HasSubstr(text));
  EXPECT_EQ(watchtest::standing_fork(w->data()), std::pair(row.last_shared, kAboveTop));
  // The final verdict rests on a block the node's chain replaced: it is
  // not answered while the fork stands.
  watchtest::expect_refusal(*w, text);

  if (!row.for_good) node.clear_scripts();
  auto again = w->sync(kLongBudget);
  ASSERT_FALSE(again);
  EXPECT_THAT(again.error().message(), HasSubstr(text));
  EXPECT_EQ(watchtest::standing_fork(w->data()), std::pair(row.last_shared, kAboveTop));

  // The rescan the text names settles it: w-1 was never mined there.
  node.clear_scripts();
  auto settled = w->rescan(row.last_shared + 1, kLongBudget);
  ASSERT_TRUE(settled) << settled.error().message();
  EXPECT_EQ(watchtest::standing_fork(w->data()), std::nullopt);
  EXPECT_EQ(watchtest::line(status()), "pending");
}

INSTANTIATE_TEST_SUITE_P(Refusals, RefusedAbove, ::testing::ValuesIn(kAboveRows),
                         [](const auto& info) { return std::string(info.param.id); });

// ---- A switch between the scan and the check ----

// Serves one chain until it has served each of the blocks `from` to
// `trigger` (raw, as the scan reads them), then the other. The blocks above
// `trigger` are the other's whenever they are asked, so that a scan that
// fetched them ahead meets the other chain there.
class SwitchingChain : public testnode::Backend {
 public:
  SwitchingChain(std::shared_ptr<RegtestChain> first, std::shared_ptr<RegtestChain> then, uint32_t from,
                 uint32_t trigger)
      : first_(std::move(first)), then_(std::move(then)), from_(from), trigger_(trigger) {}

  testnode::CallResult call(const std::string& method, const Json& params) override {
    std::lock_guard lock(mu_);
    if (switched_) return then_->call(method, params);
    if (method != "getblock" || !params.is_array() || params.empty() || !params[0].is_string())
      return first_->call(method, params);
    const auto height = static_cast<uint32_t>(std::stoul(params[0].get<std::string>()));
    if (height > trigger_) return then_->call(method, params);
    testnode::CallResult answer = first_->call(method, params);
    if (height >= from_) served_.insert(height);
    switched_ = served_.size() == trigger_ - from_ + 1;
    return answer;
  }

 private:
  std::mutex mu_;
  std::shared_ptr<RegtestChain> first_, then_;
  uint32_t from_, trigger_;
  std::set<uint32_t> served_;
  bool switched_ = false;
};

struct SwitchRow {
  const char* id;
  uint32_t trigger;  // the block whose getblock answer the switch follows
  // Blocks below the scan's run that the locator lacks, so that the check
  // asks the node for some of them.
  bool locator_lacks = false;
};

void PrintTo(const SwitchRow& r, std::ostream* os) {
  *os << "the switch after block " << r.trigger << (r.locator_lacks ? ", the locator lacking blocks below 90" : "");
}

constexpr uint32_t kSwitchSynced = 90, kSwitchTip = 131, kSwitchShared = 50;

const SwitchRow kSwitchRows[] = {
    {"AfterTheScansLastBlock", kSwitchTip},
    {"AfterTheScansLastBlockWithBlocksBelowItAsked", kSwitchTip, true},
    {"BeforeTheScansLastBlock", 120},
};

class SwitchAtTheCheck : public refusedtest::RefusedChain, public ::testing::WithParamInterface<SwitchRow> {};

TEST_P(SwitchAtTheCheck, NoHashOfTheNewChainIsKeptAndTheForkNamesTheBlockBothShare) {
  const SwitchRow row = GetParam();
  synced_at(kSwitchSynced);
  if (row.locator_lacks) {
    // As a file whose scan and locator kept fewer blocks leaves them.
    const auto between = [](const auto& kv) { return kv.first > kSwitchShared && kv.first < kSwitchSynced; };
    std::erase_if(w->data().chain.locator, between);
    std::erase_if(w->data().sapling->recent_hashes, between);
    ASSERT_TRUE(w->save());
  }
  chain->mine_n(kSwitchTip - kSwitchSynced);
  std::map<uint32_t, std::string> read;
  for (uint32_t h = 0; h <= kSwitchTip; ++h) read.emplace(h, chain->block_hash(h));
  auto other = chain->copy();
  other->reorg(kSwitchTip - kSwitchShared,
                std::vector<CoinbaseSpec>(kSwitchTip - kSwitchShared, CoinbaseSpec{.transparent_address = foreign_taddr}));
  ASSERT_EQ(other->height(), kSwitchTip);
  ASSERT_NE(other->block_hash(kSwitchShared + 1), read.at(kSwitchShared + 1));
  node.set_backend(std::make_shared<SwitchingChain>(chain, other, kSwitchSynced + 1, row.trigger));

  // The scan that read its chain to the end is applied; the next round
  // finds the fork. One that met the new chain part way keeps nothing.
  auto first = w->sync(kLongBudget);
  const bool whole = row.trigger == kSwitchTip && !row.locator_lacks;
  auto r = whole ? w->sync(kLongBudget) : std::move(first);
  if (whole) {
    ASSERT_TRUE(first) << first.error().message();
    EXPECT_TRUE(first->caught_up);
  }
  ASSERT_FALSE(r);
  const uint32_t top = row.trigger == kSwitchTip && !row.locator_lacks ? kSwitchTip : kSwitchSynced;
  const uint32_t l = watchtest::expect_deep_error(r.error().message(), top, kSwitchShared);
  EXPECT_EQ(watchtest::standing_fork(w->data()), std::pair(l, top));
  for (const auto& [h, hash] : w->data().chain.locator) {
    EXPECT_EQ(hash, read.at(h)) << "block " << h;
  }
  const auto& tip = w->data().sapling->tip;
  ASSERT_TRUE(tip);
  EXPECT_EQ(tip->block_hash, read.at(tip->height));
}

INSTANTIATE_TEST_SUITE_P(Switches, SwitchAtTheCheck, ::testing::ValuesIn(kSwitchRows),
                         [](const auto& info) { return std::string(info.param.id); });

// ---- Going back while the node refuses the blocks below ----

struct BackRow {
  const char* id;
  bool named_refused;  // the node refuses the fork's named block as well
};

void PrintTo(const BackRow& r, std::ostream* os) {
  *os << (r.named_refused ? "back, refusing the named block too" : "back, refusing below 90");
}

const BackRow kBackRows[] = {{"RefusingTheBlocksBelow", false}, {"RefusingTheNamedBlockToo", true}};

constexpr uint32_t kBackTop = 130, kBackShared = 80, kRefusedBelow = 90;

class GoingBack : public refusedtest::RefusedChain, public ::testing::WithParamInterface<BackRow> {};

TEST_P(GoingBack, AForkWhoseSharedBlockIsUnknownClearsWhenTheNodeHoldsItsNamedBlockAgain) {
  const BackRow row = GetParam();
  synced_at(kBackTop);
  auto read = chain->copy();
  reorganise(kBackShared, kBackTop + 1);
  refuse([](uint32_t h) { return h < kRefusedBelow; });
  const std::string unknown = refusedtest::unknown_shared_text(kBackTop, kBackShared);

  ASSERT_FALSE(w->sync(kLongBudget));
  ASSERT_TRUE(w->data().chain.fork);
  const records::DeepFork found = *w->data().chain.fork;
  EXPECT_FALSE(found.shared_known());
  ASSERT_NE(found.tip_height, 0u);
  EXPECT_EQ(found.tip_hash, read->block_hash(found.tip_height));

  // A round that finds nothing more keeps the fork as it stands.
  chain->mine();
  auto again = w->sync(kLongBudget);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), util::WalletError::internal(unknown).message());
  EXPECT_EQ(w->data().chain.fork, found);

  // Back on the chain the wallet read, refusing below 90.
  chain = read;
  node.set_backend(chain);
  chain->mine_n(2);
  const uint32_t named = found.tip_height;
  refuse([&](uint32_t h) { return h < kRefusedBelow || (row.named_refused && h == named); });
  auto back = w->sync(kLongBudget);
  if (row.named_refused) {
    ASSERT_FALSE(back);
    const std::string said = "; the node does not answer getblockhash for block " + std::to_string(named) +
                             ", the block of the replaced chain that shows whether it went back to that chain";
    EXPECT_EQ(back.error().message(), util::WalletError::internal(unknown + said).message());
    watchtest::expect_refusal(*w, unknown + said);
    EXPECT_EQ(w->data().chain.fork->tip_height, named);
    // It answers the block again.
    refuse([](uint32_t h) { return h < kRefusedBelow; });
    back = w->sync(kLongBudget);
  }
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_TRUE(back->caught_up);
  EXPECT_EQ(w->data().chain.fork, std::nullopt);
  watchtest::expect_refusal(*w, std::nullopt);
  expect_scan_at_node_tip();
  expect_locator_on_node();

  // The rounds after it go on, the node still refusing below 90.
  chain->mine();
  auto later = w->sync(kLongBudget);
  ASSERT_TRUE(later) << later.error().message();
  EXPECT_TRUE(later->caught_up);
  expect_scan_at_node_tip();
}

INSTANTIATE_TEST_SUITE_P(Nodes, GoingBack, ::testing::ValuesIn(kBackRows),
                         [](const auto& info) { return std::string(info.param.id); });

}  // namespace
