// The map from chipset root-port numbers to their PCI device and function on
// bus 0, read from the chipset's root-port controllers, and the processor's
// root ports beside them.
#pragma once

#include "lib/pci/pci.h"
#include "uefi/base.h"

struct ROOT_PORT_CONTROLLER_ENTRY {
  UINT8 Device;
  UINT8 PortId;
  UINT8 FirstIndex;
};
static_assert(sizeof(ROOT_PORT_CONTROLLER_ENTRY) == 3);

// Chipset root ports come in controllers of four; series 2 has the first four rows.
inline constexpr ROOT_PORT_CONTROLLER_ENTRY kRootPortControllers[6] = {
    {0x1C, 0x80, 0}, {0x1C, 0x81, 4}, {0x1D, 0x82, 8}, {0x1D, 0x83, 12}, {0x1B, 0x84, 16}, {0x1B, 0x85, 20},
};

EFI_STATUS GetRootPortDevFn(UINT64 RootPortIndex, UINT64* Device, UINT64* Function);
// Type is kRootPortTypeChipset or kRootPortTypeProcessor.
EFI_STATUS GetRootPortDevFnByType(UINT8 Type, UINT64 RootPortIndex, UINT64* Device, UINT64* Function);
