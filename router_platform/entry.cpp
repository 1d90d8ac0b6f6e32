#include "router_platform/router_platform.h"

#include "lib/service/service.h"

extern "C" EFI_STATUS EFIAPI RouterPlatformEntryPoint(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable) {
  ServiceStartup(SystemTable);
  StartupPmTimerWait();
  return EFI_SUCCESS;
}
