#include "vantrel/pixel_blocks.h"

#include <sys/mman.h>

#include <cstdint>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

namespace vantrel {

namespace {

constexpr size_t kHugePage = size_t{2} << 20;

size_t rounded(size_t bytes) { return (bytes + kHugePage - 1) & ~(kHugePage - 1); }

struct Kept {
  std::mutex mutex;
  // Each block with its rounded size, the longest kept first out.
  std::vector<std::pair<void*, size_t>> blocks;
};

Kept& kept() {
  // Never destroyed: a buffer may be given back by a static destructor that runs after it.
  static Kept* const blocks = new Kept;
  return *blocks;
}

// A new mapping of `size` bytes (a multiple of 2 MiB) that starts on a 2 MiB boundary, so that
// every page of it can be a large one.
void* map_block(size_t size) {
  void* mapped =
      ::mmap(nullptr, size + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapped == MAP_FAILED) throw std::bad_alloc();
  const uintptr_t start = reinterpret_cast<uintptr_t>(mapped);
  const uintptr_t aligned = (start + kHugePage - 1) & ~(kHugePage - 1);
  if (aligned > start) ::munmap(mapped, aligned - start);
  const size_t tail = kHugePage - (aligned - start);
  if (tail > 0) ::munmap(reinterpret_cast<void*>(aligned + size), tail);
  ::madvise(reinterpret_cast<void*>(aligned), size, MADV_HUGEPAGE);
  return reinterpret_cast<void*>(aligned);
}

}  // namespace

void* take_pixel_block(size_t bytes) {
  const size_t size = rounded(bytes);
  {
    Kept& store = kept();
    std::scoped_lock hold(store.mutex);
    for (auto it = store.blocks.begin(); it != store.blocks.end(); ++it) {
      if (it->second != size) continue;
      void* block = it->first;
      store.blocks.erase(it);
      return block;
    }
  }
  return map_block(size);
}

void give_back_pixel_block(void* block, size_t bytes) noexcept {
  const size_t size = rounded(bytes);
  ::madvise(block, size, MADV_FREE);
  std::pair<void*, size_t> dropped{block, size};
  {
    Kept& store = kept();
    std::scoped_lock hold(store.mutex);
    store.blocks.emplace_back(block, size);
    if (store.blocks.size() <= KEPT_PIXEL_BLOCKS) return;
    dropped = store.blocks.front();
    store.blocks.erase(store.blocks.begin());
  }
  ::munmap(dropped.first, dropped.second);
}

void drop_kept_pixel_blocks() noexcept {
  std::vector<std::pair<void*, size_t>> dropped;
  {
    Kept& store = kept();
    std::scoped_lock hold(store.mutex);
    dropped.swap(store.blocks);
  }
  for (const auto& [block, size] : dropped) ::munmap(block, size);
}

}  // namespace vantrel
