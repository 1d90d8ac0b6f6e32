#include "testbed/hw/chipset.h"

namespace tb {

namespace {
constexpr uint16_t kVendor = 0x1234;
}

PrivateConfig::PrivateConfig(uint8_t series) {
  ChipsetSeriesLayout layout = LayoutOf(series);
  // Only the pointer and the count outlive the local layout, so the group array has to last as
  // long as this object.
  table_ = layout.groups;
  count_ = layout.group_count;
  // Root ports answer at functions 0-3 of their controller's device until moved.
  for (uint32_t c = 0; c < 6; ++c) SetRootPortFunctions(c, {0, 1, 2, 3});
}

uint32_t PrivateConfig::Reg(uint8_t port, uint16_t offset) const {
  auto it = regs_.find(Key(port, offset));
  return it == regs_.end() ? 0 : it->second;
}
void PrivateConfig::SetReg(uint8_t port, uint16_t offset, uint32_t value) { regs_[Key(port, offset)] = value; }

bool PrivateConfig::IsLockRegister(uint8_t port, uint16_t offset) const {
  offset &= ~3u;
  for (uint32_t g = 0; g < count_; ++g) {
    const GpioGroupLayout& e = table_[g];
    if (e.port != port) continue;
    // There is one lock dword per 32 pads, spaced 8 bytes apart. With 33 pads, (33 - 1) >> 5 is 1,
    // so k takes 0 and 1; with 32 pads it takes 0 alone.
    for (uint32_t k = 0; k <= (e.pads - 1u) >> 5; ++k)
      if (offset == e.config_lock + 8 * k || offset == e.output_lock + 8 * k) return true;
  }
  return false;
}

// Turns a register offset back into a pad. Each pad has 16 bytes of configuration and the locks
// cover the first dword, so offsets 4, 8 and 12 within a pad yield 0.
uint32_t PrivateConfig::LockedBits(uint8_t port, uint16_t offset) const {
  offset &= ~3u;
  for (uint32_t g = 0; g < count_; ++g) {
    const GpioGroupLayout& e = table_[g];
    if (e.port != port || offset < e.pad_config || (offset - e.pad_config) % 16 != 0) continue;
    uint32_t pad = (offset - e.pad_config) / 16u;
    if (pad >= e.pads) continue;
    return (OutputLocked(g, pad) ? 1u : 0u) | (ConfigLocked(g, pad) ? ~1u : 0u);
  }
  return 0;
}

uint64_t PrivateConfig::MmioRead(uint64_t address, unsigned width) {
  uint8_t port = static_cast<uint8_t>(address >> 16);
  uint16_t off = static_cast<uint16_t>(address);
  uint64_t v = 0;
  // Going byte by byte lets an access straddle dwords: a 2-byte read at offset 3 joins bits 31:24
  // of one with bits 7:0 of the next.
  for (unsigned i = 0; i < width; ++i) {
    uint16_t o = static_cast<uint16_t>(off + i);
    v |= uint64_t{(Reg(port, o) >> (8 * (o & 3))) & 0xFF} << (8 * i);
  }
  return v;
}

void PrivateConfig::MmioWrite(uint64_t address, unsigned width, uint64_t value) {
  uint8_t port = static_cast<uint8_t>(address >> 16);
  uint16_t off = static_cast<uint16_t>(address);
  if (IsLockRegister(port, off)) {
    ++refused_lock_writes;
    return;
  }
  for (unsigned i = 0; i < width; ++i) {
    uint16_t o = static_cast<uint16_t>(off + i);
    unsigned sh = 8 * (o & 3);
    // Locks work per bit: held bits keep their old value and the rest of the byte is stored. With
    // only the output lock set and the dword at 0, writing byte 0x03 stores 0x02 and counts as
    // held.
    uint32_t held = LockedBits(port, o) & (0xFFu << sh);
    uint32_t now = Reg(port, o);
    uint32_t want = (now & ~(0xFFu << sh)) | (static_cast<uint32_t>((value >> (8 * i)) & 0xFF) << sh);
    if (((want ^ now) & held) != 0) ++held_pad_writes;
    SetReg(port, o, (want & ~held) | (now & held));
  }
}

void PrivateConfig::SidebandWrite(uint8_t port, uint32_t offset, uint32_t value) {
  SetReg(port, static_cast<uint16_t>(offset), value);
}

void PrivateConfig::SetOwnership(uint32_t group, uint32_t pad, uint32_t owner) {
  const GpioGroupLayout& e = table_[group];
  // Ownership takes 4 bits per pad, eight pads to a dword: pad 10 is at own + 4, bits 11:8.
  uint16_t off = static_cast<uint16_t>(e.own + (pad >> 3) * 4);
  unsigned sh = (pad & 7) * 4;
  SetReg(e.port, off, (Reg(e.port, off) & ~(0xFu << sh)) | ((owner & 0xF) << sh));
}

// The member pointer picks the lock bank, so both kinds of lock share this arithmetic with
// LockBit: pad 40 is bit 8 of the dword at bank + 8.
void PrivateConfig::SetLockBit(uint16_t GpioGroupLayout::*reg, uint32_t group, uint32_t pad, bool on) {
  const GpioGroupLayout& e = table_[group];
  uint16_t off = static_cast<uint16_t>(e.*reg + (pad >> 5) * 8);
  uint32_t bit = 1u << (pad & 31);
  SetReg(e.port, off, on ? (Reg(e.port, off) | bit) : (Reg(e.port, off) & ~bit));
}
bool PrivateConfig::LockBit(uint16_t GpioGroupLayout::*reg, uint32_t group, uint32_t pad) const {
  const GpioGroupLayout& e = table_[group];
  return ((Reg(e.port, static_cast<uint16_t>(e.*reg + (pad >> 5) * 8)) >> (pad & 31)) & 1) != 0;
}
void PrivateConfig::SetConfigLock(uint32_t g, uint32_t p, bool on) {
  SetLockBit(&GpioGroupLayout::config_lock, g, p, on);
}
void PrivateConfig::SetOutputLock(uint32_t g, uint32_t p, bool on) {
  SetLockBit(&GpioGroupLayout::output_lock, g, p, on);
}
bool PrivateConfig::ConfigLocked(uint32_t g, uint32_t p) const { return LockBit(&GpioGroupLayout::config_lock, g, p); }
bool PrivateConfig::OutputLocked(uint32_t g, uint32_t p) const { return LockBit(&GpioGroupLayout::output_lock, g, p); }

uint16_t PrivateConfig::PadConfigOffset(uint32_t group, uint32_t pad) const {
  return static_cast<uint16_t>(table_[group].pad_config + pad * 16);
}
uint32_t PrivateConfig::PadConfig(uint32_t group, uint32_t pad) const {
  return Reg(table_[group].port, PadConfigOffset(group, pad));
}
void PrivateConfig::SetPadConfig(uint32_t group, uint32_t pad, uint32_t dw0) {
  SetReg(table_[group].port, PadConfigOffset(group, pad), dw0);
}

void PrivateConfig::SetRootPortFunctions(uint32_t controller, std::array<uint8_t, 4> functions) {
  uint32_t v = 0;
  for (unsigned k = 0; k < 4; ++k) v |= uint32_t{functions[k] & 7u} << (4 * k);
  SetReg(kRootPortControllersLayout[controller].port, 0, v);
}

SidebandBridge::SidebandBridge(PrivateConfig* window) : PciFunction(kVendor, 0x0001, 0x058000), window_(window) {
  SetWriteMask(0xD0, 0x10, 0xFF);
}

void SidebandBridge::SetBusy(uint32_t polls) {
  busy_ = true;
  busy_left_ = polls;
  Set(0xD8, 1, Byte(0xD8) | 1);
}

// Ends the busy period and settles a waiting message, which is the last entry in messages because
// ConfigWrite starts nothing while busy_ is set. A busy period begun by SetBusy alone consumes no
// queued response and reports result 0.
void SidebandBridge::Complete() {
  busy_ = false;
  uint8_t status = Byte(0xD8) & ~0x07;
  if (pending_) {
    pending_ = false;
    const Message& m = messages.back();
    uint8_t result = response & 3;
    if (!responses.empty()) {
      result = responses.front() & 3;
      responses.pop_front();
    }
    if (result == 0 && (m.opcode != kOpcodeLockWrite || m.routing != kRouting)) result = 1;
    if (result == 0) window_->SidebandWrite(m.port, m.offset, m.data);
    status |= static_cast<uint8_t>(result << 1);
  }
  Set(0xD8, 1, status);
}

uint32_t SidebandBridge::ConfigRead(uint16_t offset, unsigned width) {
  if (offset <= 0xD8 && offset + width > 0xD8) {
    ++status_reads;
    if (busy_ && !never_clears) {
      // The count is checked before the read returns: with busy_left_ at 2, two reads show busy,
      // and the third completes the message and already returns its result.
      if (busy_left_ == 0) {
        Complete();
      } else {
        --busy_left_;
      }
    }
  }
  return PciFunction::ConfigRead(offset, width);
}

void SidebandBridge::ConfigWrite(uint16_t offset, unsigned width, uint32_t value) {
  if (!(offset <= 0xD8 && offset + width > 0xD8)) {
    PciFunction::ConfigWrite(offset, width, value);
    return;
  }
  // Bits 2:1 report the last response and bit 0 is the busy flag: software
  // cannot clear either, and setting bit 0 starts a message.
  uint8_t hw = Byte(0xD8) & 0x07;
  PciFunction::ConfigWrite(offset, width, value);
  uint8_t written = Byte(0xD8);
  bool start = (written & 1) != 0 && !busy_;
  Set(0xD8, 1, static_cast<uint8_t>((written & ~0x07) | (hw & 0x06) | (busy_ ? 1 : 0)));
  if (!start) return;
  // Operands are read back after the write, so one dword can supply them along with the start bit:
  // 0xF0001301 at 0xD8 gives opcode 0x13 and routing 0xF000.
  uint32_t addr = Get(0xD0, 4);
  messages.push_back({static_cast<uint8_t>(addr >> 24), (Get(0xDC, 4) << 16) | (addr & 0xFFFF), Get(0xD4, 4),
                      Byte(0xD9), static_cast<uint16_t>(Get(0xDA, 2))});
  pending_ = true;
  SetBusy(busy_polls);
}

uint16_t Chipset::DeviceIdFor(uint8_t series) {
  if (series == kChipsetSeries2) return 0x0284;
  if (series == kChipsetSeries1) return 0x0687;
  return 0x3E10;
}

Chipset::Chipset(HwBus& bus, PciExpress& pci, uint8_t series)
    : bus_(bus), pci_(pci), window_(series), bridge_(kVendor, DeviceIdFor(series), 0x060100), sideband_(&window_) {
  pci_.AttachRoot(31, 0, &bridge_);
  pci_.AttachRoot(31, 1, &sideband_);
  bus_.MapMmio(PrivateConfig::kBase, PrivateConfig::kSize, &window_);
}

Chipset::~Chipset() {
  bus_.UnmapMmio(&window_);
  pci_.DetachRoot(31, 0);
  pci_.DetachRoot(31, 1);
}

}  // namespace tb
