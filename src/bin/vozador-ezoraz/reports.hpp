// The small texts of the report lines, shared by the command bodies.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "address/row.hpp"
#include "util/error.hpp"

namespace cli {

// "Receive", "Change" or "Imported" by the key's chain.
std::string address_row_kind_text(uint8_t kind);
// "  [label]"
std::string label_suffix(std::string_view label);
std::string number_text(uint32_t height);
std::string pending_text();
// " fee 0.00010000"
std::string fee_suffix(uint64_t fee);
std::string nothing_yet_text();

// `text` padded with spaces to `width` on the right (left-aligned) or on the
// left (right-aligned); a longer text is not cut.
std::string pad_right(std::string_view text, size_t width);
std::string pad_left(std::string_view text, size_t width);

// The pieces of `text` between space characters, empty pieces left out.
// The pieces point into `text`, so a secret is not copied.
std::vector<std::string_view> split_words(std::string_view text);

// The refusal of a viewing-key form a watch-only wallet does not hold.
util::WalletError watch_only_export_refused();

}  // namespace cli
