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
  UINTN at = kLoadOptionHeaderSize;
  for (;;) {
    if (at + 2 > Size) return FALSE;
    BOOLEAN end = ReadLe16(Option + at) == 0;
    at += 2;
    if (end) break;
  }
  const auto* path = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(Option + at);
  DEVPATH_WALK walk = DevPathWalk(path, Size - at);
  while (DevPathWalkNext(&walk)) {
    UINT8 device = 0, function = 0;
    if (!DevPathPciDevFn(walk.Node, &device, &function)) continue;
    for (UINTN i = 0; i < PortCount; ++i) {
      if (function == Ports[i].Function && device == Ports[i].Device) return TRUE;
    }
  }
  return FALSE;
}

}  // namespace

VOID EFIAPI OnReadyToBoot(EFI_EVENT Event, VOID* Context) {
  const ROUTER_INFO_HOB* hob = gRouterPlatform.Hob;
  if (hob == nullptr) return;

  ROOT_PORT_ENTRY ports[2];
  UINTN portCount = 0;
  ForEachEnabledRootPort(*hob, [&](UINTN, const ROUTER_CONTROLLER_INFO&, UINT8 Device, UINT8 Function) {
    ports[portCount].Function = Function;
    ports[portCount].Device = Device;
    ++portCount;
  });

  // These reads run at TPL_NOTIFY, the level this notification is registered
  // at: above the TPL_CALLBACK that UEFI allows variable services.
  UINT8 current[2] = {};
  if (EFI_ERROR(ReadVariableFixed(u"BootCurrent", gEfiGlobalVariableGuid, sizeof(current), current))) return;

  CHAR16 name[16];
  FormatWide(name, sizeof(name), u"Boot%04X", static_cast<UINTN>(ReadLe16(current)));

  VOID* option = nullptr;
  UINTN size = 0;
  EFI_STATUS status = ReadVariableAlloc(name, gEfiGlobalVariableGuid, &size, &option);
  if (!EFI_ERROR(status) && size != 0 && portCount != 0 &&
      PathNamesRootPort(static_cast<const UINT8*>(option), size, ports, portCount)) {
    ROUTER_NVS_AREA* nvs = gRouterPlatform.NvsInterface.Area;
    if (nvs != nullptr) nvs->BootDeviceBehindRouter = 1;
  }
  PoolFree(option);
}
