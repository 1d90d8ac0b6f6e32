// The deferral gate: images that are not the platform firmware's own wait for
// the end of DXE, and the boot manager learns of them through the deferred
// image load protocol. One that passes between end of DXE and the DXE-SMM
// ready-to-lock point halts the boot there.
#include "image_auth/image_auth.h"
#include "lib/base/mem.h"
#include "lib/devpath/devpath.h"
#include "lib/hw/hw.h"
#include "lib/service/service.h"
#include "uefi/guids.h"

const EFI_DEFERRED_IMAGE_LOAD_PROTOCOL gImageAuthDeferredLoad = {GetImageInfo};

namespace {
// The same path: the very pointer, or the same size and the same bytes.
DEFERRED_IMAGE_ENTRY* FindDeferred(const EFI_DEVICE_PATH_PROTOCOL* File, UINTN Size) {
  for (UINTN i = 0; i < gImageAuth.DeferredCount; ++i) {
    DEFERRED_IMAGE_ENTRY* e = &gImageAuth.Deferred[i];
    if (e->DevicePath == File) return e;
    if (Size != 0 && DevPathSize(e->DevicePath) == Size && CompareBytes(e->DevicePath, File, Size) == 0) return e;
  }
  return nullptr;
}
}  // namespace

EFI_STATUS DeferNonFirmwareImage(const EFI_DEVICE_PATH_PROTOCOL* File, BOOLEAN BootPolicy) {
  IMAGE_AUTH_STATE& s = gImageAuth;
  if (File == nullptr) return EFI_SUCCESS;
  const UINTN size = DevPathSize(File);
  DEFERRED_IMAGE_ENTRY* match = FindDeferred(File, size);
  if (s.EndOfDxe) {
    s.LateImage = TRUE;
    if (match != nullptr) match->Loaded = TRUE;
    return EFI_SUCCESS;
  }
  if (match != nullptr) return EFI_ACCESS_DENIED;  // already queued with its first BootOption
  // The queue grows by one entry for each image and keeps no spare room.
  UINTN capacity = s.DeferredCount;
  // Refused either way; when the queue cannot grow the image goes unrecorded.
  if (!PoolArrayReserve(&s.Deferred, s.DeferredCount, &capacity, 1)) return EFI_ACCESS_DENIED;
  DEFERRED_IMAGE_ENTRY* e = &s.Deferred[s.DeferredCount];
  e->DevicePath = DevPathClone(File);
  if (e->DevicePath != nullptr) {
    e->BootOption = BootPolicy;
    e->Loaded = FALSE;
    ++s.DeferredCount;
  }
  return EFI_ACCESS_DENIED;
}

EFI_STATUS EFIAPI GetImageInfo(EFI_DEFERRED_IMAGE_LOAD_PROTOCOL* This, UINTN ImageIndex,
                               EFI_DEVICE_PATH_PROTOCOL** ImageDevicePath, VOID** Image, UINTN* ImageSize,
                               BOOLEAN* BootOption) {
  IMAGE_AUTH_STATE& s = gImageAuth;
  if (This == nullptr || ImageDevicePath == nullptr || Image == nullptr || ImageSize == nullptr ||
      BootOption == nullptr)
    return EFI_INVALID_PARAMETER;
  // A walk from index 0 first drops the images loaded since; their path
  // copies stay allocated, as the boot manager may still hold them.
  if (ImageIndex == 0) {
    UINTN kept = 0;
    for (UINTN i = 0; i < s.DeferredCount; ++i)
      if (!s.Deferred[i].Loaded) s.Deferred[kept++] = s.Deferred[i];
    s.DeferredCount = kept;
  }
  if (ImageIndex >= s.DeferredCount) return EFI_NOT_FOUND;
  const DEFERRED_IMAGE_ENTRY& e = s.Deferred[ImageIndex];
  *ImageDevicePath = e.DevicePath;
  *BootOption = e.BootOption;
  *Image = nullptr;
  *ImageSize = 0;
  return EFI_SUCCESS;
}

VOID EFIAPI EndOfDxeNotify(EFI_EVENT Event, VOID* Context) { gImageAuth.EndOfDxe = TRUE; }

VOID EFIAPI DxeSmmReadyToLockNotify(EFI_EVENT Event, VOID* Context) {
  EFI_BOOT_SERVICES* bs = gService.BootServices;
  VOID* lock = nullptr;
  if (EFI_ERROR(bs->LocateProtocol(&gEfiDxeSmmReadyToLockProtocolGuid, nullptr, &lock))) return;
  (void)bs->CloseEvent(Event);
  if (!gImageAuth.LateImage) return;
  // An outside image ran before SMM was locked: the platform can no longer
  // be trusted, so the boot stops here.
  (void)ServiceReportStatusCode(kLateImageStatusType, kLateImageStatusValue, 0, &gImageAuthCallerIdGuid, nullptr);
  CpuDeadLoop();
}
