// The simulated platform's hardware bus: routes the drivers' MMIO and port
// accesses to device models and keeps an ordered log of every access.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

namespace tb {

enum class AccessKind : uint8_t { MmioRead, MmioWrite, IoRead, IoWrite };

struct Access {
  AccessKind kind;
  uint64_t address;  // MMIO address or I/O port
  uint8_t width;     // bytes: 1, 2 or 4
  uint64_t value;    // value read or written
  bool operator==(const Access&) const = default;
};

// A model of registers in the MMIO space. Address is absolute.
class MmioDevice {
 public:
  virtual ~MmioDevice() = default;
  virtual uint64_t MmioRead(uint64_t address, unsigned width) = 0;
  virtual void MmioWrite(uint64_t address, unsigned width, uint64_t value) = 0;
};

// A model of I/O ports. Port is absolute.
class IoDevice {
 public:
  virtual ~IoDevice() = default;
  virtual uint32_t IoRead(uint16_t port, unsigned width) = 0;
  virtual void IoWrite(uint16_t port, unsigned width, uint32_t value) = 0;
};

class HwBus {
 public:
  // Devices are not owned; they must outlive their mapping. A later mapping
  // over the same range wins.
  void MapMmio(uint64_t base, uint64_t size, MmioDevice* dev);
  void MapIo(uint16_t port, uint16_t count, IoDevice* dev);
  void UnmapMmio(MmioDevice* dev);

  // Unclaimed reads float high (all ones); unclaimed writes are dropped.
  uint64_t MmioRead(uint64_t address, unsigned width);
  void MmioWrite(uint64_t address, unsigned width, uint64_t value);
  uint32_t IoRead(uint16_t port, unsigned width);
  void IoWrite(uint16_t port, unsigned width, uint32_t value);

  // True when a device model claims this MMIO address.
  bool ClaimsMmio(uint64_t address) const;
  // True inside the platform's hardware windows (PCI Express configuration
  // and chipset private configuration) or where a model claims the address:
  // never plain memory, in the host build and under the image runner alike.
  bool IsHardware(uint64_t address) const;
  static constexpr uint64_t kPciExpressWindow = 0xE0000000, kPciExpressWindowSize = 0x10000000;
  static constexpr uint64_t kChipsetWindow = 0xFD000000, kChipsetWindowSize = 0x01000000;

  const std::vector<Access>& Log() const { return log_; }
  void ClearLog() { log_.clear(); }
  // Accesses of one kind inside [base, base+size).
  std::vector<Access> LogIn(uint64_t base, uint64_t size) const;

  // Called for each access after it is logged (for traces).
  std::function<void(const Access&)> on_access;

  // Off for a wait of millions of accesses (a bounded poll that runs out),
  // which would otherwise fill memory with the log.
  bool logging = true;

  // RFLAGS.IF as the drivers see it.
  bool interrupts_enabled = true;

 private:
  struct MmioMap {
    uint64_t base, size;
    MmioDevice* dev;
  };
  struct IoMap {
    uint16_t port, count;
    IoDevice* dev;
  };
  MmioDevice* FindMmio(uint64_t address) const;
  IoDevice* FindIo(uint16_t port) const;
  void Record(AccessKind k, uint64_t a, unsigned w, uint64_t v);

  std::vector<MmioMap> mmio_;
  std::vector<IoMap> io_;
  std::vector<Access> log_;
};

// Virtual time. Stall advances it; so does each port read (an I/O read takes
// about one PM-timer tick on real hardware), which lets busy waits end.
class VirtualClock {
 public:
  uint64_t Nanoseconds() const { return ns_; }
  void Advance(uint64_t ns) { ns_ += ns; }
  void Set(uint64_t ns) { ns_ = ns; }

 private:
  uint64_t ns_ = 0;
};

// ACPI PM timer: 24-bit up-counter at 3.579545 MHz on port 0x1808.
class PmTimer : public IoDevice {
 public:
  static constexpr uint16_t kPort = 0x1808;
  static constexpr uint64_t kHz = 3579545;
  explicit PmTimer(VirtualClock* clock) : clock_(clock) {}
  uint32_t Counter() const;
  // Offsets the counter so that it reads Value now (for wrap-around cases).
  void SetCounter(uint32_t value);
  uint32_t IoRead(uint16_t port, unsigned width) override;
  void IoWrite(uint16_t port, unsigned width, uint32_t value) override {}
  uint64_t ns_per_read = 280;  // virtual time one port read costs
  // Virtual time a read costs that follows another read of the timer with no
  // time passing between (a busy wait polling it); 0: ns_per_read. A wait
  // then ends up to one such step past its target, with fewer reads.
  uint64_t ns_per_polled_read = 0;
  uint64_t reads = 0;

 private:
  VirtualClock* clock_;
  uint32_t offset_ = 0;
  std::optional<uint64_t> last_read_ns_;  // the clock right after the last read
};

// Port 0x80 POST-code recorder.
class Port80 : public IoDevice {
 public:
  static constexpr uint16_t kPort = 0x80;
  uint32_t IoRead(uint16_t port, unsigned width) override { return 0xFFFFFFFF; }
  void IoWrite(uint16_t port, unsigned width, uint32_t value) override { codes.push_back(value); }
  std::vector<uint32_t> codes;
};

}  // namespace tb
