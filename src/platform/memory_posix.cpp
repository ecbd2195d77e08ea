/*
 * Hands out private anonymous mappings, which the kernel fills with zeros. Sizes that round to
 * less than 2 MiB are mapped directly; larger ones are mapped with slack and trimmed, so one
 * munmap later releases the block.
 */
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <limits>

#include "platform/memory.h"

namespace narv::platform {
namespace {

constexpr std::size_t kSizeMax = std::numeric_limits<std::size_t>::max();
constexpr std::size_t kHugePage = std::size_t{2} << 20;

std::size_t pageSize() {
  const long size = sysconf(_SC_PAGESIZE);
  return size > 0 ? static_cast<std::size_t>(size) : 4096;
}

}  // namespace

void* pagesAllocate(std::size_t bytes) {
  const std::size_t page = pageSize();
  // Keeps the rounding below from wrapping to a tiny length, for pages up to 2 MiB.
  if (bytes > kSizeMax - kHugePage) return nullptr;
  const std::size_t length = (bytes + page - 1) / page * page;
  if (length < kHugePage) {
    // A request for 0 bytes ends here as nullptr, since mmap rejects length 0.
    void* p = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return p == MAP_FAILED ? nullptr : p;
  }
  // Map 2 MiB more than needed and cut the mapping down to a 2 MiB-aligned
  // start, so that huge pages can back all of it.
  void* raw =
      mmap(nullptr, length + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) return nullptr;
  auto* base = static_cast<std::uint8_t*>(raw);
  const std::uintptr_t addr = reinterpret_cast<std::uintptr_t>(base);
  // With addr at 5 MiB, head and tail are 1 MiB each; an aligned addr gives head 0 and a 2 MiB
  // tail.
  const std::size_t head = (kHugePage - addr % kHugePage) % kHugePage;
  if (head != 0) munmap(base, head);
  const std::size_t tail = kHugePage - head;
  if (tail != 0) munmap(base + head + length, tail);
#ifdef MADV_HUGEPAGE
  madvise(base + head, length, MADV_HUGEPAGE);  // a hint; failure is harmless
#endif
  return base + head;
}

// munmap works on whole pages, so the unrounded size also covers the last one.
void pagesFree(void* p, std::size_t bytes) { munmap(p, bytes); }

std::uint64_t physicalMemory() {
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long size = sysconf(_SC_PAGESIZE);
  if (pages <= 0 || size <= 0) return 0;
  const auto total = static_cast<std::uint64_t>(pages);
  const auto unit = static_cast<std::uint64_t>(size);
  // Dividing first catches a product too large for 64 bits.
  return total > std::numeric_limits<std::uint64_t>::max() / unit ? 0 : total * unit;
}

}  // namespace narv::platform
