// Pool and page memory with ownership tracking and injected failures.
#include <sys/mman.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "testbed/core/fixed_range.h"
#include "testbed/core/services.h"

namespace tb {

namespace {
constexpr uint8_t kPoolFill = 0xAF;  // fresh pool is not zero on real firmware either

// One range serves every Memory object in the process, so pages that one of them still holds are
// not handed to another.
FixedRange& PageRange() {
  static auto* range = new FixedRange(Memory::kPageRangeBase, Memory::kPageRangeSize);  // lives as long as the process
  return *range;
}

// Pages come either from the fixed range or from mmap; the address alone tells which, so no
// allocation has to remember its source.
void ReleasePages(void* p, uint64_t bytes) {
  if (PageRange().Owns(p))
    PageRange().Give(p, bytes);
  else
    munmap(p, bytes);
}

}  // namespace

Memory::~Memory() {
  // Whatever is still live goes back here. For pages this matters beyond this object, as the
  // shared range can then hand out the same addresses again.
  for (auto& [p, a] : live_) {
    if (a.pages)
      ReleasePages(const_cast<void*>(p), a.size);
    else
      free(const_cast<void*>(p));
  }
}

// Pool and page requests share one count, and 0 turns a setting off. With fail_at_ = 3 only the
// third attempt fails; with fail_from_ = 3 the third and all later ones do. Requests with bad
// parameters return before this and are not counted.
bool Memory::ShouldFail() {
  ++attempts_;
  return (fail_at_ != 0 && attempts_ == fail_at_) || (fail_from_ != 0 && attempts_ >= fail_from_);
}

std::vector<Allocation> Memory::Live() const { return LiveSince(0); }
std::vector<Allocation> Memory::LiveSince(uint64_t after) const {
  std::vector<Allocation> out;
  for (const auto& [p, a] : live_)
    if (a.serial > after) out.push_back(a);
  // live_ is ordered by address, so the sort brings back the order of allocation.
  std::sort(out.begin(), out.end(), [](const Allocation& x, const Allocation& y) { return x.serial < y.serial; });
  return out;
}
const Allocation* Memory::Find(const void* p) const {
  auto it = live_.find(p);
  return it == live_.end() ? nullptr : &it->second;
}
const Allocation* Memory::Containing(const void* p) const {
  // Finds the first block starting above p; the one before it is the only candidate. With blocks
  // at 0x1000 and 0x3000, p = 0x1800 steps back to 0x1000 and offset 0x800 is held against its
  // size.
  auto it = live_.upper_bound(p);
  if (it == live_.begin()) return nullptr;
  --it;
  auto at = reinterpret_cast<uintptr_t>(p), base = reinterpret_cast<uintptr_t>(it->second.ptr);
  return at - base < it->second.size ? &it->second : nullptr;
}

EFI_STATUS Memory::AllocatePool(EFI_MEMORY_TYPE type, UINTN size, void** out) {
  if (out == nullptr || type >= EfiMaxMemoryType) return EFI_INVALID_PARAMETER;
  if (ShouldFail()) {
    *out = nullptr;
    return EFI_OUT_OF_RESOURCES;
  }
  if (size > (UINTN{1} << 32)) return EFI_OUT_OF_RESOURCES;
  // malloc(0) may return null, which would look like a failure; the recorded size stays 0.
  void* p = malloc(size == 0 ? 1 : size);
  if (p == nullptr) return EFI_OUT_OF_RESOURCES;
  memset(p, kPoolFill, size);
  // malloc can reuse an address, so its earlier free must be forgotten or a later error would be
  // reported as a double free.
  freed_.erase(p);
  live_[p] = {p, size, type, false, attempts_};
  *out = p;
  return EFI_SUCCESS;
}

EFI_STATUS Memory::FreePool(void* p) {
  auto it = live_.find(p);
  if (it == live_.end() || it->second.pages) {
    errors.push_back((freed_.count(p) ? "double free of pool " : "free of foreign pool ") +
                     std::to_string(reinterpret_cast<uintptr_t>(p)));
    return EFI_INVALID_PARAMETER;
  }
  freed_[p] = it->second.serial;
  live_.erase(it);
  free(p);
  return EFI_SUCCESS;
}

EFI_STATUS Memory::AllocatePages(EFI_ALLOCATE_TYPE how, EFI_MEMORY_TYPE type, UINTN pages, EFI_PHYSICAL_ADDRESS* mem) {
  if (mem == nullptr || type >= EfiMaxMemoryType || how >= MaxAllocateType) return EFI_INVALID_PARAMETER;
  if (ShouldFail()) return EFI_OUT_OF_RESOURCES;
  // 2^20 pages are 4 GiB; the bound also keeps the multiplication below from overflowing.
  if (pages == 0 || pages > (1u << 20)) return EFI_OUT_OF_RESOURCES;
  if (how == AllocateAddress) return EFI_NOT_FOUND;
  uint64_t bytes = pages * EFI_PAGE_SIZE;
  uint64_t limit = how == AllocateMaxAddress ? *mem : UINT64_MAX;
  void* p = PageRange().Take(bytes, limit);
  if (p == nullptr) {
    int flags = MAP_PRIVATE | MAP_ANONYMOUS;
    bool low = how == AllocateMaxAddress && *mem <= 0xFFFFFFFFULL;
    if (low) flags |= MAP_32BIT;  // below 2 GiB, which satisfies any 4 GiB limit
    p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, flags, -1, 0);
    if (p == MAP_FAILED) return EFI_OUT_OF_RESOURCES;
    // The limit is inclusive, so the last byte is compared: one page at 0x40000000 fits a limit of
    // 0x40000FFF but not 0x40000FFE.
    if (reinterpret_cast<uint64_t>(p) + bytes - 1 > limit) {
      munmap(p, bytes);
      return EFI_OUT_OF_RESOURCES;
    }
  }
  memset(p, kPoolFill, bytes);
  freed_.erase(p);
  live_[p] = {p, bytes, type, true, attempts_};
  *mem = reinterpret_cast<uint64_t>(p);
  return EFI_SUCCESS;
}

