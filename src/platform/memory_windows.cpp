/*
 * Reserves and commits each block in one VirtualAlloc call, which zero-fills it.
 */
#include <windows.h>

#include "platform/memory.h"

namespace narv::platform {

void* pagesAllocate(std::size_t bytes) {
  return VirtualAlloc(nullptr, bytes, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
}

// MEM_RELEASE requires size 0 and frees the whole reservation.
void pagesFree(void* p, std::size_t) { VirtualFree(p, 0, MEM_RELEASE); }

std::uint64_t physicalMemory() {
  MEMORYSTATUSEX status;
  // The call fails unless dwLength is set.
  status.dwLength = sizeof status;
  return GlobalMemoryStatusEx(&status) ? status.ullTotalPhys : 0;
}

}  // namespace narv::platform
