// Blocks are owned by one registry keyed by address, so a pointer that was
// never handed out (or was freed already) is refused instead of corrupting
// the heap.
#include "kos.h"

#include <cstddef>
#include <memory>
#include <mutex>
#include <new>
#include <unordered_map>

namespace {

constexpr uint32_t kKnownFlags = KOS_PAG_READ | KOS_PAG_WRITE | KOS_PAG_EXECUTE | KOS_PAG_COMMIT;

class BlockRegistry {
 public:
  BlockRegistry() = default;
  BlockRegistry(const BlockRegistry&) = delete;
  BlockRegistry& operator=(const BlockRegistry&) = delete;

  uint32_t allocate(void** ppb, uint32_t cb) {
    try {
      auto block = std::make_unique<std::byte[]>(cb);  // value-initialised: zero
      void* p = block.get();
      std::lock_guard<std::mutex> lock(mu_);
      blocks_.emplace(p, std::move(block));
      *ppb = p;
      return KOS_OK;
    } catch (const std::bad_alloc&) {
      return KOS_NO_MEMORY;
    }
  }

  uint32_t release(void* pb) {
    std::unique_ptr<std::byte[]> block;
    {
      std::lock_guard<std::mutex> lock(mu_);
      auto it = blocks_.find(pb);
      if (it == blocks_.end()) return KOS_NOT_ALLOCATED;
      block = std::move(it->second);
      blocks_.erase(it);
    }
    return KOS_OK;  // block goes out of scope outside the lock
  }

 private:
  std::mutex mu_;
  std::unordered_map<void*, std::unique_ptr<std::byte[]>> blocks_;
};

BlockRegistry& registry() {
  static BlockRegistry r;
  return r;
}

}  // namespace

extern "C" uint32_t KosAllocMem(void** ppb, uint32_t cb, uint32_t flags) {
  if (ppb == nullptr) return KOS_NULL_RESULT;
  *ppb = nullptr;
  if ((flags & KOS_PAG_COMMIT) == 0 || (flags & ~kKnownFlags) != 0) return KOS_NOT_COMMITTED;
  if (cb == 0) return KOS_ZERO_SIZE;
  return registry().allocate(ppb, cb);
}

extern "C" uint32_t KosFreeMem(void* pb) { return registry().release(pb); }
