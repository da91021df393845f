// A memory layer that has no memory: every allocation fails with
// KOS_NO_MEMORY. Built as libkos.so in its own folder; a test executable
// that links it gets it in place of the real one for the whole process.
#include "kos.h"

extern "C" uint32_t KosAllocMem(void** ppb, uint32_t, uint32_t) {
  if (ppb != nullptr) *ppb = nullptr;
  return KOS_NO_MEMORY;
}

extern "C" uint32_t KosFreeMem(void*) { return KOS_NOT_ALLOCATED; }
