// PCI Express configuration space as the platform maps it: one enhanced
// configuration window at 0xE0000000 (segment 0), 4 KiB a function, reached
// with loads and stores of each register's own width; the standard header
// registers the drivers use; the two kinds of root port.
#pragma once

#include "uefi/base.h"

constexpr UINTN kPciExpressBase = 0xE0000000;

// A function's place in the window: bus in bits 27:20, device 19:15, function 14:12.
constexpr UINT32 PciExpressOffset(UINT8 Bus, UINT8 Device, UINT8 Function) {
  return (UINT32{Bus} << 20) + (UINT32{Device} << 15) + (UINT32{Function} << 12);
}
constexpr UINTN PciExpressAddress(UINT8 Bus, UINT8 Device, UINT8 Function, UINT16 Register) {
  return kPciExpressBase + PciExpressOffset(Bus, Device, Function) + Register;
}

// Configuration header (PCI Local Bus 3.0, section 6.1; type 1 for bridges).
constexpr UINT16 kPciVendorIdOffset = 0x00;
constexpr UINT16 kPciDeviceIdOffset = 0x02;
constexpr UINT16 kPciCommandOffset = 0x04;
constexpr UINT16 kPciStatusOffset = 0x06;
constexpr UINT16 kPciBaseClassOffset = 0x0B;
constexpr UINT16 kPciHeaderTypeOffset = 0x0E;
constexpr UINT16 kPciCardbusCapabilityPtrOffset = 0x14;  // header type 2
constexpr UINT16 kPciPrimaryBusOffset = 0x18;
constexpr UINT16 kPciSecondaryBusOffset = 0x19;
constexpr UINT16 kPciSubordinateBusOffset = 0x1A;
constexpr UINT16 kPciCapabilityPtrOffset = 0x34;

constexpr UINT16 kPciCommandBusMaster = 0x0004;
constexpr UINT8 kPciStatusCapabilityList = 0x10;  // in the low byte
constexpr UINT8 kPciHeaderMultiFunction = 0x80;
constexpr UINT8 kPciClassBridge = 0x06;
constexpr UINT8 kPciCapabilityIdPciExpress = 0x10;

// Root-port kinds: the chipset's root ports, mapped through the chipset's
// root-port controllers, and the processor's, on bus 0 device 1.
constexpr UINT8 kRootPortTypeChipset = 1;
constexpr UINT8 kRootPortTypeProcessor = 2;
