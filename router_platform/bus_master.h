// Bus-master shutdown walk below a host-router root port: the function
// address it carries and the steps of the walk.
#pragma once

#include "uefi/base.h"

// Packed function address: segment in bits 7:0 (carried along; every access
// goes to the one configuration window), bus 15:8, device 20:16, function
// 23:21, offset of the PCI Express capability 31:24 (0 when not yet found).
typedef UINT32 ROUTER_PCI_ADDRESS;

constexpr ROUTER_PCI_ADDRESS RouterPciAddressOf(UINT8 Segment, UINT8 Bus, UINT8 Device, UINT8 Function,
                                                UINT8 CapOffset) {
  return UINT32{Segment} | (UINT32{Bus} << 8) | (UINT32{Device & 0x1Fu} << 16) | (UINT32{Function & 7u} << 21) |
         (UINT32{CapOffset} << 24);
}

// Which children a visited function has.
enum ROUTER_WALK_MODE : UINT8 {
  RouterWalkRoot,            // the starting root port: device 0 of its secondary bus
  RouterWalkLeaf,            // no children
  RouterWalkSwitchUpstream,  // devices 0 to 31 of its secondary bus
  RouterWalkDownstream,      // root or switch downstream port: device 0 of its secondary bus
};

// The function's place in the configuration window.
UINT32 PcieConfigOffset(ROUTER_PCI_ADDRESS Address);
// Clears Command bit 2; no write when it is already clear.
void ClearBusMasterEnable(ROUTER_PCI_ADDRESS Address);
// Steps Address to the next function below it that has a PCI Express
// capability; false when there is none left.
BOOLEAN NextPcieChild(ROUTER_WALK_MODE Mode, ROUTER_PCI_ADDRESS* Address);
// Clears Bus Master Enable of every function reached below Address, children
// first, then Address itself (capability offset 0 marks the root port).
void DisableBusMasterTree(ROUTER_PCI_ADDRESS Address);
