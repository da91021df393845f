// The memory layer: blocks of committed, zero-filled memory handed out and
// taken back by address. The package takes its reply buffer from here,
// through the dynamic linker only. Safe to call from several threads.
#ifndef ADMCMD_PLATFORM_KOS_KOS_H
#define ADMCMD_PLATFORM_KOS_KOS_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Flag bits of KosAllocMem: the access wanted and the commit request.
enum {
  KOS_PAG_READ = 0x01,
  KOS_PAG_WRITE = 0x02,
  KOS_PAG_EXECUTE = 0x04,
  KOS_PAG_COMMIT = 0x10,
};

// Return codes.
enum {
  KOS_OK = 0,
  KOS_NO_MEMORY = 8,       // the block could not be allocated
  KOS_NOT_COMMITTED = 10,  // flags without KOS_PAG_COMMIT, or unknown bits
  KOS_ZERO_SIZE = 11,      // a size of 0 was asked for
  KOS_NULL_RESULT = 12,    // ppb is null: nowhere to store the address
  KOS_NOT_ALLOCATED = 13,  // KosFreeMem of an address this layer did not hand out
                           // (or already took back)
};

// Stores in *ppb the address of cb zero bytes; *ppb is null on any failure.
uint32_t KosAllocMem(void** ppb, uint32_t cb, uint32_t flags);
// Takes back a block that KosAllocMem handed out.
uint32_t KosFreeMem(void* pb);

#ifdef __cplusplus
}
#endif

#endif
