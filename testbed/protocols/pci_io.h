// PCI functions as the PCI bus driver publishes them: a handle with the
// function's device path and EFI_PCI_IO_PROTOCOL, whose Attributes keeps the
// current and supported attribute sets and GetLocation reports the address.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "testbed/core/testbed.h"
#include "uefi/protocols/pci_io.h"

namespace tb {

class PciIoDevices {
 public:
  PciIoDevices();
  ~PciIoDevices();
  PciIoDevices(const PciIoDevices&) = delete;
  PciIoDevices& operator=(const PciIoDevices&) = delete;
  struct Options {
    std::vector<uint8_t> path;  // device path bytes with the end node
    uint16_t segment = 0;
    uint8_t bus = 0, device = 0, function = 0;
    uint64_t attributes = 0;
    uint64_t supported = ~0ULL;
    bool attributes_fail = false;  // every Attributes call answers EFI_DEVICE_ERROR
  };
  EFI_HANDLE Add(const Options& options);
  uint64_t Attributes(EFI_HANDLE device) const;

 private:
  struct Device;
  std::vector<std::unique_ptr<Device>> devices_;
};

}  // namespace tb
