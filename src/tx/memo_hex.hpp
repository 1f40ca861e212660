// The memo field of a shielded output as the payment records carry it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "util/error.hpp"

namespace tx {

// The 512-byte memo field as 1024 lower-case hex digits: the empty memo for
// an absent or empty text, else the text memo. A text over 512 bytes fails
// InvalidAmount "memo is longer than 512 bytes"; a text that is not UTF-8
// fails InvalidAmount "memo is not valid UTF-8".
util::Result<std::string> memo_hex_from_text(std::optional<std::string_view> memo);

}  // namespace tx
