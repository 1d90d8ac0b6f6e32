/*
 * Gives each PCI function 4 KiB of stored bytes with write masks, and routes window accesses to
 * the right function. Bus 0 is a direct table lookup; other buses are found by walking down from
 * the roots, using the bus numbers held in each bridge's own bytes. Accesses arrive through
 * virtual read and write methods, so a derived device can react around the stored bytes.
 */
#include "testbed/hw/pci.h"

namespace tb {

PciFunction::PciFunction(uint16_t vendor, uint16_t device, uint32_t class_code, bool bridge) : bridge_(bridge) {
  Set(0x00, 2, vendor);
  Set(0x02, 2, device);
  Set(0x08, 4, class_code << 8);
  cfg_[0x0E] = bridge ? 0x01 : 0x00;
  SetWriteMask(0x04, 2, 0xFF);                // command
  SetWriteMask(0x0C, 4, 0xFF);                // cache line, latency, BIST
  SetWriteMask(0x10, bridge ? 8 : 24, 0xFF);  // BARs
  if (bridge) {
    SetWriteMask(0x18, 3, 0xFF);  // primary, secondary, subordinate bus
    SetWriteMask(0x1B, 0x40 - 0x1B, 0xFF);
  } else {
    SetWriteMask(0x3C, 1, 0xFF);
  }
}

uint32_t PciFunction::Get(uint16_t off, unsigned width) const {
  uint32_t v = 0;
  for (unsigned i = 0; i < width && off + i < 4096; ++i) v |= uint32_t{cfg_[off + i]} << (8 * i);
  return v;
}
void PciFunction::Set(uint16_t off, unsigned width, uint32_t value) {
  for (unsigned i = 0; i < width && off + i < 4096; ++i) cfg_[off + i] = static_cast<uint8_t>(value >> (8 * i));
}
void PciFunction::SetWriteMask(uint16_t off, unsigned len, uint8_t mask) {
  for (unsigned i = 0; i < len && off + i < 4096; ++i) wmask_[off + i] = mask;
}

uint32_t PciFunction::ConfigRead(uint16_t offset, unsigned width) {
  ++reads;
  return Get(offset, width);
}
void PciFunction::ConfigWrite(uint16_t offset, unsigned width, uint32_t value) {
  ++writes;
  // Logs the value before masks are applied. A dword write at offset 2 carries this register in
  // its upper half, so it is shifted right by 8 * (4 - 2) = 16.
  if (offset <= 0x04 && offset + width > 0x04)
    command_writes.push_back(static_cast<uint16_t>(value >> (8 * (4 - offset))));
  for (unsigned i = 0; i < width && offset + i < 4096; ++i) {
    uint8_t m = wmask_[offset + i];
    uint8_t b = static_cast<uint8_t>(value >> (8 * i));
    cfg_[offset + i] = static_cast<uint8_t>((cfg_[offset + i] & ~m) | (b & m));
  }
}

// Capabilities are chained in call order, each at a dword boundary. Offsets are one byte wide, so
// the list has to fit in the first 256 bytes. With the 0x3A-byte PCI Express body at 0x40, the
// next one starts at 0x7C.
uint8_t PciFunction::AddCapability(uint8_t id, const std::vector<uint8_t>& body) {
  uint8_t at = next_cap_;
  cfg_[at] = id;
  cfg_[at + 1] = 0;
  for (size_t i = 0; i < body.size(); ++i) cfg_[at + 2 + i] = body[i];
  if (last_cap_ == 0) {
    cfg_[0x34] = at;
    cfg_[0x06] |= 0x10;  // status: capabilities list
  } else {
    cfg_[last_cap_ + 1] = at;
  }
  last_cap_ = at;
  next_cap_ = static_cast<uint8_t>((at + 2 + body.size() + 3) & ~3u);
  return at;
}

uint8_t PciFunction::AddPcieCapability(uint8_t port_type) {
  std::vector<uint8_t> body(0x3A, 0);
  body[0] = static_cast<uint8_t>(0x02 | (port_type << 4));  // version 2, port type in bits 7:4
  return AddCapability(0x10, body);
}

PciFunction* PciFunction::Child(uint8_t dev, uint8_t fn) const {
  auto it = children_.find(Key(dev, fn));
  return it == children_.end() ? nullptr : it->second;
}

// Buses beyond the secondary one belong to bridges further down: with secondary 1 and subordinate
// 3, bus 1 is looked up here, bus 2 below the children and bus 4 nowhere. The depth limit ends the
// recursion if bridges are attached in a loop.
PciFunction* PciExpress::FindBelow(const PciFunction* bridge, uint8_t bus, uint8_t dev, uint8_t fn, int depth) const {
  if (depth > 32 || !bridge->present || !bridge->IsBridge()) return nullptr;
  uint8_t sec = bridge->SecondaryBus(), sub = bridge->SubordinateBus();
  if (sec == 0) return nullptr;  // an unprogrammed bridge forwards nothing
  if (bus == sec) return bridge->Child(dev, fn);
  if (bus < sec || bus > sub) return nullptr;
  for (const auto& [key, child] : bridge->Children())
    if (PciFunction* f = FindBelow(child, bus, dev, fn, depth + 1)) return f;
  return nullptr;
}

PciFunction* PciExpress::Find(uint8_t bus, uint8_t dev, uint8_t fn) const {
  if (bus == 0) return bus0_[PciFunction::Key(dev, fn)];
  for (const auto& [key, root] : roots_)
    if (PciFunction* f = FindBelow(root, bus, dev, fn, 0)) return f;
  return nullptr;
}

uint64_t PciExpress::MmioRead(uint64_t address, unsigned width) {
  uint64_t off = address - kBase;
  // Bits 27:20 select the bus, 19:15 the device and 14:12 the function, so offset 0xF9000 is
  // 0:31.1.
  PciFunction* f = Find(static_cast<uint8_t>(off >> 20), (off >> 15) & 31, (off >> 12) & 7);
  // Find can return a function that is marked absent, so presence is tested separately.
  if (f == nullptr || !f->present) return ~0ULL;
  return f->ConfigRead(off & 0xFFF, width);
}

void PciExpress::MmioWrite(uint64_t address, unsigned width, uint64_t value) {
  uint64_t off = address - kBase;
  PciFunction* f = Find(static_cast<uint8_t>(off >> 20), (off >> 15) & 31, (off >> 12) & 7);
  if (f == nullptr || !f->present) return;
  f->ConfigWrite(off & 0xFFF, width, static_cast<uint32_t>(value));
}

}  // namespace tb
