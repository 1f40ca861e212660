// Little-endian loads and an appending byte writer for the transaction format.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace tx::wire {

// These loads read a fixed number of bytes from b without a bounds check, so the caller must have
// 2, 4 or 8 bytes readable.
inline uint16_t load_u16(const uint8_t* b) { return static_cast<uint16_t>(b[0] | (b[1] << 8)); }
inline uint32_t load_u32(const uint8_t* b) {
  return static_cast<uint32_t>(b[0]) | (static_cast<uint32_t>(b[1]) << 8) | (static_cast<uint32_t>(b[2]) << 16) |
         (static_cast<uint32_t>(b[3]) << 24);
}
inline uint64_t load_u64(const uint8_t* b) {
  // The value is built from two 32-bit halves, low word first: b[0..3] become the low 32 bits.
  return static_cast<uint64_t>(load_u32(b)) | (static_cast<uint64_t>(load_u32(b + 4)) << 32);
}

// Writes `v` little-endian into `out` (n bytes).
inline void store_le(uint8_t* out, uint64_t v, size_t n) {
  // Writes one byte at a time, least significant first, and drops any bits above 8*n. For example,
  // store_le(out, 0x1234, 1) writes only 0x34.
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(v >> (8 * i));
}

// The minimal CompactSize encoding of v: its bytes in buf, the length returned.
inline size_t encode_compact(uint64_t v, uint8_t buf[9]) {
  // Worked examples: 252 takes one byte; 253 becomes FD FD 00; 70000 (0x11170) becomes FE 70 11 01
  // 00.
  if (v < 0xFD) {
    buf[0] = static_cast<uint8_t>(v);
    return 1;
  }
  if (v <= 0xFFFF) {
    buf[0] = 0xFD;
    store_le(buf + 1, v, 2);
    return 3;
  }
  if (v <= 0xFFFFFFFFULL) {
    buf[0] = 0xFE;
    store_le(buf + 1, v, 4);
    return 5;
  }
  buf[0] = 0xFF;
  store_le(buf + 1, v, 8);
  return 9;
}

// Each call appends to out, so the serialized layout is exactly the order in which the methods are
// called.
struct Writer {
  std::vector<uint8_t> out;

  void u8(uint8_t v) { out.push_back(v); }
  void u32(uint32_t v) {
    uint8_t b[4];
    store_le(b, v, 4);
    out.insert(out.end(), b, b + 4);
  }
  void u64(uint64_t v) {
    uint8_t b[8];
    store_le(b, v, 8);
    out.insert(out.end(), b, b + 8);
  }
  void compact(uint64_t v) {
    uint8_t b[9];
    const size_t n = encode_compact(v, b);
    out.insert(out.end(), b, b + n);
  }
  void bytes(std::span<const uint8_t> b) { out.insert(out.end(), b.begin(), b.end()); }
  // A script is written as its CompactSize length followed by its bytes, so a 25-byte script takes
  // 26 bytes.
  void script(std::span<const uint8_t> s) {
    compact(s.size());
    bytes(s);
  }
};

}  // namespace tx::wire
