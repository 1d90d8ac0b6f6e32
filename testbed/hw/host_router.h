// Host-router hardware: the controller with its configuration-space security
// mailbox, and the root port it sits behind (including the processor root
// port's link-enable registers). Attach the controller to the root port at
// device 0, function 0; it answers only once the root port forwards its bus.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "testbed/hw/hw_bus.h"
#include "testbed/hw/pci.h"

namespace tb {

class HostRouterController : public PciFunction {
 public:
  static constexpr uint16_t kStatus = 0x548;
  static constexpr uint16_t kCommand = 0x54C;

  explicit HostRouterController(VirtualClock* clock, uint16_t device_id = 0x15EA, uint16_t vendor = 0x8086);

  // Force power. Without a power source the controller follows SetPowered;
  // with one (for example a GPIO pad's output) it samples it at each access,
  // so the settle time then counts from the first access that finds power on.
  // Configuration space answers settle_ns after power came on, and reads all
  // ones before that or while power is off.
  std::function<bool()> power;
  void SetPowered(bool on);
  uint64_t settle_ns = 0;
  bool Answering();

  // Security level behind the mailbox.
  uint8_t level = 0;
  // Time from a command to its done bit (set, or clear after the 0 write).
  uint64_t answer_delay_ns = 0;
  bool answers = true;             // false: the done bit never sets
  bool accepts_writes = true;      // false: a write command leaves the level alone
  bool vanish_on_command = false;  // true: the function reads all ones after a command
  std::vector<uint32_t> commands;  // every value written to the command register
  uint32_t status_reads = 0;

  uint32_t ConfigRead(uint16_t offset, unsigned width) override;
  void ConfigWrite(uint16_t offset, unsigned width, uint32_t value) override;

 private:
  uint32_t Status();
  VirtualClock* clock_;
  bool powered_ = false;
  bool seen_on_ = false;
  uint64_t on_since_ = 0;
  uint32_t status_ = 0;
  uint32_t pending_ = 0;
  uint64_t pending_at_ = 0;
  bool has_pending_ = false;
};

// A PCIe root port (a bridge with a root-port PCI Express capability). The
// processor root port's registers: bit 4 of 0xB0 asks for the link-enable
// sequence; 0xC20, 0xC38 and 0xB0 are plain read/write bytes; setting bit 1 of
// 0x508 starts link training, and bit 1 of 0x11A reads as set for
// link_busy_reads further reads of 0x11A after that.
class RouterRootPort : public PciFunction {
 public:
  explicit RouterRootPort(uint16_t device_id = 0xA110, bool processor = false);
  uint32_t link_busy_reads = 0;
  uint32_t ConfigRead(uint16_t offset, unsigned width) override;
  void ConfigWrite(uint16_t offset, unsigned width, uint32_t value) override;

 private:
  bool training_ = false;
  uint32_t busy_left_ = 0;
};

}  // namespace tb
