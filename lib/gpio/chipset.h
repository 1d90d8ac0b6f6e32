// The chipset: which series it is, and its private configuration window at
// 0xFD000000, where each port's registers are reached with 32-bit loads and
// stores. The pads, the sideband messages and the root-port map build on it.
#pragma once

#include "lib/hw/hw.h"
#include "lib/pci/pci.h"
#include "uefi/base.h"

constexpr UINT8 kChipsetSeries1 = 1;
constexpr UINT8 kChipsetSeries2 = 2;
constexpr UINT8 kChipsetSeriesUnknown = 0xFF;  // handled like series 1

constexpr UINTN kPrivateConfigBase = 0xFD000000;
constexpr UINTN PrivateConfigAddress(UINT8 PortId, UINT16 Offset) {
  return kPrivateConfigBase | (UINTN{PortId} << 16) | Offset;
}
inline UINT32 PrivateConfigRead32(UINT8 PortId, UINT16 Offset) {
  return MmioRead32(PrivateConfigAddress(PortId, Offset));
}
inline void PrivateConfigWrite32(UINT8 PortId, UINT16 Offset, UINT32 Value) {
  MmioWrite32(PrivateConfigAddress(PortId, Offset), Value);
}

// The library's only state: zero means the series is not yet identified.
struct GPIO_STATE {
  UINT8 ChipsetSeries;  // 1 or 2 once identified; never caches 0xFF
};
extern GPIO_STATE gGpio;

UINT8 GetChipsetSeries();
