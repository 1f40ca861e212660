/*
 * Converts between the 512-byte memo field and the decoded Memo variant. decode chooses the
 * variant from the first byte, and for text also from the payload with its padding removed. encode
 * writes each variant back into a zero-filled field, and from_text and from_bytes check the length
 * before anything is stored.
 */
#include "chainspec/memo.hpp"

#include <algorithm>
#include <cstring>

#include "util/error.hpp"

namespace chainspec {


std::expected<Memo, MemoError> Memo::from_text(std::string_view text) {
  // An empty text becomes the Empty memo, not a zero-length MemoText.
  if (text.empty()) return Memo(MemoEmpty{});
  if (text.size() > kMemoSize) return std::unexpected(MemoError{MemoError::Kind::TooLong, text.size()});
  return Memo(MemoText{std::string(text)});
}

std::expected<Memo, MemoError> Memo::decode(std::span<const uint8_t, kMemoSize> field) {
  const uint8_t first = field[0];
  // 0xFF marks arbitrary data, and the 511 bytes after it are kept unchanged.
  if (first == 0xFF) {
    MemoArbitrary a;
    std::memcpy(a.bytes.data(), field.data() + 1, a.bytes.size());
    return Memo(a);
  }
  const bool rest_zero = std::all_of(field.begin() + 1, field.end(), [](uint8_t b) { return b == 0; });
  // 0xF6 counts as Empty only when the 511 bytes after it are all zero; 0xF6 followed by any other
  // byte falls through to MemoFuture.
  if (first == 0xF6 && rest_zero) return Memo(MemoEmpty{});
  // A first byte up to 0xF4 means text. Trailing zero bytes are padding and are cut before UTF-8
  // validation, so an all-zero field decodes to an empty MemoText.
  if (first <= 0xF4) {
    size_t end = kMemoSize;
    while (end > 0 && field[end - 1] == 0) --end;
    std::string_view text(reinterpret_cast<const char*>(field.data()), end);
    const size_t bad = util::utf8_valid_prefix(text);
    if (bad != text.size()) return std::unexpected(MemoError{MemoError::Kind::InvalidUtf8, bad});
    return Memo(MemoText{std::string(text)});
  }
  // Any other first byte (0xF5, 0xF7 to 0xFE, or 0xF6 with data after it) keeps all 512 bytes.
  MemoFuture f;
  std::memcpy(f.bytes.data(), field.data(), kMemoSize);
  return Memo(f);
}

MemoField MemoField::empty() {
  MemoField f;
  (*f.bytes_)[0] = 0xF6;
  return f;
}

std::expected<MemoField, MemoError> MemoField::from_bytes(std::span<const uint8_t> bytes) {
  if (bytes.size() > kMemoSize) return std::unexpected(MemoError{MemoError::Kind::TooLong, bytes.size()});
  MemoField f;
  if (!bytes.empty()) std::memcpy(f.bytes_->data(), bytes.data(), bytes.size());
  return f;
}

MemoField MemoField::encode(const Memo& memo) {
  MemoField f;
  auto& b = *f.bytes_;
  std::visit(
      [&](const auto& m) {
        using T = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<T, MemoEmpty>) {
          b[0] = 0xF6;
        } else if constexpr (std::is_same_v<T, MemoText>) {
          // The rest of the field stays zero from the value-initialised array, which is the
          // padding that decode trims.
          std::memcpy(b.data(), m.text.data(), std::min(m.text.size(), kMemoSize));
        } else if constexpr (std::is_same_v<T, MemoFuture>) {
          b = m.bytes;
        } else {
          b[0] = 0xFF;
          std::memcpy(b.data() + 1, m.bytes.data(), m.bytes.size());
        }
      },
      memo.value());
  return f;
}

}  // namespace chainspec
