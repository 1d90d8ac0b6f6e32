/*
 * Hands out readable and writable memory from one fixed address range, which the first Take
 * reserves as inaccessible pages. The map free_ holds the unused runs by start address; Take cuts
 * from the lowest run that is large enough, and Give returns a run and joins it to its free
 * neighbours.
 */
#include "testbed/core/fixed_range.h"

#include <sys/mman.h>

#include <iterator>

namespace tb {

void* FixedRange::Take(uint64_t bytes, uint64_t limit) {
  // Sizes must be whole pages, since the remainder's start address later goes to mmap with
  // MAP_FIXED.
  if (bytes == 0 || !Reserve()) return nullptr;
  for (auto it = free_.begin(); it != free_.end(); ++it) {
    auto [at, size] = *it;
    if (size < bytes) continue;
    // The limit is the last usable byte: 0x1000 bytes at 0x10000 fit a limit of 0x10FFF.
    if (at + bytes - 1 > limit) return nullptr;  // every later run lies higher
    void* p = mmap(reinterpret_cast<void*>(at), bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED,
                   -1, 0);
    if (p == MAP_FAILED) return nullptr;
    free_.erase(it);
    if (size > bytes) free_[at + bytes] = size - bytes;
    return p;
  }
  return nullptr;
}

bool FixedRange::Owns(const void* p) const {
  auto a = reinterpret_cast<uint64_t>(p);
  // Subtracting the base first avoids overflow in base_ + size_.
  return reserved_ && a >= base_ && a - base_ < size_;
}

void FixedRange::Give(void* p, uint64_t bytes) {
  // Fresh inaccessible pages over the old ones: contents dropped, range kept.
  mmap(p, bytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED, -1, 0);
  uint64_t at = reinterpret_cast<uint64_t>(p);
  auto next = free_.find(at + bytes);
  if (next != free_.end()) {
    bytes += next->second;
    free_.erase(next);
  }
  auto after = free_.lower_bound(at);
  if (after != free_.begin() && std::prev(after)->first + std::prev(after)->second == at)
    std::prev(after)->second += bytes;
  else
    free_[at] = bytes;
}

bool FixedRange::Reserve() {
  if (tried_) return reserved_;
  // A failed reservation is remembered, not retried.
  tried_ = true;
  void* want = reinterpret_cast<void*>(base_);
  void* p = mmap(want, size_, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED_NOREPLACE, -1, 0);
  reserved_ = p == want;
  if (p != MAP_FAILED && !reserved_) munmap(p, size_);  // a kernel that takes the address as a hint only
  if (reserved_) free_[base_] = size_;
  return reserved_;
}

}  // namespace tb
