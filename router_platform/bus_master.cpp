// Bus-master shutdown at exit-boot-services: no function below a host-router
// root port may keep doing DMA into memory the operating system now owns.
#include "router_platform/bus_master.h"

#include "lib/hw/hw.h"
#include "router_platform/router_platform.h"

namespace {

// 48 capabilities of 4 bytes fill the 192 bytes after the standard header: a
// longer list loops.
constexpr UINTN kMaxCapabilities = 48;

UINT8 BusOf(ROUTER_PCI_ADDRESS A) { return static_cast<UINT8>(A >> 8); }
UINT8 DeviceOf(ROUTER_PCI_ADDRESS A) { return static_cast<UINT8>((A >> 16) & 0x1F); }
UINT8 FunctionOf(ROUTER_PCI_ADDRESS A) { return static_cast<UINT8>((A >> 21) & 7); }
UINT8 CapOf(ROUTER_PCI_ADDRESS A) { return static_cast<UINT8>(A >> 24); }

UINTN Reg(ROUTER_PCI_ADDRESS A, UINT16 Register) { return kPciExpressBase + PcieConfigOffset(A) + Register; }

ROUTER_PCI_ADDRESS WithDeviceFunction(ROUTER_PCI_ADDRESS A, UINT8 Device, UINT8 Function) {
  return (A & 0xFF00FFFFu) | (UINT32{Device} << 16) | (UINT32{Function} << 21);
}

// The PCI Express capability offset of the function at A, or 0.
UINT8 FindPcieCapability(ROUTER_PCI_ADDRESS A) {
  UINT8 headerType = MmioRead8(Reg(A, kPciHeaderTypeOffset));
  UINT16 pointerAt = (headerType & 0x7F) == 2 ? kPciCardbusCapabilityPtrOffset : kPciCapabilityPtrOffset;
  UINT8 pointer = MmioRead8(Reg(A, pointerAt)) & 0xFC;
  UINT8 id = 0;
  for (UINTN count = 0; pointer != 0 && id != 0xFF && count < kMaxCapabilities; ++count) {
    UINT16 entry = MmioRead16(Reg(A, pointer));
    id = static_cast<UINT8>(entry);
    if (id == kPciCapabilityIdPciExpress) return pointer > 0x3F ? pointer : 0;
    pointer = static_cast<UINT8>(entry >> 8);
  }
  return 0;
}

// Buses entered during one walk, so that bus numbers that lead back into the
// hierarchy cannot make it endless.
struct BUS_SET {
  UINT8 Bits[32];
};
BOOLEAN TakeBus(BUS_SET* Seen, UINT8 Bus) {
  UINT8 mask = static_cast<UINT8>(1u << (Bus & 7));
  if (Seen->Bits[Bus >> 3] & mask) return FALSE;
  Seen->Bits[Bus >> 3] |= mask;
  return TRUE;
}

void WalkTree(ROUTER_PCI_ADDRESS Address, BUS_SET* Seen) {
  UINT32 id = MmioRead32(Reg(Address, kPciVendorIdOffset));
  if (id == 0xFFFFFFFF || id == 0x000000FE) return;

  ROUTER_WALK_MODE mode = RouterWalkRoot;
  if (CapOf(Address) != 0) {
    UINT8 portType = (MmioRead16(Reg(Address, CapOf(Address) + 2)) >> 4) & 0xF;
    if (portType == 5) {
      mode = RouterWalkSwitchUpstream;
    } else if (portType == 4 || portType == 6) {
      mode = RouterWalkDownstream;
    } else {
      mode = RouterWalkLeaf;
      ClearBusMasterEnable(Address);
    }
  }

  // Bus 0, device 31, function 7, no capability: the place before the first function.
  ROUTER_PCI_ADDRESS child = RouterPciAddressOf(static_cast<UINT8>(Address), 0, 31, 7, 0);
  if (MmioRead8(Reg(Address, kPciBaseClassOffset)) == kPciClassBridge) {
    UINT8 secondary = static_cast<UINT8>(MmioRead32(Reg(Address, kPciPrimaryBusOffset)) >> 8);
    child |= UINT32{secondary} << 8;
    if (secondary != 0 && mode != RouterWalkLeaf && TakeBus(Seen, secondary)) {
      while (NextPcieChild(mode, &child)) WalkTree(child, Seen);
    }
  }

  // Bridges and ports last: their children may still be mid-transfer.
  if (mode != RouterWalkLeaf) ClearBusMasterEnable(Address);
}

}  // namespace

