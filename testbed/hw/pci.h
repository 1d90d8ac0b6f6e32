// PCI Express configuration space: the ECAM window (HwBus::kPciExpressWindow) and the
// functions behind it. Bridges route by the bus numbers software programs into
// them, so a driver that assigns a temporary secondary bus finds the device
// there, as on real hardware.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <vector>

#include "testbed/hw/hw_bus.h"

namespace tb {

class PciFunction {
 public:
  // ClassCode is the 24-bit base/sub/interface value at offset 0x09.
  PciFunction(uint16_t vendor, uint16_t device, uint32_t class_code, bool bridge = false);
  virtual ~PciFunction() = default;

  // Accesses inside the function's 4 KiB, width 1, 2 or 4 (unaligned ones are
  // split into bytes). Writes obey the per-byte write masks.
  virtual uint32_t ConfigRead(uint16_t offset, unsigned width);
  virtual void ConfigWrite(uint16_t offset, unsigned width, uint32_t value);

  // Backing bytes and masks, for models and tests.
  uint8_t Byte(uint16_t off) const { return cfg_[off]; }
  uint32_t Get(uint16_t off, unsigned width) const;
  void Set(uint16_t off, unsigned width, uint32_t value);  // ignores masks
  void SetWriteMask(uint16_t off, unsigned len, uint8_t mask);

  // Appends a standard capability (id, next pointer, then Body) to the list
  // at 0x34 and returns its offset.
  uint8_t AddCapability(uint8_t id, const std::vector<uint8_t>& body);
  // PCI Express capability (id 0x10) with the given device/port type.
  uint8_t AddPcieCapability(uint8_t port_type);

  bool IsBridge() const { return bridge_; }
  uint8_t SecondaryBus() const { return cfg_[0x19]; }
  uint8_t SubordinateBus() const { return cfg_[0x1A]; }

  // Functions behind a bridge, keyed by device and function; not owned.
  void Attach(uint8_t dev, uint8_t fn, PciFunction* child) { children_[Key(dev, fn)] = child; }
  PciFunction* Child(uint8_t dev, uint8_t fn) const;
  const std::map<uint16_t, PciFunction*>& Children() const { return children_; }

  // A function that is absent reads all ones and ignores writes.
  bool present = true;
  uint64_t reads = 0, writes = 0;
  // Every value written to the Command register (offset 0x04), in order.
  std::vector<uint16_t> command_writes;

  static uint16_t Key(uint8_t dev, uint8_t fn) { return static_cast<uint16_t>((dev << 3) | fn); }

 protected:
  std::array<uint8_t, 4096> cfg_{};
  std::array<uint8_t, 4096> wmask_{};
  bool bridge_;
  uint8_t last_cap_ = 0;
  uint8_t next_cap_ = 0x40;
  std::map<uint16_t, PciFunction*> children_;
};

class PciExpress : public MmioDevice {
 public:
  static constexpr uint64_t kBase = HwBus::kPciExpressWindow;
  static constexpr uint64_t kSize = HwBus::kPciExpressWindowSize;
  static uint64_t Address(uint8_t bus, uint8_t dev, uint8_t fn, uint16_t reg) {
    return kBase + (uint64_t{bus} << 20) + (uint64_t{dev} << 15) + (uint64_t{fn} << 12) + reg;
  }

  // Functions on bus 0; not owned.
  void AttachRoot(uint8_t dev, uint8_t fn, PciFunction* f) {
    roots_[PciFunction::Key(dev, fn)] = f;
    bus0_[PciFunction::Key(dev, fn)] = f;
  }
  void DetachRoot(uint8_t dev, uint8_t fn) {
    roots_.erase(PciFunction::Key(dev, fn));
    bus0_[PciFunction::Key(dev, fn)] = nullptr;
  }
  // The function that answers at bus/dev/fn with the bridges' current bus numbers.
  PciFunction* Find(uint8_t bus, uint8_t dev, uint8_t fn) const;

  uint64_t MmioRead(uint64_t address, unsigned width) override;
  void MmioWrite(uint64_t address, unsigned width, uint64_t value) override;

 private:
  PciFunction* FindBelow(const PciFunction* bridge, uint8_t bus, uint8_t dev, uint8_t fn, int depth) const;
  std::map<uint16_t, PciFunction*> roots_;
  // The same functions indexed directly: bounded polls of a bus-0 register
  // run to hundreds of millions of reads.
  std::array<PciFunction*, 256> bus0_{};
};

}  // namespace tb
