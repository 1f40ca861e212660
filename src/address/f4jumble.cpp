#include "address/f4jumble.hpp"

#include <algorithm>
#include <array>

#include "util/hash.hpp"

namespace address {

namespace {

// out ^= H_i(u): BLAKE2b with an output of out.size() (at most 64) bytes.
void xor_h(uint8_t i, std::span<const uint8_t> u, std::span<uint8_t> out) {
  std::array<uint8_t, 16> personal{'U', 'A', '_', 'F', '4', 'J', 'u', 'm', 'b', 'l', 'e', '_', 'H',
                                   i, 0, 0};
  util::Blake2b h(out.size(), personal);
  h.update(u);
  auto digest = h.finish();
  for (size_t k = 0; k < out.size(); ++k) out[k] ^= digest[k];
}

// out ^= G_i(u): 64-byte BLAKE2b blocks with the block counter in the
// personalisation, cut to out.size().
void xor_g(uint8_t i, std::span<const uint8_t> u, std::span<uint8_t> out) {
  size_t blocks = (out.size() + 63) / 64;
  for (size_t j = 0; j < blocks; ++j) {
    std::array<uint8_t, 16> personal{'U', 'A', '_', 'F', '4', 'J', 'u', 'm', 'b', 'l', 'e', '_',
                                     'G', i, static_cast<uint8_t>(j & 0xff),
                                     static_cast<uint8_t>((j >> 8) & 0xff)};
    util::Blake2b h(64, personal);
    h.update(u);
    auto digest = h.finish();
    size_t start = j * 64;
    size_t n = std::min<size_t>(64, out.size() - start);
    for (size_t k = 0; k < n; ++k) out[start + k] ^= digest[k];
  }
}

bool length_ok(size_t n) { return n >= kF4JumbleMinLength && n <= kF4JumbleMaxLength; }

}  // namespace

std::optional<std::vector<uint8_t>> f4jumble(std::span<const uint8_t> message) {
  if (!length_ok(message.size())) return std::nullopt;
  std::vector<uint8_t> buf(message.begin(), message.end());
  size_t left_len = std::min<size_t>(64, buf.size() / 2);
  std::span<uint8_t> a(buf.data(), left_len);
  std::span<uint8_t> b(buf.data() + left_len, buf.size() - left_len);
  xor_g(0, a, b);  // x = b ^ G0(a)
  xor_h(0, b, a);  // y = a ^ H0(x)
  xor_g(1, a, b);  // d = x ^ G1(y)
  xor_h(1, b, a);  // c = y ^ H1(d)
  return buf;
}

std::optional<std::vector<uint8_t>> f4jumble_inv(std::span<const uint8_t> jumbled) {
  if (!length_ok(jumbled.size())) return std::nullopt;
  std::vector<uint8_t> buf(jumbled.begin(), jumbled.end());
  size_t left_len = std::min<size_t>(64, buf.size() / 2);
  std::span<uint8_t> c(buf.data(), left_len);
  std::span<uint8_t> d(buf.data() + left_len, buf.size() - left_len);
  xor_h(1, d, c);  // y = c ^ H1(d)
  xor_g(1, c, d);  // x = d ^ G1(y)
  xor_h(0, d, c);  // a = y ^ H0(x)
  xor_g(0, c, d);  // b = x ^ G0(a)
  return buf;
}

}  // namespace address
