// Ready-to-boot check: tells the platform's ACPI code whether the device the
// boot manager is about to start from sits behind a host-router root port.
#include "lib/base/mem.h"
#include "lib/devpath/devpath.h"
#include "lib/print/print.h"
#include "lib/service/service.h"
#include "router_platform/router_platform.h"
#include "uefi/guids.h"

namespace {

struct ROOT_PORT_ENTRY {
  UINT8 Function;
  UINT8 Device;
};

constexpr UINTN kLoadOptionHeaderSize = 6;  // Attributes, FilePathListLength

// Whether a PCI node of the option's device path names a listed root port.
// The option comes from a variable anyone with write access may have set: a
// description or path that runs past its size ends the walk.
BOOLEAN PathNamesRootPort(const UINT8* Option, UINTN Size, const ROOT_PORT_ENTRY* Ports, UINTN PortCount) {
  UINTN At = kLoadOptionHeaderSize;
  for (;;) {
    if (At + 2 > Size) return FALSE;
    BOOLEAN End = ReadLe16(Option + At) == 0;
    At += 2;
    if (End) break;
  }
  const auto* Path = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(Option + At);
  DEVPATH_WALK Walk = DevPathWalk(Path, Size - At);
  while (DevPathWalkNext(&Walk)) {
    UINT8 Device = 0, Function = 0;
    if (!DevPathPciDevFn(Walk.Node, &Device, &Function)) continue;
    for (UINTN I = 0; I < PortCount; ++I) {
      if (Function == Ports[I].Function && Device == Ports[I].Device) return TRUE;
    }
  }
  return FALSE;
}

}  // namespace

VOID EFIAPI OnReadyToBoot(EFI_EVENT Event, VOID* Context) {
  const ROUTER_INFO_HOB* Hob = gRouterPlatform.Hob;
  if (Hob == nullptr) return;

  ROOT_PORT_ENTRY Ports[2];
  UINTN PortCount = 0;
  for (const ROUTER_CONTROLLER_INFO& Controller : Hob->Controller) {
    if (!RouterControllerEnabled(Controller)) continue;
    UINT8 Device = 0, Function = 0;
    if (EFI_ERROR(MapRouterRootPort(Controller, &Device, &Function))) continue;
    Ports[PortCount].Function = Function;
    Ports[PortCount].Device = Device;
    ++PortCount;
  }

  // These reads run at TPL_NOTIFY, the level this notification is registered
  // at: above the TPL_CALLBACK that UEFI allows variable services.
  UINT8 Current[2] = {};
  if (EFI_ERROR(ReadVariableFixed(u"BootCurrent", gEfiGlobalVariableGuid, sizeof(Current), Current))) return;

  CHAR16 Name[16];
  FormatWide(Name, sizeof(Name), u"Boot%04X", static_cast<UINTN>(ReadLe16(Current)));

  VOID* Option = nullptr;
  UINTN Size = 0;
  EFI_STATUS Status = ReadVariableAlloc(Name, gEfiGlobalVariableGuid, &Size, &Option);
  if (!EFI_ERROR(Status) && Size != 0 && PortCount != 0 &&
      PathNamesRootPort(static_cast<const UINT8*>(Option), Size, Ports, PortCount)) {
    ROUTER_NVS_AREA* Nvs = gRouterPlatform.NvsInterface.Area;
    if (Nvs != nullptr) Nvs->BootDeviceBehindRouter = 1;
  }
  PoolFree(Option);
}
