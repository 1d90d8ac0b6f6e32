#include "image_auth/image_auth.h"
#include "lib/service/service.h"
#include "platform/image_verify_ready.h"
#include "uefi/guids.h"

namespace {
// The DXE core and the boot manager find the driver through these; the
// statuses are not examined: the driver stays with whatever succeeded.
EFI_STATUS InstallImageAuthProtocols() {
  EFI_BOOT_SERVICES* bs = gService.BootServices;
  (void)bs->InstallMultipleProtocolInterfaces(
      &gImageAuth.SecurityHandle, &gEfiSecurity2ArchProtocolGuid,
      const_cast<EFI_SECURITY2_ARCH_PROTOCOL*>(&gImageAuthSecurity2), &gEfiSecurityArchProtocolGuid,
      const_cast<EFI_SECURITY_ARCH_PROTOCOL*>(&gImageAuthSecurity), static_cast<void*>(nullptr));
  EFI_HANDLE deferredHandle = nullptr;
  (void)bs->InstallMultipleProtocolInterfaces(&deferredHandle, &gEfiDeferredImageLoadProtocolGuid,
                                              const_cast<EFI_DEFERRED_IMAGE_LOAD_PROTOCOL*>(&gImageAuthDeferredLoad),
                                              static_cast<void*>(nullptr));
  EFI_EVENT endOfDxe = nullptr;
  (void)bs->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, EndOfDxeNotify, nullptr, &gEfiEndOfDxeEventGroupGuid,
                          &endOfDxe);
  VOID* lockRegistration = nullptr;
  (void)WatchProtocol(gEfiDxeSmmReadyToLockProtocolGuid, DxeSmmReadyToLockNotify, &lockRegistration);
  return EFI_SUCCESS;
}
}  // namespace

extern "C" EFI_STATUS EFIAPI ImageAuthEntryPoint(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable) {
  EFI_BOOT_SERVICES* bs = SystemTable->BootServices;
  ServiceStartup(SystemTable);
  LoadFvDescriptorTable();
  if (gImageAuth.FvArrivalEvent == nullptr) StartFvTracker();
  (void)AddAuthHandler(CheckImageBlockPolicy, kBlockedImageHandlerFlags);
  // Deliberately a second attempt: a tracker that could not start (no event
  // or pool yet) trusts no volume, and then every firmware image would wait
  // for the end of DXE. A ready-to-boot event left by the first attempt
  // closes itself when it fires.
  if (gImageAuth.FvArrivalEvent == nullptr) StartFvTracker();

  // Verification turns on only for instances installed from now on: the
  // event is registered but not signalled.
  EFI_EVENT verifyReady = nullptr;
  if (!EFI_ERROR(
          bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, StartSecureBootVerification, nullptr, &verifyReady))) {
    VOID* registration = nullptr;
    (void)bs->RegisterProtocolNotify(&gImageVerifyReadyProtocolGuid, verifyReady, &registration);
  }

  (void)AddAuthHandler(MeasureImageHandler, kMeasureHandlerFlags);
  return InstallImageAuthProtocols();
}
