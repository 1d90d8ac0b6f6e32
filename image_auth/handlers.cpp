// The blocked-image and measurement handlers: thin bridges to the platform's
// block policy and measurement service. Neither service's failure refuses an
// image; only a blocked path does.
#include "image_auth/image_auth.h"
#include "image_auth/pe_image.h"
#include "lib/devpath/devpath.h"
#include "lib/service/service.h"
#include "uefi/pe.h"
#include "uefi/protocols/block_io.h"
#include "uefi/protocols/tcg.h"

namespace {

// PCD: also measure the disk that holds each image.
constexpr UINTN kPcdMeasureImageDisk = 402;

// Has the whole disk under the first partition node measured: the copy is
// cut at each partition node in turn until the service takes one disk.
void MeasureImageDisk(IMAGE_MEASURE_PROTOCOL* Measure, const EFI_DEVICE_PATH_PROTOCOL* Path) {
  EFI_DEVICE_PATH_PROTOCOL* copy = DevPathClone(Path);
  if (copy == nullptr) return;
  EFI_BOOT_SERVICES* bs = gService.BootServices;
  // A clone is valid: the walk reaches its end node.
  DEVPATH_WALK walk = DevPathWalk(copy);
  while (DevPathWalkNext(&walk)) {
    auto* node = reinterpret_cast<UINT8*>(const_cast<EFI_DEVICE_PATH_PROTOCOL*>(walk.Node));
    if (node[0] == MEDIA_DEVICE_PATH && node[1] == MEDIA_HARDDRIVE_DP) {
      node[0] = END_DEVICE_PATH_TYPE;
      node[1] = END_ENTIRE_DEVICE_PATH_SUBTYPE;
      EFI_DEVICE_PATH_PROTOCOL* remaining = copy;
      EFI_HANDLE disk = nullptr;
      EFI_STATUS status = EFI_NOT_FOUND;
      if (!EFI_ERROR(bs->LocateDevicePath(&gEfiBlockIoProtocolGuid, &remaining, &disk))) {
        VOID* tcg = nullptr;
        if (!EFI_ERROR(bs->LocateProtocol(&gEfiTcgProtocolGuid, nullptr, &tcg))) {
          VOID* diskPath = nullptr;
          if (!EFI_ERROR(bs->HandleProtocol(disk, &gEfiDevicePathProtocolGuid, &diskPath))) {
            status = Measure->MeasureDisk(diskPath);
          }
        } else {
          status = Measure->MeasureDisk(disk);
        }
      }
      if (!EFI_ERROR(status)) break;
      node[0] = MEDIA_DEVICE_PATH;
      node[1] = MEDIA_HARDDRIVE_DP;
    }
  }
  PoolFree(copy);
}

}  // namespace

EFI_STATUS CheckImageBlockPolicy(UINT32 AuthenticationStatus, const EFI_DEVICE_PATH_PROTOCOL* File, VOID* FileBuffer,
                                 UINTN FileSize, BOOLEAN BootPolicy) {
  if (File == nullptr) return EFI_SUCCESS;
  IMAGE_BLOCK_POLICY_PROTOCOL* policy = LocateProtocolCached(&gImageAuth.BlockPolicy, gImageBlockPolicyProtocolGuid);
  if (policy == nullptr) return EFI_SUCCESS;
  UINT32 result = 0;
  EFI_STATUS status = policy->IsImageBlocked(policy, File, &result);
  return status == EFI_SUCCESS && result == kImageBlocked ? EFI_SECURITY_VIOLATION : EFI_SUCCESS;
}

EFI_STATUS MeasureImageHandler(UINT32 AuthenticationStatus, const EFI_DEVICE_PATH_PROTOCOL* File, VOID* FileBuffer,
                               UINTN FileSize, BOOLEAN BootPolicy) {
  AUTH_CALL call = {AuthenticationStatus, File, FileBuffer, FileSize, BootPolicy, FALSE, IMAGE_ORIGIN_UNKNOWN};
  return MeasureImageCall(&call);
}

EFI_STATUS MeasureImageCall(AUTH_CALL* Call) {
  const EFI_DEVICE_PATH_PROTOCOL* file = Call->File;
  VOID* buffer = Call->FileBuffer;
  UINTN size = Call->FileSize;
  IMAGE_MEASURE_PROTOCOL* measure = LocateProtocolCached(&gImageAuth.Measure, gImageMeasureProtocolGuid);
  if (measure == nullptr) return EFI_SUCCESS;

  // Headers that cannot be read leave zeros; the image is measured anyway.
  PE_IMAGE_INFO info;
  ZeroBytes(&info, sizeof info);
  IMAGE_BUFFER image = {static_cast<const UINT8*>(buffer), size};
  info.ReadCallback = ReadMeasuredImage;
  info.Handle = &image;
  if (buffer != nullptr) (void)GetPeImageInfo(&info);
  auto address = static_cast<EFI_PHYSICAL_ADDRESS>(reinterpret_cast<UINTN>(buffer));

  // Firmware-volume drivers are measured with the volume; applications alone.
  if (file != nullptr && CallImageOrigin(Call) == IMAGE_ORIGIN_FIRMWARE) {
    if (info.Subsystem == IMAGE_SUBSYSTEM_EFI_APPLICATION) {
      (void)measure->MeasureImage(0, address, size, info.ImageBase, IMAGE_SUBSYSTEM_EFI_APPLICATION, 0, nullptr);
    }
    return EFI_SUCCESS;
  }

  EFI_DEVICE_PATH_PROTOCOL* path = file != nullptr ? DevPathClone(file) : nullptr;
  if (buffer == nullptr) {
    PoolFree(path);
    return EFI_SUCCESS;
  }
  if (PcdGetBool(kPcdMeasureImageDisk) && path != nullptr) MeasureImageDisk(measure, path);
  (void)measure->MeasureImage(0, address, size, info.ImageBase, info.Subsystem, 0, path);
  PoolFree(path);
  return EFI_SUCCESS;
}
