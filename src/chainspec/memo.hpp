// The 512-byte memo field of a shielded output and its decoded forms.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace chainspec {

inline constexpr size_t kMemoSize = 512;

// A memo that could not be built or decoded: too long (with the offered
// length), or a text that is not valid UTF-8 (with the first bad position).
struct MemoError {
  enum class Kind : uint8_t { TooLong, InvalidUtf8 } kind;
  size_t value;
  bool operator==(const MemoError&) const = default;
};

struct MemoEmpty {
  bool operator==(const MemoEmpty&) const = default;
};
struct MemoText {
  std::string text;
  bool operator==(const MemoText&) const = default;
};
struct MemoFuture {
  std::array<uint8_t, kMemoSize> bytes;
  bool operator==(const MemoFuture&) const = default;
};
struct MemoArbitrary {
  std::array<uint8_t, kMemoSize - 1> bytes;
  bool operator==(const MemoArbitrary&) const = default;
};

// A decoded memo.
class Memo {
 public:
  using Value = std::variant<MemoEmpty, MemoText, MemoFuture, MemoArbitrary>;

  Memo() : v_(MemoEmpty{}) {}
  explicit Memo(Value v) : v_(std::move(v)) {}

  // The empty text gives Empty; more than 512 bytes gives TooLong.
  static std::expected<Memo, MemoError> from_text(std::string_view text);
  // Decodes a 512-byte field.
  static std::expected<Memo, MemoError> decode(std::span<const uint8_t, kMemoSize> field);

  const Value& value() const { return v_; }
  bool is_empty() const { return std::holds_alternative<MemoEmpty>(v_); }
  const std::string* text() const { return std::get_if<MemoText>(&v_) ? &std::get<MemoText>(v_).text : nullptr; }
  bool operator==(const Memo&) const = default;

 private:
  Value v_;
};

// The memo field itself: exactly 512 bytes in one block of its own, so a
// move does not copy the bytes.
class MemoField {
 public:
  // The empty memo: 0xF6 and 511 zero bytes.
  static MemoField empty();
  // At most 512 bytes, padded with zeros; the bytes are not interpreted.
  static std::expected<MemoField, MemoError> from_bytes(std::span<const uint8_t> bytes);
  static MemoField encode(const Memo& memo);
  static MemoField from_memo(Memo memo) { return encode(memo); }

  const std::array<uint8_t, kMemoSize>& bytes() const { return *bytes_; }
  std::array<uint8_t, kMemoSize> into_array() && { return *bytes_; }
  std::expected<Memo, MemoError> to_memo() const { return Memo::decode(*bytes_); }

 private:
  MemoField() : bytes_(std::make_unique<std::array<uint8_t, kMemoSize>>()) {}
  std::unique_ptr<std::array<uint8_t, kMemoSize>> bytes_;
};

}  // namespace chainspec
