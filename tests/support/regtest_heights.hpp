// The process-wide Regtest upgrade heights, set for one scope.
#pragma once

#include "chainspec/network.hpp"

namespace testsupport {

// Sets the Regtest upgrade heights and clears them again (unscheduled, as a
// test program starts) when the scope ends, an early return of a failed
// assertion included.
class RegtestHeights {
 public:
  explicit RegtestHeights(chainspec::BlockHeight nu1 = 0, chainspec::BlockHeight nu2 = 0) {
    chainspec::store_regtest_nu1(nu1);
    chainspec::store_regtest_nu2(nu2);
  }
  ~RegtestHeights() {
    chainspec::store_regtest_nu1(0);
    chainspec::store_regtest_nu2(0);
  }
  RegtestHeights(const RegtestHeights&) = delete;
  RegtestHeights& operator=(const RegtestHeights&) = delete;
};

}  // namespace testsupport
