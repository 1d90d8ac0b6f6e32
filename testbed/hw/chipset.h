// The chipset as the drivers reach it: the bridge at 0:31.0 whose Device ID
// names the series, the sideband bridge at 0:31.1 with its message registers,
// and the private configuration window (HwBus::kChipsetWindow) holding the GPIO
// communities and the root-port controllers' function-number registers.
// Pad lock registers ignore window writes: only a sideband message changes them.
// A pad's output lock holds its output level (bit 0 of configuration dword 0)
// and its configuration lock the rest of that dword.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <vector>

#include "testbed/hw/chipset_tables.h"
#include "testbed/hw/hw_bus.h"
#include "testbed/hw/pci.h"

namespace tb {

class PrivateConfig : public MmioDevice {
 public:
  static constexpr uint64_t kBase = HwBus::kChipsetWindow;
  static constexpr uint64_t kSize = HwBus::kChipsetWindowSize;
  static uint64_t Address(uint8_t port, uint16_t offset) { return kBase | (uint64_t{port} << 16) | offset; }

  // Series 1, 2 or 0xFF; the unknown series carries the series-1 layout.
  explicit PrivateConfig(uint8_t series);

  uint64_t MmioRead(uint64_t address, unsigned width) override;
  void MmioWrite(uint64_t address, unsigned width, uint64_t value) override;

  // Backing dwords, bypassing every protection (for tests and the sideband).
  uint32_t Reg(uint8_t port, uint16_t offset) const;
  void SetReg(uint8_t port, uint16_t offset, uint32_t value);
  bool IsLockRegister(uint8_t port, uint16_t offset) const;
  // A sideband register write, which lock registers accept.
  void SidebandWrite(uint8_t port, uint32_t offset, uint32_t value);
  uint64_t refused_lock_writes = 0;  // window writes a lock register dropped
  uint64_t held_pad_writes = 0;      // window writes whose change a pad lock held back

  // GPIO pads by group index and pad number of the series' table.
  const GpioGroupLayout& Group(uint32_t group) const { return table_[group]; }
  uint32_t GroupCount() const { return count_; }
  void SetOwnership(uint32_t group, uint32_t pad, uint32_t owner);
  void SetConfigLock(uint32_t group, uint32_t pad, bool locked);
  void SetOutputLock(uint32_t group, uint32_t pad, bool locked);
  bool ConfigLocked(uint32_t group, uint32_t pad) const;
  bool OutputLocked(uint32_t group, uint32_t pad) const;
  uint16_t PadConfigOffset(uint32_t group, uint32_t pad) const;
  uint32_t PadConfig(uint32_t group, uint32_t pad) const;
  void SetPadConfig(uint32_t group, uint32_t pad, uint32_t dw0);
  // Bit 0 of configuration dword 0: the level the pad drives.
  bool OutputLevel(uint32_t group, uint32_t pad) const { return (PadConfig(group, pad) & 1) != 0; }

  // Function numbers of one root-port controller's four ports (offset 0).
  void SetRootPortFunctions(uint32_t controller, std::array<uint8_t, 4> functions);

 private:
  static uint32_t Key(uint8_t port, uint16_t offset) { return (uint32_t{port} << 16) | (offset & ~3u); }
  void SetLockBit(uint16_t GpioGroupLayout::*reg, uint32_t group, uint32_t pad, bool on);
  bool LockBit(uint16_t GpioGroupLayout::*reg, uint32_t group, uint32_t pad) const;
  // The bits of the dword at (port, offset) that pad locks hold, or 0.
  uint32_t LockedBits(uint8_t port, uint16_t offset) const;

  std::map<uint32_t, uint32_t> regs_;
  const GpioGroupLayout* table_;
  uint32_t count_;
};

// The sideband bridge: a message is started by setting bit 0 of 0xD8 and is
// carried out when the busy bit clears, after busy_polls more status reads.
class SidebandBridge : public PciFunction {
 public:
  explicit SidebandBridge(PrivateConfig* window);

  uint32_t ConfigRead(uint16_t offset, unsigned width) override;
  void ConfigWrite(uint16_t offset, unsigned width, uint32_t value) override;

  struct Message {
    uint8_t port;
    uint32_t offset;  // 0xDC << 16 | low half of 0xD0
    uint32_t data;
    uint8_t opcode;
    uint16_t routing;
    bool operator==(const Message&) const = default;
  };
  std::vector<Message> messages;  // every message started, in order

  uint32_t busy_polls = 0;        // status reads that still show busy after a start
  bool never_clears = false;      // a hung bridge: busy stays set once set
  uint8_t response = 0;           // bits 2:1 of 0xD8 on completion; non-zero refuses the write
  std::deque<uint8_t> responses;  // those of the next messages, in order, before `response`
  uint64_t status_reads = 0;
  // Makes the bridge busy now, as if an earlier agent's message were running.
  void SetBusy(uint32_t polls);

  static constexpr uint8_t kOpcodeLockWrite = 0x13;
  static constexpr uint16_t kRouting = 0xF000;

 private:
  void Complete();
  PrivateConfig* window_;
  bool busy_ = false;
  bool pending_ = false;  // a started message not yet carried out
  uint32_t busy_left_ = 0;
};

class Chipset {
 public:
  // Device IDs that identify each series; any other reads as an unknown chipset.
  static uint16_t DeviceIdFor(uint8_t series);

  // Attaches 0:31.0 and 0:31.1 and maps the window on the bed's bus.
  Chipset(HwBus& bus, PciExpress& pci, uint8_t series);
  ~Chipset();
  Chipset(const Chipset&) = delete;
  Chipset& operator=(const Chipset&) = delete;

  PciFunction& Bridge() { return bridge_; }
  SidebandBridge& Sideband() { return sideband_; }
  PrivateConfig& Window() { return window_; }

  // Pad identifiers (chip id in bits 31:24): group index and pad number.
  static uint32_t GroupOf(uint32_t pad) { return (pad >> 16) & 0xFF; }
  static uint32_t NumberOf(uint32_t pad) { return pad & 0xFFFF; }
  bool Level(uint32_t pad) const { return window_.OutputLevel(GroupOf(pad), NumberOf(pad)); }

 private:
  HwBus& bus_;
  PciExpress& pci_;
  PrivateConfig window_;
  PciFunction bridge_;
  SidebandBridge sideband_;
};

}  // namespace tb
