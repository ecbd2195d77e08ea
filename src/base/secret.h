// Byte buffers for secrets: their memory is wiped before it is released.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace narv {

void wipeMemory(void* p, std::size_t n);

template <class T>
struct WipingAllocator {
  using value_type = T;
  WipingAllocator() = default;
  template <class U>
  WipingAllocator(const WipingAllocator<U>&) {}  // NOLINT: allocator conversion
  T* allocate(std::size_t n) { return std::allocator<T>{}.allocate(n); }
  void deallocate(T* p, std::size_t n) {
    wipeMemory(p, n * sizeof(T));
    std::allocator<T>{}.deallocate(p, n);
  }
  template <class U>
  bool operator==(const WipingAllocator<U>&) const {
    return true;
  }
};

using SecretBytes = std::vector<std::uint8_t, WipingAllocator<std::uint8_t>>;
// Strings of secrets; short ones live inside the object and are wiped by the
// owner (wipeString) where that matters.
using SecretString = std::basic_string<char, std::char_traits<char>, WipingAllocator<char>>;

inline void wipeString(std::string& s) {
  wipeMemory(s.data(), s.size());
  s.clear();
}

}  // namespace narv
