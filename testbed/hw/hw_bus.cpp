#include "testbed/hw/hw_bus.h"

#include <algorithm>

namespace tb {

namespace {
uint64_t Mask(unsigned width) { return width >= 8 ? ~0ULL : ((1ULL << (8 * width)) - 1); }
}  // namespace

void HwBus::MapMmio(uint64_t base, uint64_t size, MmioDevice* dev) { mmio_.push_back({base, size, dev}); }
void HwBus::MapIo(uint16_t port, uint16_t count, IoDevice* dev) { io_.push_back({port, count, dev}); }
void HwBus::UnmapMmio(MmioDevice* dev) {
  std::erase_if(mmio_, [dev](const MmioMap& m) { return m.dev == dev; });
}

MmioDevice* HwBus::FindMmio(uint64_t a) const {
  for (auto it = mmio_.rbegin(); it != mmio_.rend(); ++it)
    if (a >= it->base && a - it->base < it->size) return it->dev;
  return nullptr;
}
IoDevice* HwBus::FindIo(uint16_t p) const {
  for (auto it = io_.rbegin(); it != io_.rend(); ++it)
    if (p >= it->port && p - it->port < it->count) return it->dev;
  return nullptr;
}
bool HwBus::ClaimsMmio(uint64_t address) const { return FindMmio(address) != nullptr; }
bool HwBus::IsHardware(uint64_t a) const {
  return (a >= kPciExpressWindow && a - kPciExpressWindow < kPciExpressWindowSize) ||
         (a >= kChipsetWindow && a - kChipsetWindow < kChipsetWindowSize) || ClaimsMmio(a);
}

void HwBus::Record(AccessKind k, uint64_t a, unsigned w, uint64_t v) {
  if (!logging && !on_access) return;
  Access access{k, a, static_cast<uint8_t>(w), v};
  if (logging) log_.push_back(access);
  if (on_access) on_access(access);
}

uint64_t HwBus::MmioRead(uint64_t address, unsigned width) {
  MmioDevice* d = FindMmio(address);
  uint64_t v = (d != nullptr ? d->MmioRead(address, width) : ~0ULL) & Mask(width);
  Record(AccessKind::MmioRead, address, width, v);
  return v;
}
void HwBus::MmioWrite(uint64_t address, unsigned width, uint64_t value) {
  value &= Mask(width);
  Record(AccessKind::MmioWrite, address, width, value);
  if (MmioDevice* d = FindMmio(address)) d->MmioWrite(address, width, value);
}
uint32_t HwBus::IoRead(uint16_t port, unsigned width) {
  IoDevice* d = FindIo(port);
  uint32_t v = static_cast<uint32_t>((d != nullptr ? d->IoRead(port, width) : 0xFFFFFFFFu) & Mask(width));
  Record(AccessKind::IoRead, port, width, v);
  return v;
}
void HwBus::IoWrite(uint16_t port, unsigned width, uint32_t value) {
  value = static_cast<uint32_t>(value & Mask(width));
  Record(AccessKind::IoWrite, port, width, value);
  if (IoDevice* d = FindIo(port)) d->IoWrite(port, width, value);
}

std::vector<Access> HwBus::LogIn(uint64_t base, uint64_t size) const {
  std::vector<Access> out;
  for (const Access& a : log_)
    if (a.address >= base && a.address - base < size) out.push_back(a);
  return out;
}

uint32_t PmTimer::Counter() const {
  unsigned __int128 ticks = static_cast<unsigned __int128>(clock_->Nanoseconds()) * kHz / 1000000000u;
  return (static_cast<uint32_t>(ticks) + offset_) & 0xFFFFFF;
}
void PmTimer::SetCounter(uint32_t value) {
  offset_ = 0;
  offset_ = (value - Counter()) & 0xFFFFFF;
}
uint32_t PmTimer::IoRead(uint16_t port, unsigned width) {
  ++reads;
  bool polled = ns_per_polled_read != 0 && last_read_ns_ == clock_->Nanoseconds();
  clock_->Advance(polled ? ns_per_polled_read : ns_per_read);
  last_read_ns_ = clock_->Nanoseconds();
  return Counter();
}

}  // namespace tb
