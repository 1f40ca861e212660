/*
 * Encodes and decodes unified containers. Encoding sorts the items by typecode, checks them with
 * check_items, serialises them with raw_encoding, jumbles the bytes with f4jumble and writes them
 * as Bech32m. Decoding runs the same steps backwards: a Bech32m parse with no length limit, 5-bit
 * groups to bytes, f4jumble_inv, a comparison of the padding, item parsing with read_compact_size,
 * and then the same check_items. Both directions therefore enforce one set of container rules, and
 * every failure comes back as a reason string.
 */
#include "address/unified.hpp"

#include <algorithm>
#include <optional>

#include "address/bech32.hpp"
#include "address/f4jumble.hpp"
#include "util/text.hpp"

namespace address::unified {

namespace {

// This length also bounds the prefix: both raw_encoding and decode refuse a prefix longer than 16
// bytes.
constexpr size_t kPaddingLength = 16;
// The largest CompactSize value the transaction format accepts.
constexpr uint64_t kMaxCompactSize = 0x02000000;

// The expected size of a known item, 0 when any size is allowed.
size_t known_size(Kind kind, uint32_t typecode) {
  // A return of 0 lets check_items accept a value of any size, as for typecode 5 in an address, or
  // for P2SH in a viewing key, which check_items refuses separately.
  switch (kind) {
    case Kind::Address:
      switch (typecode) {
        case kP2pkh: return 20;
        case kP2sh: return 20;
        case kSapling: return 43;
        case kOrchard: return 43;
        default: return 0;
      }
    case Kind::FullViewingKey:
      switch (typecode) {
        case kP2pkh: return 65;
        case kSapling: return 128;
        case kOrchard: return 96;
        default: return 0;
      }
    case Kind::IncomingViewingKey:
      switch (typecode) {
        case kP2pkh: return 65;
        case kSapling: return 64;
        case kOrchard: return 64;
        default: return 0;
      }
  }
  return 0;
}

// P2PKH is transparent in every kind. P2SH counts as transparent only in an address; check_items
// refuses it in a viewing key before this is asked.
bool is_transparent(Kind kind, uint32_t typecode) {
  if (typecode == kP2pkh) return true;
  return kind == Kind::Address && typecode == kP2sh;
}

// Reads a canonical CompactSize no larger than kMaxCompactSize.
std::optional<uint64_t> read_compact_size(std::span<const uint8_t> in, size_t& pos) {
  // pos is advanced in place, so the caller can read the typecode and then the length from the
  // same position.
  if (pos >= in.size()) return std::nullopt;
  uint8_t first = in[pos++];
  uint64_t n = 0;
  size_t width = 0;
  uint64_t min = 0;
  // A value below 0xfd is the byte itself, e.g. 0x02 reads as typecode 2.
  if (first < 0xfd) return first;
  if (first == 0xfd) {
    width = 2;
    min = 0xfd;
  } else if (first == 0xfe) {
    width = 4;
    min = 0x10000;
  } else {
    width = 8;
    min = 0x100000000ULL;
  }
  // The check uses the remaining bytes rather than pos + width, which keeps the comparison from
  // wrapping.
  if (in.size() - pos < width) return std::nullopt;
  // Little-endian: byte k supplies bits 8k to 8k+7.
  for (size_t k = 0; k < width; ++k) n |= static_cast<uint64_t>(in[pos + k]) << (8 * k);
  pos += width;
  // min refuses non-canonical forms, e.g. 0xfd 0x10 0x00 (16, which fits in one byte). Because the
  // cap is 0x02000000, any 8-byte form fails, since its minimum is 2^32.
  if (n < min || n > kMaxCompactSize) return std::nullopt;
  return n;
}

}  // namespace

// Picks the shortest form, little-endian, matching read_compact_size: 300 becomes 0xfd 0x2c 0x01,
// and 70000 becomes 0xfe 0x70 0x11 0x01 0x00.
void write_compact_size(std::vector<uint8_t>& out, uint64_t n) {
  auto put = [&](uint64_t v, int width) {
    for (int k = 0; k < width; ++k) out.push_back(static_cast<uint8_t>(v >> (8 * k)));
  };
  if (n < 0xfd) {
    out.push_back(static_cast<uint8_t>(n));
  } else if (n <= 0xffff) {
    out.push_back(0xfd);
    put(n, 2);
  } else if (n <= 0xffffffffULL) {
    out.push_back(0xfe);
    put(n, 4);
  } else {
    out.push_back(0xff);
    put(n, 8);
  }
}

std::expected<void, std::string> check_items(Kind kind, std::span<const Item> items) {
  bool has_p2pkh = false, has_p2sh = false, has_shielded = false;
  for (size_t i = 0; i < items.size(); ++i) {
    const Item& it = items[i];
    // Comparing neighbours finds duplicates and disorder only because the list should already be
    // sorted. encode sorts first, but decode keeps the text's order, so an unsorted text fails
    // here.
    if (i > 0) {
      if (items[i - 1].typecode == it.typecode)
        return std::unexpected("Duplicate typecode " + std::to_string(it.typecode));
      if (items[i - 1].typecode > it.typecode) return std::unexpected("Invalid typecode order");
    }
    size_t want = known_size(kind, it.typecode);
    if (want != 0 && it.value.size() != want)
      return std::unexpected("Invalid item of typecode " + std::to_string(it.typecode) +
                             ": expected " + std::to_string(want) + " bytes");
    // This bound keeps every written length within the cap that read_compact_size enforces, so the
    // text that encode writes can be decoded.
    if (it.value.size() > kMaxCompactSize) return std::unexpected("Item too long");
    // A viewing key has no P2SH item: a script hash is no key to view with.
    if (kind != Kind::Address && it.typecode == kP2sh)
      return std::unexpected("P2SH items are not allowed in viewing keys");
    if (kind == Kind::Address && it.typecode == kP2pkh) has_p2pkh = true;
    if (kind == Kind::Address && it.typecode == kP2sh) has_p2sh = true;
    // Unknown typecodes count as shielded too, so P2PKH together with typecode 5 passes.
    if (!is_transparent(kind, it.typecode)) has_shielded = true;
  }
  if (has_p2pkh && has_p2sh) return std::unexpected("UA contains both P2PKH and P2SH items");
  // An empty item list also ends here, with this message.
  if (!has_shielded) return std::unexpected("UA only contains transparent items");
  return {};
}

std::expected<std::vector<uint8_t>, std::string> raw_encoding(std::string_view hrp,
                                                              std::span<const Item> items) {
  if (hrp.size() > kPaddingLength) return std::unexpected("prefix longer than 16 bytes");
  std::vector<uint8_t> raw;
  for (const Item& it : items) {
    write_compact_size(raw, it.typecode);
    write_compact_size(raw, it.value.size());
    raw.insert(raw.end(), it.value.begin(), it.value.end());
  }
  // The prefix is lower-cased, and resize fills the rest with zero bytes, e.g. "QU" gives 'q', 'u'
  // and 14 zeros. decode builds its padding the same way.
  std::string padding = util::ascii_lower(hrp);
  padding.resize(kPaddingLength, '\0');
  raw.insert(raw.end(), padding.begin(), padding.end());
  return raw;
}

std::expected<std::string, std::string> encode(std::string_view hrp, Kind kind,
                                               std::vector<Item> items) {
  // Sorting lets callers pass the items in any order. Equal typecodes keep their order and are
  // still refused as duplicates by check_items.
  std::stable_sort(items.begin(), items.end(),
                   [](const Item& a, const Item& b) { return a.typecode < b.typecode; });
  auto ok = check_items(kind, items);
  if (!ok) return std::unexpected(ok.error());
  auto raw = raw_encoding(hrp, items);
  if (!raw) return std::unexpected(raw.error());
  // f4jumble returns none only when the raw form is outside 48 to 4194368 bytes.
  auto jumbled = f4jumble(*raw);
  if (!jumbled) return std::unexpected("encoding too long");
  return bech32::encode_bytes(hrp, *jumbled, bech32::Variant::Bech32m);
}

std::expected<Container, std::string> decode(std::string_view text, Kind kind) {
  // No length limit is set here; the F4Jumble length bound checked at f4jumble_inv limits the size
  // instead.
  auto parsed = bech32::decode(text, bech32::kNoLengthLimit);
  if (!parsed) return std::unexpected("invalid Bech32m string");
  if (parsed->variant != bech32::Variant::Bech32m) return std::unexpected("not Bech32m");
  // Trailing bits that are not canonical are refused here, so each container has only one text.
  auto jumbled = bech32::five_bit_to_bytes(parsed->data);
  if (!jumbled) return std::unexpected("invalid padding of the 5-bit groups");
  auto raw = f4jumble_inv(*jumbled);
  if (!raw) return std::unexpected("invalid length for F4Jumble");
  if (parsed->hrp.size() > kPaddingLength) return std::unexpected("prefix longer than 16 bytes");
  // The padding is built from the lower-cased prefix, so a text written in upper case still
  // matches.
  std::string padding = util::ascii_lower(parsed->hrp);
  padding.resize(kPaddingLength, '\0');
  // After f4jumble_inv the buffer holds at least 48 bytes, so subtracting 16 cannot wrap.
  size_t body = raw->size() - kPaddingLength;
  if (!std::equal(padding.begin(), padding.end(), raw->begin() + static_cast<ptrdiff_t>(body)))
    return std::unexpected("invalid padding");
  std::span<const uint8_t> in(raw->data(), body);
  Container out;
  out.hrp = std::move(parsed->hrp);
  size_t pos = 0;
  while (pos < in.size()) {
    auto typecode = read_compact_size(in, pos);
    if (!typecode) return std::unexpected("invalid typecode");
    auto length = read_compact_size(in, pos);
    if (!length) return std::unexpected("invalid item length");
    // The remaining-bytes form avoids overflowing pos + length; the length is already capped at
    // 0x02000000.
    if (in.size() - pos < *length) return std::unexpected("truncated item");
    Item it;
    // The cast cannot truncate, because read_compact_size returns nothing above 0x02000000.
    it.typecode = static_cast<uint32_t>(*typecode);
    it.value.assign(in.begin() + static_cast<ptrdiff_t>(pos),
                    in.begin() + static_cast<ptrdiff_t>(pos + *length));
    pos += *length;
    out.items.push_back(std::move(it));
  }
  // These are the same rules as in encode, applied to the items in text order.
  auto ok = check_items(kind, out.items);
  if (!ok) return std::unexpected(ok.error());
  return out;
}

}  // namespace address::unified
