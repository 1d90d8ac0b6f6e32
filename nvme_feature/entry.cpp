#include "nvme_feature/nvme_feature.h"

#include "lib/service/service.h"

extern "C" EFI_STATUS EFIAPI NvmeFeaturePolicyEntryPoint(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable) {
  ServiceStartup(SystemTable);
  StartupPmTimerWait();
  return EFI_SUCCESS;
}