EFI_STATUS Memory::FreePages(EFI_PHYSICAL_ADDRESS mem, UINTN pages) {
  void* p = reinterpret_cast<void*>(mem);
  auto it = live_.find(p);
  // Only a whole page allocation can be freed, from its first address and with its full page
  // count.
  if (it == live_.end() || !it->second.pages || it->second.size != pages * EFI_PAGE_SIZE) {
    errors.push_back("bad page free " + std::to_string(mem));
    return EFI_NOT_FOUND;
  }
  freed_[p] = it->second.serial;
  ReleasePages(p, it->second.size);
  live_.erase(it);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI TestBed::Impl::AllocatePages(EFI_ALLOCATE_TYPE t, EFI_MEMORY_TYPE m, UINTN n,
                                               EFI_PHYSICAL_ADDRESS* a) {
  Check("AllocatePages", TPL_NOTIFY);
  return B().mem_.AllocatePages(t, m, n, a);
}

EFI_STATUS EFIAPI TestBed::Impl::FreePages(EFI_PHYSICAL_ADDRESS a, UINTN n) {
  Check("FreePages", TPL_NOTIFY);
  return B().mem_.FreePages(a, n);
}

// LocateHandleBuffer and ProtocolsPerHandle call mem_ directly, so their buffers count as attempts
// without passing this check.
EFI_STATUS EFIAPI TestBed::Impl::AllocatePool(EFI_MEMORY_TYPE t, UINTN n, VOID** p) {
  Check("AllocatePool", TPL_NOTIFY);
  return B().mem_.AllocatePool(t, n, p);
}

EFI_STATUS EFIAPI TestBed::Impl::FreePool(VOID* p) {
  Check("FreePool", TPL_NOTIFY);
  return B().mem_.FreePool(p);
}

}  // namespace tb
