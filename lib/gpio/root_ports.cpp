/*
 * Turns a root-port number into a PCI device and function, taking the device from the controller
 * table and the function from that controller's map, or both from a fixed rule for processor
 * ports.
 */
#include "lib/gpio/root_ports.h"

#include "lib/gpio/chipset.h"

EFI_STATUS GetRootPortDevFn(UINT64 RootPortIndex, UINT64* Device, UINT64* Function) {
  UINT64 count = GetChipsetSeries() == kChipsetSeries2 ? 16 : 24;
  if (RootPortIndex >= count || Device == nullptr || Function == nullptr) return EFI_INVALID_PARAMETER;
  // Port 9 is in row 2: device 0x1D, with its function in bits 6:4 of the map, since (9 - 8) * 4
  // is 4.
  const ROOT_PORT_CONTROLLER_ENTRY& row = kRootPortControllers[RootPortIndex / 4];
  // Offset 0 of each controller holds a 3-bit function number per port, 4 bits apart.
  UINT32 map = PrivateConfigRead32(row.PortId, 0);
  *Device = row.Device;
  *Function = (map >> ((RootPortIndex - row.FirstIndex) * 4)) & 7;
  return EFI_SUCCESS;
}

EFI_STATUS GetRootPortDevFnByType(UINT8 Type, UINT64 RootPortIndex, UINT64* Device, UINT64* Function) {
  if (Device == nullptr || Function == nullptr) return EFI_INVALID_PARAMETER;
  if (Type == kRootPortTypeProcessor) {
    // Processor root ports sit on bus 0 device 1, function = index.
    if (RootPortIndex > 2) return EFI_INVALID_PARAMETER;
    *Device = 1;
    *Function = RootPortIndex;
    return EFI_SUCCESS;
  }
  if (Type == kRootPortTypeChipset) {
    // The bound of the larger series; GetRootPortDevFn lowers it to 16 ports on series 2.
    if (RootPortIndex > 23) return EFI_INVALID_PARAMETER;
    return GetRootPortDevFn(RootPortIndex, Device, Function);
  }
  return EFI_INVALID_PARAMETER;
}
