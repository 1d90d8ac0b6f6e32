// The module state, the HOB record and the controllers' root ports.
#include "router_platform/platform_state.h"

#include "lib/gpio/root_ports.h"
#include "lib/hw/hw.h"
#include "lib/pci/pci.h"
#include "lib/service/service.h"
#include "uefi/guids.h"

ROUTER_PLATFORM_STATE gRouterPlatform;

const ROUTER_INFO_HOB* FindRouterInfoHob() {
  EFI_HOB_GUID_TYPE* hob = FindGuidHob(gRouterInfoHobGuid);
  if (hob == nullptr || GuidHobDataSize(hob) < sizeof(ROUTER_INFO_HOB)) return nullptr;
  return static_cast<const ROUTER_INFO_HOB*>(GuidHobData(hob));
}

EFI_STATUS MapRouterRootPort(const ROUTER_CONTROLLER_INFO& Controller, UINT8* Device, UINT8* Function) {
  UINT64 dev = 0, fn = 0;
  // RootPortNumber 0 wraps to an index every root-port map refuses.
  EFI_STATUS status = GetRootPortDevFnByType(Controller.RootPortKind, UINT64{Controller.RootPortNumber} - 1, &dev, &fn);
  if (EFI_ERROR(status)) return status;
  *Device = static_cast<UINT8>(dev);
  *Function = static_cast<UINT8>(fn);
  return EFI_SUCCESS;
}

void LendBus(LENT_BUS* Lend, UINTN Port, const BUS_LEND_RULE& Rule) {
  Lend->Port = Port;
  Lend->Secondary = MmioRead8(Port + kPciSecondaryBusOffset);
  Lend->Subordinate = Rule.KeepNumbers ? MmioRead8(Port + kPciSubordinateBusOffset) : 0;
  Lend->Bus = Lend->Secondary;
  Lend->Lent = (Lend->Secondary == 0x00 || (Rule.KeepNumbers && Lend->Secondary == 0xFF)) ? TRUE : FALSE;
  if (!Lend->Lent) return;
  MmioWrite8(Port + kPciSecondaryBusOffset, Rule.Bus);
  MmioWrite8(Port + kPciSubordinateBusOffset, Rule.Bus);
  Lend->Bus = Rule.Bus;
}

void ReturnBus(const LENT_BUS& Lend) {
  if (!Lend.Lent) return;
  MmioWrite8(Lend.Port + kPciSecondaryBusOffset, Lend.Secondary);
  MmioWrite8(Lend.Port + kPciSubordinateBusOffset, Lend.Subordinate);
}
