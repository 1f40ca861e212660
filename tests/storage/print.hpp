// Readable failure output for errors in these tests.
#pragma once

#include <ostream>

#include "util/error.hpp"

namespace util {
inline void PrintTo(const WalletError& e, std::ostream* os) { *os << e.name() << ": " << e.message(); }
}  // namespace util
