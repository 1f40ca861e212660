#include "tx/memo_hex.hpp"

#include "chainspec/memo.hpp"
#include "util/hex.hpp"

namespace tx {

util::Result<std::string> memo_hex_from_text(std::optional<std::string_view> memo) {
  if (!memo || memo->empty()) return util::to_hex(chainspec::MemoField::empty().bytes());
  // A text memo is read back as UTF-8, and a leading byte above 0xF4 would
  // make the field a memo of another type.
  if (util::utf8_valid_prefix(*memo) != memo->size())
    return util::fail(util::WalletError::invalid_amount("memo is not valid UTF-8"));
  auto text = chainspec::Memo::from_text(*memo);
  if (!text) return util::fail(util::WalletError::invalid_amount("memo is longer than 512 bytes"));
  return util::to_hex(chainspec::MemoField::from_memo(std::move(*text)).bytes());
}

}  // namespace tx
