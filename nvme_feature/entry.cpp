#include "lib/base/mem.h"
#include "lib/gpio/pads.h"
#include "lib/gpio/root_ports.h"
#include "lib/service/service.h"
#include "nvme_feature/nvme_feature.h"
#include "uefi/protocols/pci_io.h"

NVME_FEATURE_STATE gNvmeFeature;

namespace {

// Brings one newly installed controller's feature to the "Setup" choice when it
// sits directly below the configured root port; any failure passes it over.
void ApplyPolicy(EFI_HANDLE Handle) {
  EFI_BOOT_SERVICES* bs = gService.BootServices;
  VOID* iface = nullptr;
  if (EFI_ERROR(bs->HandleProtocol(Handle, &gEfiPciIoProtocolGuid, &iface))) return;
  EFI_PCI_IO_PROTOCOL* pciIo = static_cast<EFI_PCI_IO_PROTOCOL*>(iface);
  UINTN segment = 0, bus = 0, device = 0, function = 0;
  if (EFI_ERROR(pciIo->GetLocation(pciIo, &segment, &bus, &device, &function))) return;

  if (EFI_ERROR(bs->HandleProtocol(Handle, &gEfiDevicePathProtocolGuid, &iface))) return;
  UINT64 parentDevice = 0, parentFunction = 0;
  if (EFI_ERROR(FindParentPciDevFn(static_cast<EFI_DEVICE_PATH_PROTOCOL*>(iface), &parentDevice, &parentFunction,
                                   static_cast<UINT8>(device), static_cast<UINT8>(function))))
    return;

  // Without the configuration database there is no configured root port.
  if (GetPcdService() == nullptr) return;
  UINT8 rootPort = PcdGet8(kNvmePcdRootPort);
  if (rootPort == 0) return;
  UINT64 rpDevice = 0, rpFunction = 0;
  if (EFI_ERROR(GetRootPortDevFn(rootPort - 1u, &rpDevice, &rpFunction))) return;
  if (parentDevice != rpDevice || parentFunction != rpFunction) return;

  if (EFI_ERROR(bs->HandleProtocol(Handle, &gEfiNvmExpressPassThruProtocolGuid, &iface))) return;
  EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL* passThru = static_cast<EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL*>(iface);

  UINT8 setup[SETUP_VARIABLE_SIZE];
  UINTN size = 0;
  if (EFI_ERROR(ReadVariableFixed(u"Setup", gSetupVariableGuid, sizeof(setup), setup, &size))) return;
  // A shorter variable does not hold the feature byte: nothing is decided on it.
  if (size <= SETUP_NVME_FEATURE) return;

  UINT32 current = 0;
  if (EFI_ERROR(NvmeGetVendorFeature(passThru, &current))) return;
  UINT8 requested = setup[SETUP_NVME_FEATURE];
  if (requested != (current & 1u) && EFI_ERROR(NvmeSetVendorFeature(passThru, requested))) return;

  GPIO_PAD padA = PcdGet32(kNvmePcdPadA);
  GPIO_PAD padB = PcdGet32(kNvmePcdPadB);
  if (padA == 0 || padB == 0) return;
  // Pad A is never driven low, and pad B is left alone while the feature is off.
  if (requested == 0) {
    PadSetOutput(padA, 1);
  } else {
    PadSetOutput(padB, setup[SETUP_IDENTIFY_OR_PAD_B_LEVEL] != 0 ? 1 : 0);
  }
}

}  // namespace

void EFIAPI OnNvmePassThruInstalled(EFI_EVENT Event, VOID* Context) {
  // Controllers installed together signal once: take every new handle.
  for (;;) {
    EFI_HANDLE handle = nullptr;
    UINTN size = sizeof(handle);
    if (EFI_ERROR(
            gService.BootServices->LocateHandle(ByRegisterNotify, nullptr, gNvmeFeature.Registration, &size, &handle)))
      return;
    ApplyPolicy(handle);
  }
}

extern "C" EFI_STATUS EFIAPI NvmeFeaturePolicyEntryPoint(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable) {
  ServiceStartup(SystemTable);
  StartupPmTimerWait();
  gNvmeFeature.Event =
      WatchProtocol(gEfiNvmExpressPassThruProtocolGuid, OnNvmePassThruInstalled, &gNvmeFeature.Registration);
  return EFI_SUCCESS;
}
