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
  UINT8 HeaderType = MmioRead8(Reg(A, kPciHeaderTypeOffset));
  UINT16 PointerAt = (HeaderType & 0x7F) == 2 ? kPciCardbusCapabilityPtrOffset : kPciCapabilityPtrOffset;
  UINT8 Pointer = MmioRead8(Reg(A, PointerAt)) & 0xFC;
  UINT8 Id = 0;
  for (UINTN Count = 0; Pointer != 0 && Id != 0xFF && Count < kMaxCapabilities; ++Count) {
    UINT16 Entry = MmioRead16(Reg(A, Pointer));
    Id = static_cast<UINT8>(Entry);
    if (Id == kPciCapabilityIdPciExpress) return Pointer > 0x3F ? Pointer : 0;
    Pointer = static_cast<UINT8>(Entry >> 8);
  }
  return 0;
}

// Buses entered during one walk, so that bus numbers that lead back into the
// hierarchy cannot make it endless.
struct BUS_SET {
  UINT8 Bits[32];
};
BOOLEAN TakeBus(BUS_SET* Seen, UINT8 Bus) {
  UINT8 Mask = static_cast<UINT8>(1u << (Bus & 7));
  if (Seen->Bits[Bus >> 3] & Mask) return FALSE;
  Seen->Bits[Bus >> 3] |= Mask;
  return TRUE;
}

void WalkTree(ROUTER_PCI_ADDRESS Address, BUS_SET* Seen) {
  UINT32 Id = MmioRead32(Reg(Address, kPciVendorIdOffset));
  if (Id == 0xFFFFFFFF || Id == 0x000000FE) return;

  ROUTER_WALK_MODE Mode = RouterWalkRoot;
  if (CapOf(Address) != 0) {
    UINT8 PortType = (MmioRead16(Reg(Address, CapOf(Address) + 2)) >> 4) & 0xF;
    if (PortType == 5) {
      Mode = RouterWalkSwitchUpstream;
    } else if (PortType == 4 || PortType == 6) {
      Mode = RouterWalkDownstream;
    } else {
      Mode = RouterWalkLeaf;
      ClearBusMasterEnable(Address);
    }
  }

  // Bus 0, device 31, function 7, no capability: the place before the first function.
  ROUTER_PCI_ADDRESS Child = RouterPciAddressOf(static_cast<UINT8>(Address), 0, 31, 7, 0);
  if (MmioRead8(Reg(Address, kPciBaseClassOffset)) == kPciClassBridge) {
    UINT8 Secondary = static_cast<UINT8>(MmioRead32(Reg(Address, kPciPrimaryBusOffset)) >> 8);
    Child |= UINT32{Secondary} << 8;
    if (Secondary != 0 && Mode != RouterWalkLeaf && TakeBus(Seen, Secondary)) {
      while (NextPcieChild(Mode, &Child)) WalkTree(Child, Seen);
    }
  }

  // Bridges and ports last: their children may still be mid-transfer.
  if (Mode != RouterWalkLeaf) ClearBusMasterEnable(Address);
}

}  // namespace

UINT32 PcieConfigOffset(ROUTER_PCI_ADDRESS Address) {
  return PciExpressOffset(BusOf(Address), DeviceOf(Address), FunctionOf(Address));
}

void ClearBusMasterEnable(ROUTER_PCI_ADDRESS Address) {
  UINT16 Command = MmioRead16(Reg(Address, kPciCommandOffset));
  if (Command & kPciCommandBusMaster) {
    MmioWrite16(Reg(Address, kPciCommandOffset), static_cast<UINT16>(Command & ~kPciCommandBusMaster));
  }
}

BOOLEAN NextPcieChild(ROUTER_WALK_MODE Mode, ROUTER_PCI_ADDRESS* Address) {
  if (Mode == RouterWalkLeaf) return FALSE;
  UINT8 Limit = Mode == RouterWalkSwitchUpstream ? 31 : 0;
  // Only the address handed in can be the starting place: a real function 7
  // of device 31 must end the search, not restart it.
  BOOLEAN Start = DeviceOf(*Address) == 31 && FunctionOf(*Address) == 7 && CapOf(*Address) == 0;
  for (;;) {
    UINT8 Device = DeviceOf(*Address);
    UINT8 Function = FunctionOf(*Address);
    BOOLEAN NextDevice = FALSE;
    if (Start) {
      Device = 0;
      Function = 0;
      Start = FALSE;
    } else if (Function == 7) {
      NextDevice = TRUE;
    } else if (Function != 0) {
      ++Function;
    } else {
      UINT8 HeaderType = MmioRead8(Reg(*Address, kPciHeaderTypeOffset));
      if (HeaderType == 0xFF || (HeaderType & kPciHeaderMultiFunction) == 0) {
        NextDevice = TRUE;
      } else {
        Function = 1;
      }
    }
    if (NextDevice) {
      if (Device >= Limit) {
        *Address |= 0x00FF0000u;
        return FALSE;
      }
      ++Device;
      Function = 0;
    }
    *Address = WithDeviceFunction(*Address, Device, Function);

    if (MmioRead16(Reg(*Address, kPciVendorIdOffset)) == 0xFFFF) continue;
    if ((MmioRead8(Reg(*Address, kPciStatusOffset)) & kPciStatusCapabilityList) == 0) continue;
    UINT8 Cap = FindPcieCapability(*Address);
    if (Cap != 0) {
      *Address = (*Address & 0x00FFFFFFu) | (UINT32{Cap} << 24);
      return TRUE;
    }
  }
}

void DisableBusMasterTree(ROUTER_PCI_ADDRESS Address) {
  BUS_SET Seen = {};
  TakeBus(&Seen, BusOf(Address));
  WalkTree(Address, &Seen);
}

VOID EFIAPI DisableBusMaster(EFI_EVENT Event, VOID* Context) {
  const ROUTER_INFO_HOB* Hob = FindRouterInfoHob();
  if (Hob == nullptr) return;
  for (const ROUTER_CONTROLLER_INFO& Controller : Hob->Controller) {
    if (!RouterControllerEnabled(Controller)) continue;
    UINT8 Device = 0, Function = 0;
    // A bad record skips its own controller only: DMA stays on nowhere else.
    if (EFI_ERROR(MapRouterRootPort(Controller, &Device, &Function))) continue;
    DisableBusMasterTree(RouterPciAddressOf(0, 0, Device, Function, 0));
  }
}
