// The node's tip handed to a reset of the scan where the reset's own rules
// are under test, not the node's height: far ahead of every block given.
#pragma once

#include <cstdint>

namespace testsupport {

inline constexpr uint32_t kNodeFarAhead = 1'000'000;

}  // namespace testsupport
