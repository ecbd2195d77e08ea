// Large blocks of memory straight from the operating system, for work
// tables (scrypt's): a failure is reported at once instead of being an
// exception or an abort, and on Linux a large block can sit on 2 MiB pages,
// which saves most page faults and TLB misses of random reads.
#pragma once

#include <cstddef>
#include <cstdint>

namespace narv::platform {

// `bytes` of zeroed, page-aligned memory, or nullptr when the system refuses.
void* pagesAllocate(std::size_t bytes);
// Returns a block of pagesAllocate with the size it was asked for.
void pagesFree(void* p, std::size_t bytes);
// The machine's physical memory in bytes; 0 when unknown.
std::uint64_t physicalMemory();

}  // namespace narv::platform
