// The exchange's deposit listing followed page by page, as an exchange
// does: from a cursor to the end, or to a reorganisation notice.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "exchange/deposits.hpp"
#include "wallet/wallet.hpp"

namespace testsupport {

// What a listing from one cursor showed: the first page's reorganisation
// notice (then nothing more is listed), or the rows as (height, value) and
// the last cursor handed out.
struct Listed {
  std::optional<exchange::ReorgNotice> reorg;
  std::vector<std::pair<uint32_t, uint64_t>> rows;
  std::optional<std::string> last_cursor;
};

// The listing from `cursor` at one confirmation, `page` rows at a time,
// following its cursors to the end.
inline Listed list_from(const wallet::Wallet& w, std::optional<std::string> cursor, uint64_t page) {
  Listed out;
  for (int guard = 0; guard < 100; ++guard) {
    auto got = exchange::list_deposits(w, cursor, 1, page);
    EXPECT_TRUE(got) << got.error().message();
    if (!got) return out;
    if (got->reorg) {
      out.reorg = got->reorg;
      return out;
    }
    for (const auto& r : got->deposits) out.rows.emplace_back(r.height, r.value);
    cursor = got->next_cursor;
    out.last_cursor = cursor;
    if (!got->more) return out;
  }
  ADD_FAILURE() << "the listing does not end";
  return out;
}

}  // namespace testsupport