UINT32 PcieConfigOffset(ROUTER_PCI_ADDRESS Address) {
  return PciExpressOffset(BusOf(Address), DeviceOf(Address), FunctionOf(Address));
}

void ClearBusMasterEnable(ROUTER_PCI_ADDRESS Address) {
  UINT16 command = MmioRead16(Reg(Address, kPciCommandOffset));
  if (command & kPciCommandBusMaster) {
    MmioWrite16(Reg(Address, kPciCommandOffset), static_cast<UINT16>(command & ~kPciCommandBusMaster));
  }
}

BOOLEAN NextPcieChild(ROUTER_WALK_MODE Mode, ROUTER_PCI_ADDRESS* Address) {
  if (Mode == RouterWalkLeaf) return FALSE;
  UINT8 limit = Mode == RouterWalkSwitchUpstream ? 31 : 0;
  // Only the address handed in can be the starting place: a real function 7
  // of device 31 must end the search, not restart it.
  BOOLEAN start = DeviceOf(*Address) == 31 && FunctionOf(*Address) == 7 && CapOf(*Address) == 0;
  for (;;) {
    UINT8 device = DeviceOf(*Address);
    UINT8 function = FunctionOf(*Address);
    BOOLEAN nextDevice = FALSE;
    if (start) {
      device = 0;
      function = 0;
      start = FALSE;
    } else if (function == 7) {
      nextDevice = TRUE;
    } else if (function != 0) {
      ++function;
    } else {
      UINT8 headerType = MmioRead8(Reg(*Address, kPciHeaderTypeOffset));
      if (headerType == 0xFF || (headerType & kPciHeaderMultiFunction) == 0) {
        nextDevice = TRUE;
      } else {
        function = 1;
      }
    }
    if (nextDevice) {
      if (device >= limit) {
        *Address |= 0x00FF0000u;
        return FALSE;
      }
      ++device;
      function = 0;
    }
    *Address = WithDeviceFunction(*Address, device, function);

    if (MmioRead16(Reg(*Address, kPciVendorIdOffset)) == 0xFFFF) continue;
    if ((MmioRead8(Reg(*Address, kPciStatusOffset)) & kPciStatusCapabilityList) == 0) continue;
    UINT8 cap = FindPcieCapability(*Address);
    if (cap != 0) {
      *Address = (*Address & 0x00FFFFFFu) | (UINT32{cap} << 24);
      return TRUE;
    }
  }
}

void DisableBusMasterTree(ROUTER_PCI_ADDRESS Address) {
  BUS_SET seen = {};
  TakeBus(&seen, BusOf(Address));
  WalkTree(Address, &seen);
}

VOID EFIAPI DisableBusMaster(EFI_EVENT Event, VOID* Context) {
  // Start-up found the HOB before it armed this routine or published it.
  const ROUTER_INFO_HOB* hob = gRouterPlatform.Hob;
  if (hob == nullptr) return;
  // A bad record skips its own controller only: DMA stays on nowhere else.
  ForEachEnabledRootPort(*hob, [](UINTN, const ROUTER_CONTROLLER_INFO&, UINT8 Device, UINT8 Function) {
    DisableBusMasterTree(RouterPciAddressOf(0, 0, Device, Function, 0));
  });
}
