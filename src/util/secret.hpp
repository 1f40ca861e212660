// Buffers for secrets: every block they release is overwritten with zeros,
// including the old block when the buffer grows.
#pragma once

#include <sodium.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

namespace util {

template <class T>
struct WipingAllocator {
  using value_type = T;
  WipingAllocator() noexcept = default;
  template <class U>
  WipingAllocator(const WipingAllocator<U>&) noexcept {}
  T* allocate(size_t n) { return std::allocator<T>{}.allocate(n); }
  void deallocate(T* p, size_t n) noexcept {
    sodium_memzero(p, n * sizeof(T));
    std::allocator<T>{}.deallocate(p, n);
  }
  template <class U>
  bool operator==(const WipingAllocator<U>&) const noexcept { return true; }
};

// Secret bytes (keys, seeds, decrypted wallet data).
using SecretBytes = std::vector<uint8_t, WipingAllocator<uint8_t>>;
// Secret text (passphrases, seed phrases). A vector rather than a string, so
// no short-string buffer keeps a copy outside the wiped block.
using SecretText = std::vector<char, WipingAllocator<char>>;

inline std::string_view view(const SecretText& t) { return {t.data(), t.size()}; }
inline SecretText secret_text(std::string_view s) { return SecretText(s.begin(), s.end()); }

// Appends bytes in one copy. (A vector with a custom allocator constructs
// inserted ranges element by element, which is slow for large texts.)
template <class C>
void append_bytes(C& out, const void* data, size_t len) {
  if (len == 0) return;
  const size_t n = out.size();
  out.resize(n + len);
  std::memcpy(out.data() + n, data, len);
}
inline void append(SecretText& out, std::string_view s) { append_bytes(out, s.data(), s.size()); }

// Overwrites a plain buffer with zeros (for stack arrays and the like).
inline void wipe(void* p, size_t n) { sodium_memzero(p, n); }
template <class C>
void wipe(C& c) {
  if (!c.empty()) sodium_memzero(c.data(), c.size() * sizeof(c[0]));
}

// Wipes a fixed buffer when the scope ends.
template <class C>
struct WipeOnExit {
  C& c;
  ~WipeOnExit() { wipe(c); }
};

}  // namespace util
