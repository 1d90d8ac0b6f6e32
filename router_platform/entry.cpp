#include "router_platform/router_platform.h"

#include "lib/service/service.h"

ROUTER_PLATFORM_STATE gRouterPlatform;

const ROUTER_INFO_HOB* FindRouterInfoHob() {
  EFI_HOB_GUID_TYPE* Hob = FindGuidHob(gRouterInfoHobGuid);
  if (Hob == nullptr || GuidHobDataSize(Hob) < sizeof(ROUTER_INFO_HOB)) return nullptr;
  return static_cast<const ROUTER_INFO_HOB*>(GuidHobData(Hob));
}

extern "C" EFI_STATUS EFIAPI RouterPlatformEntryPoint(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable) {
  ServiceStartup(SystemTable);
  StartupPmTimerWait();
  return EFI_SUCCESS;
}
