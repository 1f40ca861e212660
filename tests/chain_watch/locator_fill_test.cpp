// Filling the locator never fails a round. A file as an older release
// writes it keeps no locator: the first rounds after it is opened ask the
// node the blocks the locator lacks below the scan's tip. A node that will
// not answer block 1 leaves it out, the rounds go on, and each asks it
// again until the node answers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "chain_watch/refused_fixture.hpp"
#include "support/earlier_files.hpp"

namespace {

using namespace synctest;
using refusedtest::hashes_asked;
using ::testing::Contains;
using ::testing::Not;

class LocatorFill : public refusedtest::RefusedChain {
 protected:
  // The wallet's file written as an older release writes it, and opened.
  void reopen_as_older_release() {
    w->data() = testsupport::as_older_release(w->data());
    save_and_reopen();
  }
};

TEST_F(LocatorFill, ABlockTheNodeWillNotAnswerStaysOutAndIsAskedAgainLater) {
  synced_at(130);
  reopen_as_older_release();
  ASSERT_TRUE(w->data().chain.locator.empty());
  refuse([](uint32_t h) { return h == 1; });

  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    chain->mine();
    node.clear_requests();
    ASSERT_TRUE(sync_ok().caught_up);
    EXPECT_THAT(hashes_asked(node), Contains(1u));
    const auto& locator = w->data().chain.locator;
    EXPECT_FALSE(locator.contains(1));
    // The other blocks it lacked below the dense ones, taken.
    for (const uint32_t h : {32u, 64u, 80u}) EXPECT_TRUE(locator.contains(h)) << "block " << h;
    expect_locator_on_node();
    EXPECT_EQ(read_file(path).chain, w->data().chain);
  }

  answer_all();
  chain->mine();
  ASSERT_TRUE(sync_ok().caught_up);
  ASSERT_TRUE(w->data().chain.locator.contains(1));
  EXPECT_EQ(w->data().chain.locator.at(1), chain->block_hash(1));
  EXPECT_EQ(read_file(path).chain, w->data().chain);
  // Held from now on: not asked again.
  node.clear_requests();
  chain->mine();
  ASSERT_TRUE(sync_ok().caught_up);
  EXPECT_THAT(hashes_asked(node), Not(Contains(1u)));
}

}  // namespace
