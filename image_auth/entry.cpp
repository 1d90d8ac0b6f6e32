#include "image_auth/image_auth.h"

#include "lib/service/service.h"

extern "C" EFI_STATUS EFIAPI ImageAuthEntryPoint(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable) {
  ServiceStartup(SystemTable);
  return EFI_SUCCESS;
}
