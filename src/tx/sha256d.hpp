// Double SHA-256 for transaction ids and block hashes, without the per-call
// algorithm lookup of OpenSSL's one-shot functions.
#pragma once

#include <span>

#include "util/hash.hpp"

namespace tx {

util::Hash256 sha256d_fast(std::span<const uint8_t> data);

}  // namespace tx
